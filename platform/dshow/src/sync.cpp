/*
 * Wraps an event handle and runs a worker thread that takes commands one at a time. One slot holds
 * the request and one the reply, both under m_mutex, with m_changed waking either side.
 */
#include "dshow/sync.h"

#include <cstdlib>

CAMEvent::CAMEvent(BOOL manualReset, BOOL initialState)
    : m_handle(CreateEventA(nullptr, manualReset, initialState, nullptr))
{
    // Without its event a filter cannot stream at all; there is no way to
    // report it from a constructor that the base classes' callers check.
    if (m_handle == nullptr) std::abort();
}

CAMEvent::~CAMEvent() { CloseHandle(m_handle); }

// Only joins and sends no command, so a derived class must have ended its thread before this runs.
CAMThread::~CAMThread() { Close(); }

bool CAMThread::Create()
{
    // A thread that has finished still counts until Close joins it.
    if (m_thread.joinable()) return false;
    {
        std::lock_guard hold(m_mutex);
        m_hasRequest = false;
        m_hasReply = false;
    }
    m_thread = std::thread([this] { ThreadProc(); });
    return true;
}

bool CAMThread::ThreadExists() const { return m_thread.joinable(); }

DWORD CAMThread::CallWorker(DWORD command)
{
    // Keeps a second caller from overwriting the request or taking the reply. The worker must not
    // call this itself, as nobody would answer.
    std::lock_guard call(m_callLock);
    std::unique_lock hold(m_mutex);
    m_request = command;
    m_hasRequest = true;
    m_hasReply = false;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_hasReply; });
    m_hasReply = false;
    return m_reply;
}

void CAMThread::Close()
{
    if (m_thread.joinable()) m_thread.join();
}

DWORD CAMThread::GetRequest()
{
    std::unique_lock hold(m_mutex);
    m_changed.wait(hold, [this] { return m_hasRequest; });
    // Taking the request does not free the caller, who waits until Reply.
    m_hasRequest = false;
    return m_request;
}

bool CAMThread::CheckRequest(DWORD* command)
{
    std::lock_guard hold(m_mutex);
    if (!m_hasRequest) return false;
    m_hasRequest = false;
    if (command != nullptr) *command = m_request;
    return true;
}

void CAMThread::Reply(DWORD result)
{
    std::lock_guard hold(m_mutex);
    m_reply = result;
    m_hasReply = true;
    m_changed.notify_all();
}
