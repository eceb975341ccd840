// Locks, events and worker threads of the base classes.
//
// CCritSec is a recursive lock (a filter re-enters its own lock when a
// connection calls back into it). CAMEvent is a win32 event HANDLE, so it can
// be waited on together with other handles and its timed waits run on the
// injectable clock. CAMThread is a worker thread that takes commands one at a
// time and answers each (the push source's streaming thread).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "com/hresult.h"
#include "win32/clock.h"
#include "win32/sync.h"
#include "win32/types.h"

class CCritSec {
public:
    CCritSec() = default;
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    // For std::lock_guard and friends.
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~CAutoLock() { m_lock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_lock;
};

class CAMEvent {
public:
    explicit CAMEvent(BOOL manualReset = FALSE, BOOL initialState = FALSE);
    ~CAMEvent();
    CAMEvent(const CAMEvent&) = delete;
    CAMEvent& operator=(const CAMEvent&) = delete;

    HANDLE Handle() const { return m_handle; }
    operator HANDLE() const { return m_handle; }
    void Set() { SetEvent(m_handle); }
    void Reset() { ResetEvent(m_handle); }
    // Waits up to `ms` milliseconds of the clock (INFINITE: no limit); true
    // when the event was set.
    bool Wait(DWORD ms = INFINITE) { return WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0; }
    // Whether it is set, without waiting (an auto-reset event is taken).
    bool Check() { return Wait(0); }

private:
    HANDLE m_handle;
};

// A worker thread driven by commands. The owner calls Create, then CallWorker
// for each command, which waits for the worker's Reply; the worker's
// ThreadProc takes commands with GetRequest/CheckRequest and answers each
// with Reply. Close waits for the thread to end (the worker ends ThreadProc
// when told to by a command of the subclass's choosing).
class CAMThread {
public:
    CAMThread() = default;
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts the thread; false when it already runs.
    bool Create();
    bool ThreadExists() const;
    // Sends a command and waits for its answer.
    DWORD CallWorker(DWORD command);
    // Waits for the thread's end.
    void Close();

protected:
    virtual DWORD ThreadProc() = 0;

    // Worker side: waits for the next command.
    DWORD GetRequest();
    // Worker side: takes a waiting command if there is one.
    bool CheckRequest(DWORD* command);
    // Worker side: answers the command taken.
    void Reply(DWORD result);

private:
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::mutex m_callLock;    // one caller at a time
    bool m_hasRequest = false;  // guarded by m_mutex
    DWORD m_request = 0;        // guarded by m_mutex
    bool m_hasReply = false;    // guarded by m_mutex
    DWORD m_reply = 0;          // guarded by m_mutex
};
