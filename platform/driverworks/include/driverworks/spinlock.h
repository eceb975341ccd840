// A spin lock and the scoped holds of it that the bridge drivers take: one
// that raises to DISPATCH_LEVEL and one for code already at that level.
#pragma once

#include "kernel/sync.h"

class DwSpinLock {
public:
    DwSpinLock() { KeInitializeSpinLock(&lock_); }
    DwSpinLock(const DwSpinLock&) = delete;
    DwSpinLock& operator=(const DwSpinLock&) = delete;

    void Lock() { KeAcquireSpinLock(&lock_, &oldIrql_); }
    void Unlock() { KeReleaseSpinLock(&lock_, oldIrql_); }
    void LockAtDpcLevel() { KeAcquireSpinLockAtDpcLevel(&lock_); }
    void UnlockFromDpcLevel() { KeReleaseSpinLockFromDpcLevel(&lock_); }
    PKSPIN_LOCK Native() { return &lock_; }

private:
    KSPIN_LOCK lock_ = 0;
    KIRQL oldIrql_ = PASSIVE_LEVEL;  // valid while held
};

// Holds a DwSpinLock for a scope, raising to DISPATCH_LEVEL (whatever the
// level it is taken at).
class DwSpinLockHold {
public:
    explicit DwSpinLockHold(DwSpinLock& lock) : lock_(lock) { KeAcquireSpinLock(lock_.Native(), &oldIrql_); }
    ~DwSpinLockHold() { KeReleaseSpinLock(lock_.Native(), oldIrql_); }
    DwSpinLockHold(const DwSpinLockHold&) = delete;
    DwSpinLockHold& operator=(const DwSpinLockHold&) = delete;

private:
    DwSpinLock& lock_;
    KIRQL oldIrql_ = PASSIVE_LEVEL;
};

// A kernel mutex held for a scope (passive level only).
class DwMutexHold {
public:
    explicit DwMutexHold(KMUTEX& mutex) : mutex_(mutex)
    {
        KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~DwMutexHold() { KeReleaseMutex(&mutex_, FALSE); }
    DwMutexHold(const DwMutexHold&) = delete;
    DwMutexHold& operator=(const DwMutexHold&) = delete;

private:
    KMUTEX& mutex_;
};
