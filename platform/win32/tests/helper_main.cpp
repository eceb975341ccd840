// The second process of the two-process tests. Commands:
//   reg-writer TAG COUNT  waits for "go", then writes COUNT values and
//                         subkeys into HKLM\SOFTWARE\Race; prints "done".
//   mutex-hold NAME       creates the named mutex with initial ownership and
//                         prints "held <last error>"; then on "release"
//                         releases it (prints "released"), on "exit" or at
//                         the end of input exits without releasing.
//   mutex-check NAME      creates the named mutex without ownership, prints
//                         "<last error> <result of a zero wait>".
//   ini-writer FILE TAG COUNT  waits for "go", then writes COUNT keys
//                         "<TAG><n>" into section [Race] of FILE; prints "done".
//   register-messages NAME...  registers each window message name in turn
//                         and prints its id, one line each.
//   section-echo NAME COUNT TEXT  opens the named section (or prints
//                         "open-failed <error>" and exits), prints its first
//                         COUNT bytes in hex, writes TEXT at its start and
//                         prints "written"; then on "close" unmaps and closes
//                         it (prints "closed"); exits at "exit" or the end of
//                         input.
//   section-create NAME SIZE TEXT  creates the named section, writes TEXT at
//                         its start, prints the last error, then waits for
//                         "exit" or the end of input.
//   volume-of PATH...     prints for each Windows path one line: its volume
//                         root, the volume's serial number and the free bytes
//                         of the path ("-" where a call fails).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "win32/files.h"
#include "win32/ini.h"
#include "win32/message.h"
#include "win32/registry.h"
#include "win32/section.h"
#include "win32/sync.h"

namespace {

int Fail(const char* what, LONG rc)
{
    std::printf("failed %s %d\n", what, static_cast<int>(rc));
    std::fflush(stdout);
    return 1;
}

void Say(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int RegWriter(const std::string& tag, int count)
{
    std::string go;
    std::getline(std::cin, go);
    for (int i = 0; i < count; ++i) {
        HKEY key;
        LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr);
        if (rc != ERROR_SUCCESS) return Fail("create", rc);
        std::string name = tag + "-" + std::to_string(i);
        DWORD value = static_cast<DWORD>(i);
        rc = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        if (rc != ERROR_SUCCESS) return Fail("set", rc);
        rc = RegSetValueExA(key, "Shared", 0, REG_SZ, reinterpret_cast<const BYTE*>(tag.c_str()),
                            static_cast<DWORD>(tag.size() + 1));
        if (rc != ERROR_SUCCESS) return Fail("set shared", rc);
        HKEY sub;
        std::string subName = "Sub" + std::to_string(i % 10);
        rc = RegCreateKeyExA(key, subName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
        if (rc != ERROR_SUCCESS) return Fail("create sub", rc);
        rc = RegSetValueExA(sub, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        if (rc != ERROR_SUCCESS) return Fail("set sub", rc);
        RegCloseKey(sub);
        RegCloseKey(key);
    }
    Say("done");
    return 0;
}

int MutexHold(const char* name)
{
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    if (mutex == nullptr) return Fail("create mutex", static_cast<LONG>(GetLastError()));
    std::printf("held %u\n", GetLastError());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "release") {
            if (!ReleaseMutex(mutex)) return Fail("release", static_cast<LONG>(GetLastError()));
            Say("released");
        } else if (line == "exit") {
            break;
        }
    }
    return 0;  // exits still holding it unless told to release
}

int MutexCheck(const char* name)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return Fail("create mutex", static_cast<LONG>(GetLastError()));
    DWORD created = GetLastError();
    DWORD wait = WaitForSingleObject(mutex, 0);
    std::printf("%u %u\n", created, wait);
    std::fflush(stdout);
    return 0;
}

int IniWriter(const char* file, const std::string& tag, int count)
{
    std::string go;
    std::getline(std::cin, go);
    for (int i = 0; i < count; ++i) {
        std::string key = tag + std::to_string(i);
        if (!WritePrivateProfileStringA("Race", key.c_str(), std::to_string(i).c_str(), file))
            return Fail("write", static_cast<LONG>(GetLastError()));
    }
    Say("done");
    return 0;
}

int RegisterMessages(int count, char** names)
{
    for (int i = 0; i < count; ++i) std::printf("%u\n", RegisterWindowMessageA(names[i]));
    std::fflush(stdout);
    return 0;
}

int SectionEcho(const char* name, int count, const std::string& text)
{
    HANDLE section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (section == nullptr) {
        std::printf("open-failed %u\n", GetLastError());
        std::fflush(stdout);
        return 1;
    }
    auto* view = static_cast<unsigned char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (view == nullptr) return Fail("map", static_cast<LONG>(GetLastError()));
    std::string hex;
    for (int i = 0; i < count; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", view[i]);
        hex += byte;
    }
    Say(hex.c_str());
    std::memcpy(view, text.data(), text.size());
    Say("written");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "close") {
            UnmapViewOfFile(view);
            CloseHandle(section);
            Say("closed");
        } else if (line == "exit") {
            break;
        }
    }
    return 0;
}

int SectionCreate(const char* name, int size, const std::string& text)
{
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                       name);
    if (section == nullptr) return Fail("create section", static_cast<LONG>(GetLastError()));
    DWORD created = GetLastError();
    void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) return Fail("map", static_cast<LONG>(GetLastError()));
    std::memcpy(view, text.data(), text.size());
    std::printf("%u\n", created);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line))
        if (line == "exit") break;
    return 0;
}

}  // namespace

int VolumeOf(int count, char** paths)
{
    for (int i = 0; i < count; ++i) {
        char volume[MAX_PATH + 1] = {};
        DWORD serial = 0;
        ULARGE_INTEGER available{};
        std::string line = paths[i];
        const bool known = GetVolumePathNameA(paths[i], volume, sizeof volume) != FALSE;
        line += std::string(" ") + (known ? volume : "-");
        line += " " + (known && GetVolumeInformationA(volume, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)
                           ? std::to_string(serial)
                           : std::string("-"));
        line += " " + (GetDiskFreeSpaceExA(paths[i], &available, nullptr, nullptr) ? std::to_string(available.QuadPart)
                                                                                   : std::string("-"));
        Say(line.c_str());
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "reg-writer") == 0) return RegWriter(argv[2], std::atoi(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "mutex-hold") == 0) return MutexHold(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "mutex-check") == 0) return MutexCheck(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "ini-writer") == 0) return IniWriter(argv[2], argv[3], std::atoi(argv[4]));
    if (argc >= 2 && std::strcmp(argv[1], "register-messages") == 0) return RegisterMessages(argc - 2, argv + 2);
    if (argc >= 5 && std::strcmp(argv[1], "section-echo") == 0) return SectionEcho(argv[2], std::atoi(argv[3]), argv[4]);
    if (argc >= 2 && std::strcmp(argv[1], "volume-of") == 0) return VolumeOf(argc - 2, argv + 2);
    if (argc >= 5 && std::strcmp(argv[1], "section-create") == 0)
        return SectionCreate(argv[2], std::atoi(argv[3]), argv[4]);
    std::fprintf(stderr, "win32_test_helper: unknown command\n");
    return 2;
}
