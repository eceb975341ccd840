// Checks of caller memory. A request may name the caller's own buffers (a
// property record's data pointer); before a driver reads or writes them it
// probes them. Here the valid caller memory is what the caller registered
// for the request (kernel::CallerBuffer): a probe of anything else fails.
//
// A probe that fails raises kernel::ProbeException, the stand-in's form of
// the structured exception a driver catches around its probes:
//
//     try {
//         ProbeForRead(data, length, 1);
//     } catch (const kernel::ProbeException&) {
//         return STATUS_INVALID_PARAMETER;
//     }
//
// Where a record keeps a caller address in a 32-bit field, the caller puts
// the buffer's 32-bit id there, and the driver turns it back into an address
// with kernel::CallerAddress before probing.
#pragma once

#include <cstddef>
#include <exception>

#include "kernel/types.h"

namespace kernel {

class ProbeException : public std::exception {
public:
    explicit ProbeException(NTSTATUS status) : status_(status) {}
    NTSTATUS Status() const { return status_; }
    const char* what() const noexcept override { return "caller memory failed its probe"; }

private:
    NTSTATUS status_;
};

// Registers caller memory for as long as the object lives.
class CallerBuffer {
public:
    CallerBuffer(void* address, std::size_t length, bool writable);
    ~CallerBuffer();
    CallerBuffer(const CallerBuffer&) = delete;
    CallerBuffer& operator=(const CallerBuffer&) = delete;

    // The 32-bit value that names this buffer in a record (never 0).
    ULONG Id() const { return id_; }

private:
    ULONG id_;
};

// The address a 32-bit caller value names: the start of the buffer
// registered with that id; null for 0; for any other value an address that
// no probe accepts.
PVOID CallerAddress(ULONG value);

}  // namespace kernel

// STATUS_DATATYPE_MISALIGNMENT when `address` is not a multiple of
// `alignment`, STATUS_ACCESS_VIOLATION when the bytes are not all inside one
// registered buffer (writable, for ProbeForWrite). A length of 0 always
// passes.
VOID ProbeForRead(const volatile VOID* address, SIZE_T length, ULONG alignment);
VOID ProbeForWrite(volatile VOID* address, SIZE_T length, ULONG alignment);
