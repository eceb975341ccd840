// Kernel status codes: 32-bit values whose top two bits give the severity
// (00 success, 01 information, 10 warning, 11 error). The values are the
// published ones.
#pragma once

#include "win32/types.h"

using NTSTATUS = LONG;
using PNTSTATUS = NTSTATUS*;

// Values from 0x80000000 up do not fit a signed 32-bit LONG, so the cast keeps the bits and lets
// the sign change: 0xC0000001 becomes -1073741823. Severities 10 and 11 therefore come out
// negative, 00 and 01 non-negative, and a sign test separates them. Being constexpr, the results
// can serve as case labels.
constexpr NTSTATUS NtStatus(ULONG value) { return static_cast<NTSTATUS>(value); }

inline constexpr NTSTATUS STATUS_SUCCESS = NtStatus(0x00000000);
// Same number as STATUS_SUCCESS, so one switch cannot have a case for both.
inline constexpr NTSTATUS STATUS_WAIT_0 = NtStatus(0x00000000);
inline constexpr NTSTATUS STATUS_ALERTED = NtStatus(0x00000101);
// Severity 00: a wait that timed out still passes a sign test, so callers must compare with this
// value by name.
inline constexpr NTSTATUS STATUS_TIMEOUT = NtStatus(0x00000102);
// Also non-negative. A StreamRead starts with this status, so a sign test alone would take an
// unfinished read for a good one.
inline constexpr NTSTATUS STATUS_PENDING = NtStatus(0x00000103);
inline constexpr NTSTATUS STATUS_MORE_ENTRIES = NtStatus(0x00000105);
// Top bits 01 leave the sign bit clear, so this informational code is positive and counts as
// success.
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = NtStatus(0x40000000);

inline constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = NtStatus(0x80000002);
// Top bits 10 make this warning negative although part of the answer was written; code that drops
// every negative status loses that part.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatus(0x80000005);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = NtStatus(0x80000011);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NtStatus(0x8000001A);
inline constexpr NTSTATUS STATUS_NO_DATA_DETECTED = NtStatus(0x80000022);

inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = NtStatus(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = NtStatus(0xC0000004);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = NtStatus(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatus(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NtStatus(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_END_OF_FILE = NtStatus(0xC0000011);
// Error severity, but not a failure when an I/O completion routine returns it: it stops further
// completion, and the IRP stays with the driver.
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NtStatus(0xC0000016);
inline constexpr NTSTATUS STATUS_NO_MEMORY = NtStatus(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatus(0xC0000022);
// Unlike STATUS_BUFFER_OVERFLOW this is an error (top bits 11), so the two need separate tests.
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = NtStatus(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatus(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_INVALID = NtStatus(0xC0000039);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NtStatus(0xC000003A);
inline constexpr NTSTATUS STATUS_DATA_ERROR = NtStatus(0xC000003E);
inline constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = NtStatus(0xC0000046);
inline constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = NtStatus(0xC0000047);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatus(0xC0000056);
inline constexpr NTSTATUS STATUS_DISK_FULL = NtStatus(0xC000007F);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = NtStatus(0xC000009C);
// The published value; a text that pairs this name with 0xC000009C means
// STATUS_DEVICE_DATA_ERROR's number.
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NtStatus(0xC000009D);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NtStatus(0xC00000A3);
// Negative, unlike STATUS_TIMEOUT, so a sign test does catch this one.
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = NtStatus(0xC00000B5);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = NtStatus(0xC00000BA);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = NtStatus(0xC00000C0);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = NtStatus(0xC00000E5);
inline constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = NtStatus(0xC00000E8);
inline constexpr NTSTATUS STATUS_CANCELLED = NtStatus(0xC0000120);
inline constexpr NTSTATUS STATUS_FILE_CLOSED = NtStatus(0xC0000128);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NtStatus(0xC0000184);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = NtStatus(0xC0000185);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = NtStatus(0xC0000206);
// A different number from STATUS_OBJECT_NAME_NOT_FOUND; a test for one misses the other.
inline constexpr NTSTATUS STATUS_NOT_FOUND = NtStatus(0xC0000225);
inline constexpr NTSTATUS STATUS_NO_MATCH = NtStatus(0xC0000272);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = NtStatus(0xC00002B6);
