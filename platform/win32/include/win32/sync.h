// Kernel objects behind HANDLEs: named mutexes that work across processes
// (a killed holder releases them), events, waits with time-outs on the
// current clock, and critical sections.
//
// A named mutex is two files under <machine root>/objects/: every process
// that has it open holds a shared lock on "<name>.exists" (so CreateMutexA
// sees ERROR_ALREADY_EXISTS when any process has it), and the owning process
// holds an exclusive lock on "<name>.owner", whose first byte stays 1 while
// it is owned, so the next owner learns that a holder died without
// releasing it (WAIT_ABANDONED). When the last process closes it, it is
// gone: the next CreateMutexA makes a new one. Events and their names are
// per process.
// Object names are case-sensitive, as on Windows; "Global\" and "Local\"
// prefixes are accepted and mean the same here.
#pragma once

#include <functional>
#include <memory>

#include "win32/types.h"
#include "win32/access.h"  // SYNCHRONIZE

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

// GetLastError after a Create call on a named object: ERROR_ALREADY_EXISTS
// when it existed (the handle is then to the existing object), else 0. A
// name used by an object of the other kind gives null and
// ERROR_INVALID_HANDLE.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Time-outs are milliseconds of the current clock (INFINITE waits forever).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

BOOL CloseHandle(HANDLE handle);

struct CRITICAL_SECTION {
    void* impl;  // the lock; made by InitializeCriticalSection
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(CRITICAL_SECTION* section);
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

namespace win32 {

// For other stand-ins that hand out waitable HANDLEs (threads, processes):
// an object whose state is guarded by the kernel-object lock.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Whether a wait by the calling thread is satisfied now (lock held). A
    // named mutex may take its cross-process lock here; Untake gives it back
    // when a wait-all is not satisfied after all.
    virtual bool CanTake() = 0;
    virtual void Untake() {}
    // Takes it for the calling thread (lock held): WAIT_OBJECT_0 or
    // WAIT_ABANDONED.
    virtual DWORD Take() { return WAIT_OBJECT_0; }
    // Whether waiting on it needs polling (its state can change in another
    // process, which cannot notify this one).
    virtual bool ChangesElsewhere() const { return false; }
};

// Adds an object to the handle table; the handle keeps it alive until
// CloseHandle.
HANDLE AddKernelObject(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> FindKernelObject(HANDLE handle);
// Runs `change` under the kernel-object lock and wakes the waits to look
// again (for a KernelObject whose state changed).
void ChangeKernelObjects(const std::function<void()>& change);

}  // namespace win32
