// The graph's IMediaSeeking: positions of the whole graph, carried out by
// the filters that can seek (a file splitter's output pins: one pin per
// filter moves the filter). Without such a filter the calls answer
// E_NOTIMPL.
//
// A source says where its segment starts; how far playback has got is the
// graph's stream time since then, so the current position is the two
// added, held to the segment's stop. A seek while the graph runs pauses
// it, moves the sources (they flush and deliver from the new place with
// times from 0) and runs it again with its stream time from 0. When the
// graph stops, the sources are moved to where playback had got, so that
// the next run goes on from there (a stop is no rewind).
#include <algorithm>
#include <mutex>
#include <new>

#include "dshow/basefilter.h"
#include "dshow/errors.h"
#include "dshow/graphcontrol.h"
#include "graphplugins.h"

namespace dshow::detail {

namespace {

class CSeekingDistributor final : public CUnknown, public IMediaSeeking, public StopListener {
public:
    CSeekingDistributor(IUnknown* owner, GraphAccess& graph) : CUnknown("CSeekingDistributor", owner), m_graph(graph) {}

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override
    {
        if (pCapabilities == nullptr) return E_POINTER;
        auto sources = Sources();
        if (sources.empty()) return E_NOTIMPL;
        // What every source can do.
        DWORD all = ~DWORD{0};
        for (const auto& s : sources) {
            DWORD caps = 0;
            if (FAILED(s->GetCapabilities(&caps))) caps = 0;
            all &= caps;
        }
        *pCapabilities = all;
        return S_OK;
    }

    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override
    {
        if (pCapabilities == nullptr) return E_POINTER;
        DWORD have = 0;
        HRESULT hr = GetCapabilities(&have);
        if (FAILED(hr)) return hr;
        const DWORD wanted = *pCapabilities;
        *pCapabilities &= have;
        return *pCapabilities == wanted ? S_OK : (*pCapabilities != 0 ? S_FALSE : E_FAIL);
    }

    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override
    {
        if (pFormat == nullptr) return E_POINTER;
        auto sources = Sources();
        if (sources.empty()) return E_NOTIMPL;
        for (const auto& s : sources)
            if (s->IsFormatSupported(pFormat) != S_OK) return S_FALSE;
        return S_OK;
    }

    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override
    {
        if (pFormat == nullptr) return E_POINTER;
        *pFormat = TIME_FORMAT_MEDIA_TIME;
        return S_OK;
    }

    STDMETHODIMP GetTimeFormat(GUID* pFormat) override
    {
        if (pFormat == nullptr) return E_POINTER;
        std::lock_guard hold(m_lock);
        *pFormat = m_format;
        return S_OK;
    }

    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override
    {
        if (pFormat == nullptr) return E_POINTER;
        std::lock_guard hold(m_lock);
        return m_format == *pFormat ? S_OK : S_FALSE;
    }

    // Only while stopped, and only a format every source has.
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override
    {
        if (pFormat == nullptr) return E_POINTER;
        if (m_graph.GraphState() != State_Stopped) return VFW_E_WRONG_STATE;
        auto sources = Sources();
        if (sources.empty()) return E_NOTIMPL;
        for (const auto& s : sources)
            if (s->IsFormatSupported(pFormat) != S_OK) return E_INVALIDARG;
        std::lock_guard hold(m_lock);
        m_format = *pFormat;
        return S_OK;
    }

    // The longest source's.
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override
    {
        if (pDuration == nullptr) return E_POINTER;
        auto sources = Sources();
        if (sources.empty()) return E_NOTIMPL;
        REFERENCE_TIME longest = 0;
        for (const auto& s : sources) {
            REFERENCE_TIME d = 0;
            HRESULT hr = s->GetDuration(&d);
            if (FAILED(hr)) return hr;
            longest = std::max(longest, d);
        }
        return FromMediaTime(sources.front().Get(), longest, pDuration);
    }

    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override
    {
        if (pStop == nullptr) return E_POINTER;
        auto sources = Sources();
        if (sources.empty()) return E_NOTIMPL;
        REFERENCE_TIME stop = 0;
        HRESULT hr = sources.front()->GetStopPosition(&stop);
        return FAILED(hr) ? hr : FromMediaTime(sources.front().Get(), stop, pStop);
    }

    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override
    {
        if (pCurrent == nullptr) return E_POINTER;
        auto sources = Sources();
        if (sources.empty()) return E_NOTIMPL;
        REFERENCE_TIME position = 0;
        HRESULT hr = Position(sources.front().Get(), m_graph.StreamTime(), &position);
        return FAILED(hr) ? hr : FromMediaTime(sources.front().Get(), position, pCurrent);
    }

    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override
    {
        if (pTarget == nullptr) return E_POINTER;
        auto sources = Sources();
        if (sources.empty()) return E_NOTIMPL;
        GUID format{};
        GetTimeFormat(&format);
        return sources.front()->ConvertTimeFormat(pTarget, pTargetFormat != nullptr ? pTargetFormat : &format, Source,
                                                  pSourceFormat != nullptr ? pSourceFormat : &format);
    }

    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override
    {
        const DWORD currentHow = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
        const DWORD stopHow = dwStopFlags & AM_SEEKING_PositioningBitsMask;
        if ((currentHow != AM_SEEKING_NoPositioning && pCurrent == nullptr) ||
            (stopHow != AM_SEEKING_NoPositioning && pStop == nullptr))
            return E_POINTER;
        auto sources = Sources();
        if (sources.empty()) return E_NOTIMPL;
        IMediaSeeking* first = sources.front().Get();

        // In media time, the current position absolute (a relative one
        // counts from where playback is, not where its segment began).
        REFERENCE_TIME current = 0, stop = 0;
        if (currentHow != AM_SEEKING_NoPositioning) {
            HRESULT hr = ToMediaTime(first, *pCurrent, &current);
            if (FAILED(hr)) return hr;
            if (currentHow == AM_SEEKING_RelativePositioning) {
                REFERENCE_TIME now = 0;
                hr = Position(first, m_graph.StreamTime(), &now);
                if (FAILED(hr)) return hr;
                current += now;
            }
        }
        if (stopHow != AM_SEEKING_NoPositioning) {
            HRESULT hr = ToMediaTime(first, *pStop, &stop);
            if (FAILED(hr)) return hr;
        }
        const DWORD currentFlags =
            currentHow == AM_SEEKING_NoPositioning ? AM_SEEKING_NoPositioning
                                                   : (AM_SEEKING_AbsolutePositioning | (dwCurrentFlags & AM_SEEKING_ReturnTime));
        const DWORD stopFlags = stopHow == AM_SEEKING_NoPositioning
                                    ? AM_SEEKING_NoPositioning
                                    : (stopHow | (dwStopFlags & AM_SEEKING_ReturnTime));

        auto seek = [&]() -> HRESULT {
            HRESULT result = S_OK;
            for (const auto& s : sources) {
                // The sources work in media time; each gets its own copy.
                s->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
                LONGLONG c = current, e = stop;
                HRESULT hr = s->SetPositions(currentHow != AM_SEEKING_NoPositioning ? &c : nullptr, currentFlags,
                                             stopHow != AM_SEEKING_NoPositioning ? &e : nullptr, stopFlags);
                if (FAILED(hr) && SUCCEEDED(result)) result = hr;
                if (s.Get() == first) {
                    current = c;
                    stop = e;
                }
            }
            return result;
        };
        // A new start restarts the streams (and the stream time); a new stop
        // alone only cuts them shorter.
        HRESULT hr = currentHow != AM_SEEKING_NoPositioning ? m_graph.Reposition(seek) : seek();
        if (FAILED(hr)) return hr;
        if ((dwCurrentFlags & AM_SEEKING_ReturnTime) != 0 && currentHow != AM_SEEKING_NoPositioning)
            FromMediaTime(first, current, pCurrent);
        if ((dwStopFlags & AM_SEEKING_ReturnTime) != 0 && stopHow != AM_SEEKING_NoPositioning)
            FromMediaTime(first, stop, pStop);
        return hr;
    }

    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override
    {
        if (pCurrent == nullptr || pStop == nullptr) return E_POINTER;
        HRESULT hr = GetCurrentPosition(pCurrent);
        return FAILED(hr) ? hr : GetStopPosition(pStop);
    }

    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override
    {
        if (pEarliest != nullptr) *pEarliest = 0;
        return pLatest != nullptr ? GetDuration(pLatest) : S_OK;
    }

    // The graph plays at the normal rate only.
    STDMETHODIMP SetRate(double dRate) override
    {
        if (Sources().empty()) return E_NOTIMPL;
        return dRate == 1.0 ? S_OK : E_INVALIDARG;
    }

    STDMETHODIMP GetRate(double* pdRate) override
    {
        if (pdRate == nullptr) return E_POINTER;
        *pdRate = 1.0;
        return S_OK;
    }

    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override
    {
        if (pllPreroll == nullptr) return E_POINTER;
        *pllPreroll = 0;
        return S_OK;
    }

    // StopListener: the next run goes on from where this one got.
    void GraphStopped(REFERENCE_TIME reached) override
    {
        auto sources = Sources();
        if (sources.empty()) return;
        REFERENCE_TIME position = 0;
        if (FAILED(Position(sources.front().Get(), reached, &position))) return;
        for (const auto& s : sources) {
            s->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
            LONGLONG at = position;
            s->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        }
    }

private:
    // One seeking pin for each filter that has one: a connected output pin
    // with IMediaSeeking. The sources keep media time; the graph converts.
    std::vector<com::ComPtr<IMediaSeeking>> Sources()
    {
        std::vector<com::ComPtr<IMediaSeeking>> result;
        for (const auto& filter : m_graph.Filters()) {
            for (const auto& pin : AllPins(filter.Get())) {
                PIN_DIRECTION dir = PINDIR_INPUT;
                com::ComPtr<IPin> peer;
                com::ComPtr<IMediaSeeking> seeking;
                if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT &&
                    pin->ConnectedTo(peer.Put()) == S_OK &&
                    SUCCEEDED(pin->QueryInterface(IID_IMediaSeeking, seeking.PutVoid())) && seeking) {
                    result.push_back(seeking);
                    break;
                }
            }
        }
        return result;
    }

    // Where playback is after `streamTime` of the source's segment.
    static HRESULT Position(IMediaSeeking* source, REFERENCE_TIME streamTime, REFERENCE_TIME* position)
    {
        source->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);
        REFERENCE_TIME start = 0, stop = 0;
        HRESULT hr = source->GetCurrentPosition(&start);
        if (SUCCEEDED(hr)) hr = source->GetStopPosition(&stop);
        if (FAILED(hr)) return hr;
        *position = std::clamp<REFERENCE_TIME>(start + std::max<REFERENCE_TIME>(streamTime, 0), start,
                                               std::max(start, stop));
        return S_OK;
    }

    HRESULT ToMediaTime(IMediaSeeking* source, LONGLONG value, REFERENCE_TIME* out)
    {
        GUID format{};
        GetTimeFormat(&format);
        if (format == TIME_FORMAT_MEDIA_TIME) {
            *out = value;
            return S_OK;
        }
        return source->ConvertTimeFormat(out, &TIME_FORMAT_MEDIA_TIME, value, &format);
    }

    HRESULT FromMediaTime(IMediaSeeking* source, REFERENCE_TIME value, LONGLONG* out)
    {
        GUID format{};
        GetTimeFormat(&format);
        if (format == TIME_FORMAT_MEDIA_TIME) {
            *out = value;
            return S_OK;
        }
        return source->ConvertTimeFormat(out, &format, value, &TIME_FORMAT_MEDIA_TIME);
    }

    GraphAccess& m_graph;
    std::mutex m_lock;
    GUID m_format = TIME_FORMAT_MEDIA_TIME;  // guarded by m_lock
};

}  // namespace

CUnknown* CreateSeekingDistributor(IUnknown* owner, GraphAccess& graph)
{
    return new (std::nothrow) CSeekingDistributor(owner, graph);
}

}  // namespace dshow::detail
