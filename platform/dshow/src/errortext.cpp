// AMGetErrorTextA: the texts of the result codes that the suite's callers
// show to a user.
#include <algorithm>
#include <cstring>

#include "dshow/errors.h"

namespace {

struct ErrorText {
    HRESULT code;
    const char* text;
};

constexpr ErrorText kTexts[] = {
    {E_ABORT, "Operation aborted."},
    {E_FAIL, "Unspecified error."},
    {E_NOTIMPL, "Not implemented."},
    {E_NOINTERFACE, "No such interface supported."},
    {E_POINTER, "Invalid pointer."},
    {E_UNEXPECTED, "Catastrophic failure."},
    {E_ACCESSDENIED, "General access denied error."},
    {E_HANDLE, "Invalid handle."},
    {E_OUTOFMEMORY, "Ran out of memory."},
    {E_INVALIDARG, "One or more arguments are invalid."},
    {VFW_E_NOT_CONNECTED, "The operation cannot be performed because the pins are not connected."},
    {VFW_E_NO_CAPTURE_HARDWARE, "Cannot capture, no suitable capture hardware."},
    {VFW_E_TIMEOUT, "A time-out has expired."},
    {VFW_E_NOT_RUNNING, "The operation could not be performed because the filter is not running."},
};

}  // namespace

// Looks the code up by a linear search of kTexts and returns the number of characters copied, not
// counting the terminating null.
DWORD AMGetErrorTextA(HRESULT hr, LPSTR buffer, DWORD maxLength)
{
    // A zero maxLength must be turned away here: maxLength - 1 below is unsigned and would wrap to
    // a huge size.
    if (buffer == nullptr || maxLength == 0) return 0;
    for (const ErrorText& entry : kTexts) {
        if (entry.code != hr) continue;
        // A text that is too long is cut to leave room for the null: E_FAIL with maxLength 10
        // stores "Unspecifi" and returns 9.
        const size_t length = std::min<size_t>(std::strlen(entry.text), maxLength - 1);
        std::memcpy(buffer, entry.text, length);
        buffer[length] = '\0';
        return static_cast<DWORD>(length);
    }
    // A code without an entry leaves an empty string.
    buffer[0] = '\0';
    return 0;
}
