// The reference clock: stream time for every filter of a graph, read from
// the injectable clock of the win32 stand-in, so a test that installs a
// ManualClock decides when time passes.
//
// CSystemClock gives GetTime (milliseconds of the clock in 100-ns units,
// never going back) and sets event HANDLEs at a time (AdviseTime) or every
// period (AdvisePeriodic: the "semaphore" is an event here, set once per
// period that passes while nobody took it). A thread of its own, started on
// the first advise, waits on the clock for the next due time.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "com/cunknown.h"
#include "dshow/interfaces.h"

namespace dshow {

// The current clock's time in 100-ns units.
REFERENCE_TIME ClockNow();

// Waits until `clock` reaches baseTime + streamTime or `cancel` (an event
// HANDLE, may be null) is set. True when the time came; false when
// cancelled or the clock refused the advise.
bool WaitForClockTime(IReferenceClock* clock, REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HANDLE cancel);

}  // namespace dshow

class CSystemClock final : public CUnknown, public IReferenceClock {
public:
    CSystemClock(const char* pName, IUnknown* pUnk, HRESULT* phr);
    ~CSystemClock() override;

    static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    // E_INVALIDARG for a time not above 0 or no event; a time already
    // passed sets the event at once.
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR* pdwAdviseCookie) override;
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                DWORD_PTR* pdwAdviseCookie) override;
    // S_FALSE when the cookie is not (or no longer) pending.
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

    // Advises waiting (for tests).
    size_t PendingAdvises();

private:
    struct Advise {
        DWORD_PTR cookie;
        REFERENCE_TIME due;
        REFERENCE_TIME period;  // 0 for a one-shot advise
        HANDLE event;
    };

    void StartThread();  // m_lock held
    void ThreadProc();

    std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::vector<Advise> m_advises;  // guarded by m_lock
    DWORD_PTR m_nextCookie = 1;     // guarded by m_lock
    bool m_dirty = false;           // guarded by m_lock: the advise list changed
    bool m_stop = false;            // guarded by m_lock
    std::thread m_thread;
    std::atomic<REFERENCE_TIME> m_last{0};
};
