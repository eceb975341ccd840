// A second process for the Detector tests: reads a named frame section as
// another program would, or plants a section under a name first.
//   motion_section_tool read <name> <bytes> <file>   copy the section into <file>; 3 when it is not there
//   motion_section_tool plant <name> <bytes>         make it (bytes 0x5A), say "ready", hold it until stdin closes
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/section.h"
#include "win32/win32.h"

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const char* name = argv[2];
    const SIZE_T bytes = std::strtoul(argv[3], nullptr, 10);
    if (mode == "read" && argc == 5) {
        HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
        if (!section) return 3;
        const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, bytes);
        if (!view) return 4;
        std::FILE* out = std::fopen(argv[4], "wb");
        if (!out) return 5;
        const bool ok = std::fwrite(view, 1, bytes, out) == bytes;
        std::fclose(out);
        UnmapViewOfFile(view);
        CloseHandle(section);
        return ok ? 0 : 5;
    }
    if (mode == "plant") {
        HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(bytes), name);
        if (!section) return 3;
        void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, bytes);
        if (!view) return 4;
        std::memset(view, 0x5A, bytes);
        std::printf("ready\n");
        std::fflush(stdout);
        while (std::fgetc(stdin) != EOF) {
        }
        // Before letting go: has anyone written into it?
        const auto* p = static_cast<const unsigned char*>(view);
        for (SIZE_T i = 0; i < bytes; ++i)
            if (p[i] != 0x5A) return 6;
        UnmapViewOfFile(view);
        CloseHandle(section);
        return 0;
    }
    return 2;
}
