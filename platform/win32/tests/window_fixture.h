// A window class for tests whose procedure records what it receives. Each
// window points (GWLP_USERDATA, from its creation parameter) at a Recorder
// that the test owns; a handler may answer a message in place of
// DefWindowProcA.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "win32/errors.h"
#include "win32/message.h"
#include "win32/window.h"

namespace win32_test {

// The parameters are kept raw, so a pointer in lParam, such as WM_NCCREATE's CREATESTRUCTA, must
// not be followed once the message has returned.
struct Received {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

// Must outlive its windows: destruction still records messages through the stored pointer.
struct Recorder {
    std::mutex mu;
    std::vector<Received> received;  // guarded by mu
    // Called without mu held; an empty handler or a nullopt answer leaves the message to
    // DefWindowProcA.
    std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> handler;

    // Empties the list, so the next call sees only later messages; Only leaves it as it is.
    std::vector<Received> Take()
    {
        std::lock_guard<std::mutex> guard(mu);
        std::vector<Received> out;
        out.swap(received);
        return out;
    }
    // The messages with these ids, in order.
    std::vector<Received> Only(std::initializer_list<UINT> ids)
    {
        std::lock_guard<std::mutex> guard(mu);
        std::vector<Received> out;
        for (const Received& r : received)
            for (UINT id : ids)
                if (r.message == id) out.push_back(r);
        return out;
    }
};

inline DWORD ThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

inline LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Stored before the lookup below, so WM_NCCREATE itself is recorded too.
    if (message == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* recorder = reinterpret_cast<Recorder*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (recorder != nullptr) {
        {
            // The lock ends before the handler runs: a handler that sends a message or calls Take
            // would otherwise deadlock on mu.
            std::lock_guard<std::mutex> guard(recorder->mu);
            recorder->received.push_back(Received{hwnd, message, wParam, lParam, ThreadId()});
        }
        // The test is for presence, not value: an answer of 0 is returned as well.
        if (recorder->handler)
            if (std::optional<LRESULT> result = recorder->handler(hwnd, message, wParam, lParam)) return *result;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

inline const char* TestClass()
{
    // The static's initialiser registers the class once, on the first call.
    static const char* name = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordingProc;
        // Room for two 8-byte values, at indexes 0 and 8; index 16 is already outside.
        wc.cbWndExtra = 16;
        wc.lpszClassName = "CamWardTestWindow";
        RegisterClassA(&wc);
        return "CamWardTestWindow";
    }();
    return name;
}

inline HWND MakeWindow(Recorder& recorder, DWORD style = WS_POPUP, HWND parent = nullptr, int x = 0, int y = 0,
                       int width = 100, int height = 50, UINT_PTR childId = 0)
{
    // The recorder's address reaches RecordingProc as lpCreateParams; a child's id travels in the
    // menu argument.
    return CreateWindowExA(0, TestClass(), "test", style, x, y, width, height, parent,
                           reinterpret_cast<HMENU>(childId), nullptr, &recorder);
}

}  // namespace win32_test
