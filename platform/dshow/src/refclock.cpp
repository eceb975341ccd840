/*
 * Serves a reference clock on top of the win32 layer's current clock, and lets a caller wait for a
 * moment on a clock or give up early. Requests go into m_advises; one worker thread sleeps until
 * the earliest is due, handles those whose time has come, then drops them or moves them on by
 * whole periods. m_lock guards the list, the cookie counter and the m_stop and m_dirty flags, and
 * m_changed wakes the worker after a change.
 */
#include "dshow/refclock.h"

#include <algorithm>
#include <new>

#include "dshow/sync.h"
#include "win32/clock.h"

namespace dshow {

REFERENCE_TIME ClockNow() { return win32::CurrentClock().NowMs() * MILLISECONDS; }

bool WaitForClockTime(IReferenceClock* clock, REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HANDLE cancel)
{
    if (clock == nullptr) return false;
    CAMEvent due;
    DWORD_PTR cookie = 0;
    // A time already reached needs no special case: CSystemClock signals the event inside
    // AdviseTime, and the wait below returns at once.
    if (FAILED(clock->AdviseTime(baseTime, streamTime, reinterpret_cast<HEVENT>(due.Handle()), &cookie))) return false;
    DWORD result;
    if (cancel != nullptr) {
        HANDLE handles[2] = {due.Handle(), cancel};
        // With both handles signalled the lowest index is returned, so a time that has come wins
        // over a cancel.
        result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    } else {
        result = WaitForSingleObject(due.Handle(), INFINITE);
    }
    // The advise refers to the bare handle of `due`, so it must be withdrawn before the event is
    // closed on return.
    clock->Unadvise(cookie);
    return result == WAIT_OBJECT_0;
}

}  // namespace dshow

CSystemClock::CSystemClock(const char* pName, IUnknown* pUnk, HRESULT* /*phr*/)
    : CUnknown(pName != nullptr ? pName : "CSystemClock", pUnk)
{
}

CSystemClock::~CSystemClock()
{
    {
        // Set under the lock, or the worker could test the flags, miss the change and then sleep
        // through the notify.
        std::lock_guard hold(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

CUnknown* CSystemClock::CreateInstance(IUnknown* pUnk, HRESULT* phr)
{
    auto* clock = new (std::nothrow) CSystemClock("CSystemClock", pUnk, phr);
    if (clock == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return clock;
}

STDMETHODIMP CSystemClock::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Time handed out does not run backwards: with m_last at 500, a reading of 480 returns 500. A
// failed exchange reloads `last`, and the loop ends once m_last is no longer behind. It takes no
// m_lock, so ThreadProc can call it while holding that lock.
STDMETHODIMP CSystemClock::GetTime(REFERENCE_TIME* pTime)
{
    if (pTime == nullptr) return E_POINTER;
    REFERENCE_TIME now = dshow::ClockNow();
    REFERENCE_TIME last = m_last.load();
    while (now > last && !m_last.compare_exchange_weak(last, now)) {
    }
    *pTime = std::max(now, last);
    return S_OK;
}

STDMETHODIMP CSystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                      DWORD_PTR* pdwAdviseCookie)
{
    if (pdwAdviseCookie == nullptr) return E_POINTER;
    *pdwAdviseCookie = 0;
    REFERENCE_TIME due = baseTime + streamTime;
    if (due <= 0 || hEvent == 0) return E_INVALIDARG;
    auto event = reinterpret_cast<HANDLE>(hEvent);
    REFERENCE_TIME now = 0;
    GetTime(&now);
    std::lock_guard hold(m_lock);
    *pdwAdviseCookie = m_nextCookie++;
    // Signalled here and not queued, so a later Unadvise with this cookie answers S_FALSE.
    if (due <= now) {
        SetEvent(event);
        return S_OK;
    }
    m_advises.push_back({*pdwAdviseCookie, due, 0, event});
    m_dirty = true;
    // Called under m_lock, so two first advises cannot both start a thread.
    StartThread();
    m_changed.notify_all();
    return S_OK;
}

STDMETHODIMP CSystemClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                          DWORD_PTR* pdwAdviseCookie)
{
    if (pdwAdviseCookie == nullptr) return E_POINTER;
    *pdwAdviseCookie = 0;
    if (startTime < 0 || periodTime <= 0 || hSemaphore == 0) return E_INVALIDARG;
    std::lock_guard hold(m_lock);
    *pdwAdviseCookie = m_nextCookie++;
    m_advises.push_back({*pdwAdviseCookie, startTime, periodTime, reinterpret_cast<HANDLE>(hSemaphore)});
    m_dirty = true;
    StartThread();
    m_changed.notify_all();
    return S_OK;
}

STDMETHODIMP CSystemClock::Unadvise(DWORD_PTR dwAdviseCookie)
{
    std::lock_guard hold(m_lock);
    auto it = std::find_if(m_advises.begin(), m_advises.end(),
                           [&](const Advise& a) { return a.cookie == dwAdviseCookie; });
    if (it == m_advises.end()) return S_FALSE;
    m_advises.erase(it);
    m_dirty = true;
    m_changed.notify_all();
    return S_OK;
}

size_t CSystemClock::PendingAdvises()
{
    std::lock_guard hold(m_lock);
    return m_advises.size();
}

void CSystemClock::StartThread()
{
    if (!m_thread.joinable()) m_thread = std::thread([this] { ThreadProc(); });
}

void CSystemClock::ThreadProc()
{
    std::unique_lock hold(m_lock);
    while (!m_stop) {
        REFERENCE_TIME next = win32::kNever;
        for (const Advise& a : m_advises) next = std::min(next, a.due);
        // Cleared under the same hold of the lock as the scan, so a later change sets it again and
        // ends the wait for a new deadline.
        m_dirty = false;
        // The clock counts whole milliseconds: the advise is due in the
        // first millisecond at or after its time.
        std::int64_t deadlineMs = next == win32::kNever ? win32::kNever : (next + MILLISECONDS - 1) / MILLISECONDS;
        win32::CurrentClock().WaitUntil(hold, m_changed, deadlineMs, [this] { return m_stop || m_dirty; });
        if (m_stop) break;

        REFERENCE_TIME now = 0;
        GetTime(&now);
        for (auto it = m_advises.begin(); it != m_advises.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            SetEvent(it->event);
            if (it->period > 0) {
                // A period that passed unseen is not made up.
                REFERENCE_TIME missed = (now - it->due) / it->period;
                // With due 100, period 30 and now 175, missed is 2 and due becomes 190: the turns
                // at 130 and 160 are skipped.
                it->due += (missed + 1) * it->period;
                ++it;
            } else {
                it = m_advises.erase(it);
            }
        }
    }
}
