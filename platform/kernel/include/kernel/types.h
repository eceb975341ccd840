// The kernel's base types as driver code spells them: status codes, the
// pointer names, counted strings, doubly and singly linked lists, the
// interlocked operations and the small macros every driver source uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/status.h"
#include "win32/guid.h"
#include "win32/types.h"

// Parameter annotations and calling conventions mean nothing here; driver
// declarations keep them as written.
#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif
#ifndef NTAPI
#define NTAPI
#endif
#ifndef STDCALL
#define STDCALL
#endif

using VOID = void;
using CCHAR = char;
using CSHORT = std::int16_t;
using UCHAR = std::uint8_t;
using PUCHAR = UCHAR*;
using PCHAR = CHAR*;
using PSTR = CHAR*;
using PCSTR = const CHAR*;
using PUSHORT = USHORT*;
using PSHORT = SHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PBOOLEAN = BOOLEAN*;
using PLONGLONG = LONGLONG*;
using PULONGLONG = ULONGLONG*;
using PULONG_PTR = ULONG_PTR*;
using PSIZE_T = SIZE_T*;
using PHANDLE = HANDLE*;
using PWCHAR = WCHAR*;
using PWCH = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PLARGE_INTEGER = LARGE_INTEGER*;
using PGUID = GUID*;
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using PACCESS_MASK = ACCESS_MASK*;

// Whether a status is success or information (not a warning or an error).
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// The top two bits of a status hold its severity. The cast to unsigned makes the shift bring in
// zeros, so 0x40000000 >> 30 gives 1, while a signed shift would smear the sign bit over warnings
// and errors.
constexpr bool NT_INFORMATION(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 1; }
constexpr bool NT_WARNING(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 2; }
// Severity 3 sets the sign bit too, so an error such as 0xC0000001 is negative and fails
// NT_SUCCESS as well.
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

enum MODE : CCHAR { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = CCHAR;

enum KWAIT_REASON { Executive = 0, UserRequest = 6, Suspended = 5 };

// A counted UTF-16 string: Length and MaximumLength in bytes, Buffer not
// necessarily terminated.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

// Doubly linked list with a head that links to itself when empty.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
    SINGLE_LIST_ENTRY* Next;
};
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

// Steps back from a member's address to the structure around it by subtracting the member's
// offset. Nothing checks that `address` really points at `field` inside a `type`, and a null
// address does not give a null result unless the offset is zero.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
// The operand of sizeof is not evaluated, so the null pointer is never read.
#define RTL_FIELD_SIZE(type, field) (sizeof(static_cast<type*>(nullptr)->field))
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define ARGUMENT_PRESENT(p) ((p) != nullptr)

// A head must pass through here before any other list call: those calls follow the links without
// null checks and rely on the circle being closed.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

// TRUE when the list is empty afterwards: only then are both neighbours the same node, the head.
// With head, A, B, removing A sees B and the head (FALSE); removing B next sees the head twice
// (TRUE). The entry's own links keep their old values.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}

// The caller must test for an empty list first. On an empty one the head is its own first entry,
// so the head itself comes back, not null.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}

// In an empty list `last` is the head itself, so the same four stores set both of the head's links
// and no special case is needed.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    // Read before the head is changed, since the old first entry must still get its back link.
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// The newest entry comes out first. An empty list is a head whose Next is null, so the first entry
// pushed gets a null Next and ends the chain.
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry)
{
    entry->Next = head->Next;
    head->Next = entry;
}

// Null when the list is empty, and the head is then left alone. The popped entry keeps its old
// Next.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head)
{
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first != nullptr) head->Next = first->Next;
    return first;
}

// Interlocked operations: full barriers, on any thread at any level.
inline LONG InterlockedIncrement(LONG volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
// Increment and decrement return the new value, so a reference count that reaches zero shows as 0.
// The exchange, add, or and and calls below return the old one.
inline LONG InterlockedDecrement(LONG volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// With 5 in the target and a value of 3, this returns 5 and leaves 8.
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value)
{
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// Returns what the target held before, whether or not the exchange happened: on a mismatch the
// builtin writes the value it found into `comparand`, and on a match the two are equal already.
// The caller knows it won when the result equals the comparand it passed.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedOr(LONG volatile* target, LONG value) { return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* target, LONG value)
{
    return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* target)
{
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* target, LONGLONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// The same scheme as the LONG version: the local `comparand` ends up holding the value found in
// the target.
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange, LONGLONG comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
