// The barrier at a driver's entry points: DriverEntry and the routines the
// stream class calls with a request (receive, cancel, time-out). A C++
// exception that left the driver's code would, on Windows, stop the system
// with a bug check; here it is recorded as a fault (kernel/faults.h) naming
// the entry, the library and what was caught, and the entry answers
// STATUS_UNSUCCESSFUL: DriverEntry returns it, a receive routine completes
// its request with it. Each entry wraps its body:
//
//   extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
//   {
//       return kernel::GuardDriverEntry("DriverEntry", [&] { return Register(driver, path); });
//   }
//
// The unwinding that ends a system thread (PsTerminateSystemThread) passes
// through untouched.
#pragma once

#include <utility>

#include "kernel/stream_class.h"

namespace kernel {

// Call inside a catch block: records the exception in flight as a fault of
// `entry` (of the library whose code called this) and answers true; false
// for the unwinding of a system thread that is ending, which must go on.
bool EntryExceptionCaught(const char* entry);

// Completes a request the driver could not handle with STATUS_UNSUCCESSFUL,
// as a device or a stream request as it came.
void CompleteFailedRequest(PHW_STREAM_REQUEST_BLOCK srb);

template <typename Body>
NTSTATUS GuardDriverEntry(const char* entry, Body&& body)
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        if (!EntryExceptionCaught(entry)) throw;
        return STATUS_UNSUCCESSFUL;
    }
}

// A receive routine: its request is completed with STATUS_UNSUCCESSFUL when
// an exception ends it.
template <typename Body>
VOID GuardRequest(const char* entry, PHW_STREAM_REQUEST_BLOCK srb, Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
        if (!EntryExceptionCaught(entry)) throw;
        CompleteFailedRequest(srb);
    }
}

// A routine that answers nothing and completes nothing (cancel, time-out).
template <typename Body>
VOID GuardRoutine(const char* entry, Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
        if (!EntryExceptionCaught(entry)) throw;
    }
}

}  // namespace kernel
