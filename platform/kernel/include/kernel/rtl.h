// Run-time library: memory and counted-string helpers.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "kernel/types.h"

inline void RtlZeroMemory(PVOID destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlFillMemory(PVOID destination, SIZE_T length, UCHAR fill) { std::memset(destination, fill, length); }
inline void RtlCopyMemory(PVOID destination, const VOID* source, SIZE_T length)
{
    if (length != 0) std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(PVOID destination, const VOID* source, SIZE_T length)
{
    if (length != 0) std::memmove(destination, source, length);
}
// The number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const VOID* source1, const VOID* source2, SIZE_T length);
inline bool RtlEqualMemory(const VOID* a, const VOID* b, SIZE_T length) { return std::memcmp(a, b, length) == 0; }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }
#define InlineIsEqualGUID IsEqualGUID

// Points `destination` at the zero-terminated `source` (no copy).
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Copies as much of `source` as fits into destination's buffer.
VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Appends; STATUS_BUFFER_TOO_SMALL when it does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Frees a buffer the system allocated for a string (from pool).
VOID RtlFreeUnicodeString(PUNICODE_STRING string);

// Formatted text, as the safe-string functions give it: %d %i %u %x %X %c
// %s %S %% with the flags '-' and '0', a width, and the size prefixes l, h,
// ll and I64. In the wide forms %s (also %ls, %ws) takes a wide string and %S
// a narrow one; in the narrow form the reverse. The text always ends with a
// zero; STATUS_BUFFER_OVERFLOW when it had to be cut, STATUS_INVALID_PARAMETER
// for a buffer of no size.
NTSTATUS RtlStringCbPrintfW(PWSTR destination, SIZE_T destinationBytes, PCWSTR format, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR destination, SIZE_T destinationChars, PCWSTR format, ...);
NTSTATUS RtlStringCbPrintfA(PSTR destination, SIZE_T destinationBytes, PCSTR format, ...);

namespace kernel {

// The string's characters as UTF-8, and back into a pool-allocated
// UNICODE_STRING (freed with RtlFreeUnicodeString).
std::string ToUtf8(PCUNICODE_STRING string);
bool MakeUnicodeString(std::string_view utf8, PUNICODE_STRING result);

// A UNICODE_STRING over a UTF-16 string the caller keeps alive, or over a
// literal.
UNICODE_STRING View(const std::u16string& text);
UNICODE_STRING View(std::u16string&& text) = delete;
UNICODE_STRING View(const char16_t* text);

}  // namespace kernel
