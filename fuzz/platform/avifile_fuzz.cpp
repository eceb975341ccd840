// The AVI reader on files of any content: opening never reads outside the
// file, and what it reports of a file it accepts holds together.
//
// Seeds: any AVI files, e.g. those the capture tests record, or
//   ffmpeg -f lavfi -i testsrc=size=64x48:rate=5 -t 1 -c:v mjpeg seed.avi
//   avifile_fuzz -max_len=65536 corpus seeds
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "avifile/avifile.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = memfd_create("avi", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    PAVIFILE file = nullptr;
    if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr) != AVIERR_OK) {
        Check(file == nullptr);
        return 0;
    }
    Check(file != nullptr);
    AVIFILEINFOW info{};
    Check(AVIFileInfoW(file, &info, sizeof info) == AVIERR_OK);
    DWORD found = 0;
    for (DWORD type : {streamtypeVIDEO, streamtypeAUDIO, streamtypeMIDI, streamtypeTEXT}) {
        for (LONG n = 0;; ++n) {
            PAVISTREAM stream = nullptr;
            if (AVIFileGetStream(file, &stream, type, n) != AVIERR_OK) {
                Check(stream == nullptr);
                break;
            }
            AVISTREAMINFOW streamInfo{};
            Check(AVIStreamInfoW(stream, &streamInfo, sizeof streamInfo) == AVIERR_OK);
            Check(streamInfo.fccType == type);
            AVIStreamRelease(stream);
            Check(++found < 100000);  // each stream is found once
        }
    }
    AVIFileRelease(file);
    return 0;
}
