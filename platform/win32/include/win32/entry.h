// The barrier at a library's exported entry points. A host calls a library
// through plain C entry points (DllGetClassObject, DllRegisterServer, the
// dn_ functions, DS_Entry) and may be written in anything: a C++ exception
// that crossed into it would end the host. Each export wraps its body, so
// an exception is logged and the export answers failure as the platform
// would (an HRESULT such as E_UNEXPECTED, FALSE, a null handle):
//
//   extern "C" HRESULT DllRegisterServer()
//   {
//       return win32::GuardEntry("DllRegisterServer", E_UNEXPECTED, [&] { return Register(); });
//   }
//
// The log is one line on standard error naming the library, the entry and
// what was caught. Driver entries use kernel/entry.h, which records a fault
// as well.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace win32 {

// What the exception in flight says (its what() or "unknown exception");
// call inside a catch block.
std::string CurrentExceptionText() noexcept;

// Logs the exception in flight, caught at `entry`; the library is the one
// whose code called this. Call inside a catch block.
void ReportEntryException(const char* entry) noexcept;

template <typename Result, typename Body>
Result GuardEntry(const char* entry, Result failure, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        ReportEntryException(entry);
        return failure;
    }
}

// An entry that answers nothing.
template <typename Body>
void GuardEntry(const char* entry, Body&& body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
        ReportEntryException(entry);
    }
}

}  // namespace win32
