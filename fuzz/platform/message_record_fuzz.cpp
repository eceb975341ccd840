// The window-message records that arrive on the companion sockets, on
// records of any content and length: nothing but a well-formed post for a
// window of this process reaches a window, a question gets one short
// answer, and nothing reads outside the record.
//
// The first byte picks how much of a well-formed record is laid over the
// rest, so the fuzzer reaches the checks behind the magic number at once.
// No seeds are needed:
//   message_record_fuzz -max_len=64 corpus
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win32/message.h"
#include "win32/transport.h"
#include "win32/window.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

HWND Window()
{
    static HWND window = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = "FuzzRecords";
        RegisterClassA(&wc);
        return CreateWindowExA(0, "FuzzRecords", "", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    }();
    return window;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HWND window = Window();
    Check(window != nullptr);
    const std::uint32_t slot = win32::WindowSlot(window);
    std::vector<std::uint8_t> record(size > 0 ? data + 1 : data, data + size);
    const std::uint8_t shape = size > 0 ? data[0] : 0;
    // magic, kind (post or question), this process's window
    const std::uint32_t fields[3] = {0x314D5743, 1u + (shape >> 3 & 1u), HandleToId(window)};
    for (unsigned i = 0; i < 3 && i < (shape & 3u); ++i)
        if (record.size() >= 4 * (i + 1)) std::memcpy(record.data() + 4 * i, &fields[i], 4);

    const win32::TransportCounters before = win32::MessageTransportCounters();
    int answers = 0;
    win32::HandleMessageRecord(record.data(), record.size(), slot, [&](const void* answer, size_t length) {
        ++answers;
        Check(length == 8);
        std::uint32_t exists;
        std::memcpy(&exists, static_cast<const char*>(answer) + 4, 4);
        Check(exists <= 1);
    });
    const win32::TransportCounters after = win32::MessageTransportCounters();
    Check(answers <= 1);
    Check(answers == static_cast<int>(after.queries - before.queries));
    // Exactly one outcome per record.
    Check(after.delivered + after.dropped + after.malformed + after.queries ==
          before.delivered + before.dropped + before.malformed + before.queries + 1);
    if (record.size() != 32) Check(after.malformed == before.malformed + 1);

    // What reached the window is taken off its queue again.
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    return 0;
}
