/*
 * Simulates a live video and a live audio capture device as DirectShow source filters. Types start
 * in MakeVideoType and MakeAudioType, which hold the format limits; the pins offer, check and
 * store what these build. Each pin keeps two formats: m_format, the proposed one behind
 * m_formatLock, and the base's m_mt, the connected one that buffers are sized and filled from. On
 * the streaming thread FillBuffer waits for the sample's stream time, checks that the bridge is
 * attached, then synthesizes a picture or a tone and stamps it from a running count. Where both
 * locks are needed, the filter's state lock is taken before m_formatLock.
 */
#include "capturesource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <numbers>

#include "devices/bridge_lines.h"
#include "dshow/refclock.h"
#include "dshow/simdevices.h"
#include "controls.h"
#include "picture.h"

namespace dshow::sim {

namespace {

constexpr REFERENCE_TIME kDefaultFrameDuration = 400000;  // 25 frames per second
constexpr LONG kVideoBuffers = 4;
constexpr LONG kAudioBuffers = 4;
constexpr double kToneHz = 440.0;

// The order is visible to callers: entry i is media type position i + 1 and capability index i, so
// reordering renumbers both.
const GUID* const kVideoSubtypes[] = {&MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_I420};

bool IsVideoSubtype(const GUID& subtype)
{
    for (const GUID* s : kVideoSubtypes)
        if (*s == subtype) return true;
    return false;
}

// The last return stands for I420, whose quarter-size U and V planes make 12 bits per pixel. It
// also catches unknown subtypes, so check with IsVideoSubtype first.
WORD BitCount(const GUID& subtype)
{
    if (subtype == MEDIASUBTYPE_RGB24) return 24;
    if (subtype == MEDIASUBTYPE_YUY2) return 16;
    return 12;
}

// A FOURCC subtype GUID carries its code in Data1, which is what biCompression wants. RGB24 has no
// such code and is plain BI_RGB.
DWORD Compression(const GUID& subtype) { return subtype == MEDIASUBTYPE_RGB24 ? BI_RGB : subtype.Data1; }

// Bytes in one frame. For 352 x 288, YUY2 gives 352 * 2 * 288 = 202752 and I420 gives 352 * 288 *
// 3 / 2 = 152064.
DWORD ImageSize(const GUID& subtype, LONG width, LONG height)
{
    if (subtype == MEDIASUBTYPE_RGB24) return static_cast<DWORD>(DibImageBytes(static_cast<DWORD>(width), static_cast<DWORD>(height), 24));
    if (subtype == MEDIASUBTYPE_YUY2) return static_cast<DWORD>(width) * 2 * static_cast<DWORD>(height);
    return static_cast<DWORD>(width) * static_cast<DWORD>(height) * 3 / 2;
}

// The sensor's picture controls as they stand now: each frame shows them.
PictureControls CurrentPictureControls()
{
    DeviceScript& s = Script();
    // All values are copied under one lock, so a frame never mixes settings from before and after
    // a change, and painting runs without holding the script.
    std::lock_guard hold(s.lock);
    PictureControls k;
    k.brightness = s.procAmp[VideoProcAmp_Brightness].value;
    k.contrast = s.procAmp[VideoProcAmp_Contrast].value;
    k.saturation = s.procAmp[VideoProcAmp_Saturation].value;
    k.hue = s.procAmp[VideoProcAmp_Hue].value;
    k.defaultBrightness = s.defaultBrightness;
    k.defaultContrast = s.defaultContrast;
    k.defaultSaturation = s.defaultSaturation;
    k.defaultHue = s.defaultHue;
    return k;
}

// Returns a view into mt's own format block, or null if the block is of another kind, missing or
// too short. The pointer is good only while mt lives and keeps that block.
const WAVEFORMATEX* WaveFormat(const AM_MEDIA_TYPE& mt)
{
    return mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX) && mt.pbFormat != nullptr
               ? reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat)
               : nullptr;
}

}  // namespace

// The one gate for video formats: offered, requested and connected types all pass through it, so
// they share the same limits. A refused request leaves *type untouched, because the checks come
// before the first write.
bool MakeVideoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME frameDuration, CMediaType* type)
{
    if (!IsVideoSubtype(subtype)) return false;
    if (width < kMinVideoSide || width > kMaxVideoSide || height < kMinVideoSide || height > kMaxVideoSide) return false;
    // YUY2 shares colour between two neighbouring pixels and I420 also between two rows, hence the
    // even sides. The width rule holds for RGB24 too, so one width suits every subtype.
    if (width % 2 != 0 || (subtype == MEDIASUBTYPE_I420 && height % 2 != 0)) return false;
    if (frameDuration < kMinFrameDuration || frameDuration > kMaxFrameDuration) return false;

    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = frameDuration;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = BitCount(subtype);
    vih.bmiHeader.biCompression = Compression(subtype);
    vih.bmiHeader.biSizeImage = ImageSize(subtype, width, height);
    // Computed in 64 bits and capped to what a DWORD holds. For 352 x 288 YUY2 at 400000 units per
    // frame: 202752 * 8 * 10000000 / 400000 = 40550400 bits per second.
    vih.dwBitRate = static_cast<DWORD>(
        std::min<LONGLONG>(0xFFFFFFFF, static_cast<LONGLONG>(vih.bmiHeader.biSizeImage) * 8 * UNITS / frameDuration));

    type->InitMediaType();
    type->SetType(&MEDIATYPE_Video);
    type->SetSubtype(&subtype);
    type->SetFormatType(&FORMAT_VideoInfo);
    type->SetTemporalCompression(FALSE);
    type->SetSampleSize(vih.bmiHeader.biSizeImage);
    return type->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih) != FALSE;
}

// Builds 16-bit PCM only. The block size is set before the byte rate that is derived from it:
// 44100 Hz stereo gives 4 bytes per sample frame and 176400 bytes per second.
bool MakeAudioType(DWORD samplesPerSecond, WORD channels, CMediaType* type)
{
    // These limits are repeated as literals in CSimAudioStream::GetStreamCaps; change both
    // together.
    if (channels < 1 || channels > 2 || samplesPerSecond < 8000 || samplesPerSecond > 48000) return false;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = samplesPerSecond;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = static_cast<WORD>(channels * 2);
    wfx.nAvgBytesPerSec = samplesPerSecond * wfx.nBlockAlign;
    type->InitMediaType();
    type->SetType(&MEDIATYPE_Audio);
    type->SetSubtype(&MEDIASUBTYPE_PCM);
    type->SetFormatType(&FORMAT_WaveFormatEx);
    type->SetTemporalCompression(FALSE);
    type->SetSampleSize(wfx.nBlockAlign);
    return type->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx) != FALSE;
}

// CSimCaptureFilter ----------------------------------------------------------

CSimCaptureFilter::CSimCaptureFilter(const char* pName, REFCLSID clsid) : CSource(pName, nullptr, clsid) {}

STDMETHODIMP CSimCaptureFilter::Run(REFERENCE_TIME tStart)
{
    // The base switches to running first, so a streaming thread woken by the next line finds the
    // new state and start time rather than the old ones.
    HRESULT hr = CSource::Run(tStart);
    if (m_stream != nullptr) m_stream->Wake();
    return hr;
}

STDMETHODIMP CSimCaptureFilter::GetState(DWORD dwMSecs, FILTER_STATE* State)
{
    // VFW_S_CANT_CUE is a success code: the state is still reported, but the graph learns that no
    // sample will arrive while paused and does not wait for one.
    HRESULT hr = CSource::GetState(dwMSecs, State);
    // Live: there is nothing to show before the graph runs.
    if (SUCCEEDED(hr) && *State == State_Paused) return VFW_S_CANT_CUE;
    return hr;
}

// CSimCaptureStream ----------------------------------------------------------

CSimCaptureStream::CSimCaptureStream(const char* pObjectName, HRESULT* phr, CSimCaptureFilter* filter, LPCWSTR pName)
    : CLiveSourceStream(pObjectName, phr, filter, pName)
{
}

STDMETHODIMP CSimCaptureStream::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

// Hands out a copy, so callers can read the format block after the lock is gone while another
// thread replaces m_format.
CMediaType CSimCaptureStream::Current()
{
    std::lock_guard hold(m_formatLock);
    return m_format;
}

void CSimCaptureStream::SetCurrent(const CMediaType& format)
{
    std::lock_guard hold(m_formatLock);
    m_format = format;
}

// Changes the proposed format, and on a connected pin reconnects with it. FormatFor turns the
// caller's request into a complete type of ours, and that type, not the caller's, is tested,
// stored and used. If ReconnectPin fails, its error is returned with the new format already
// current.
STDMETHODIMP CSimCaptureStream::SetFormat(AM_MEDIA_TYPE* pmt)
{
    if (pmt == nullptr) return E_POINTER;
    CMediaType wanted;
    bool connected = false;
    {
        // Held from the stopped check through the change, so the filter cannot start streaming in
        // between.
        CAutoLock lock(m_pFilter->pStateLock());
        if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;
        if (HRESULT hr = FormatFor(*pmt, &wanted); FAILED(hr)) return hr;
        connected = IsConnected();
        // QueryAccept refuses with S_FALSE, which SUCCEEDED would let through, so only S_OK counts
        // as acceptance.
        if (connected && GetConnected()->QueryAccept(&wanted) != S_OK) return VFW_E_INVALIDMEDIATYPE;
        SetCurrent(wanted);
    }
    // The graph takes its own lock and then the filters': not under ours.
    return connected ? m_pFilter->ReconnectPin(this, &wanted) : S_OK;
}

// The caller owns the returned type and frees it with DeleteMediaType.
STDMETHODIMP CSimCaptureStream::GetFormat(AM_MEDIA_TYPE** ppmt)
{
    if (ppmt == nullptr) return E_POINTER;
    CMediaType current = Current();
    *ppmt = CreateMediaType(&current);
    return *ppmt != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The pin's category can be read but not changed, so the known property answers access denied and
// any other id answers unsupported.
STDMETHODIMP CSimCaptureStream::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD, LPVOID, DWORD)
{
    if (guidPropSet != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    return dwPropID == AMPROPERTY_PIN_CATEGORY ? E_ACCESSDENIED : E_PROP_ID_UNSUPPORTED;
}

STDMETHODIMP CSimCaptureStream::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD, LPVOID pPropData,
                                    DWORD cbPropData, DWORD* pcbReturned)
{
    if (guidPropSet != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (dwPropID != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (pPropData == nullptr && pcbReturned == nullptr) return E_POINTER;
    // Written before the buffer is looked at: a caller may pass no buffer to ask for the size, and
    // one whose buffer is too small still learns that 16 bytes are needed.
    if (pcbReturned != nullptr) *pcbReturned = sizeof(GUID);
    if (pPropData == nullptr) return S_OK;
    if (cbPropData < sizeof(GUID)) return E_UNEXPECTED;
    std::memcpy(pPropData, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
    return S_OK;
}

STDMETHODIMP CSimCaptureStream::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    if (guidPropSet != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (dwPropID != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (pTypeSupport != nullptr) *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

// Clears the loss report for the new streaming thread, so a later run can report a lost device
// again. Overrides must call it after resetting their own counters.
HRESULT CSimCaptureStream::OnThreadCreate()
{
    m_lostSent = false;
    return S_OK;
}

// Time since the graph's start on the filter's clock, or -1 without a usable clock. Before the
// start time the difference is negative as well, so callers treat every negative value as no time
// yet.
REFERENCE_TIME CSimCaptureStream::StreamTimeNow()
{
    com::ComPtr<IReferenceClock> clock = com::ComPtr<IReferenceClock>::Attach(m_pFilter->GetClock());
    REFERENCE_TIME now = 0;
    if (!clock || FAILED(clock->GetTime(&now))) return -1;
    return now - m_pFilter->StartTime();
}

// True at once while the bridge is attached. Otherwise it reports the loss once and holds the
// streaming thread until the stream is stopping, so false always means stop. A bridge attached
// again during the wait does not end it.
bool CSimCaptureStream::DevicePresent()
{
    if (devices::BridgeAttached()) return true;
    // Only the streaming thread uses this flag, so it needs no lock.
    if (!m_lostSent) {
        m_lostSent = true;
        m_pFilter->NotifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(m_pFilter->GetOwner()), 0);
    }
    // Blocked on the clock for good, not on a private wait: a test moving
    // time while other threads wait on it counts this thread among them.
    std::unique_lock hold(m_lock);
    // The predicate is tested under m_lock, so a stop requested before the wait begins is seen and
    // not slept through.
    win32::CurrentClock().WaitUntil(hold, m_changed, win32::kNever, [this] { return m_stopping; });
    return false;
}

// CSimVideoStream ------------------------------------------------------------

CSimVideoStream::CSimVideoStream(HRESULT* phr, CSimCaptureFilter* filter)
    : CSimCaptureStream("CSimVideoStream", phr, filter, u"Capture")
{
    // The current format must be a valid video type from here on: GetMediaType and FormatFor read
    // its header without a null check. No lock is needed, as no other thread knows the pin yet.
    MakeVideoType(MEDIASUBTYPE_YUY2, 352, 288, kDefaultFrameDuration, &m_format);
}

// Position 0 is the current format, so a connection tries it first. Positions 1 to 3 give each
// table subtype at the current size and rate, which lists the current subtype a second time;
// position 4 ends the list.
HRESULT CSimVideoStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    CMediaType current = Current();
    if (iPosition == 0) return pMediaType->Set(current);
    if (static_cast<size_t>(iPosition) > std::size(kVideoSubtypes)) return VFW_S_NO_MORE_ITEMS;
    const VIDEOINFOHEADER* vih = VideoInfo(current);
    const GUID& subtype = *kVideoSubtypes[iPosition - 1];
    LONG height = vih->bmiHeader.biHeight;
    // I420 needs an even height. A current YUY2 height of 287 is offered as 286 instead of
    // dropping the subtype from the list.
    if (subtype == MEDIASUBTYPE_I420) height -= height % 2;
    return MakeVideoType(subtype, vih->bmiHeader.biWidth, height, vih->AvgTimePerFrame, pMediaType) ? S_OK
                                                                                                     : VFW_S_NO_MORE_ITEMS;
}

// Rebuilds the proposed type through MakeVideoType and compares the result, so a connection meets
// the same limits as SetFormat.
HRESULT CSimVideoStream::CheckMediaType(const CMediaType* pMediaType)
{
    // No lock: downstream filters ask while they hold their own.
    const VIDEOINFOHEADER* vih = VideoInfo(*pMediaType);
    if (*pMediaType->Type() != MEDIATYPE_Video || vih == nullptr) return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER& bih = vih->bmiHeader;
    CMediaType exact;
    if (!MakeVideoType(*pMediaType->Subtype(), bih.biWidth, bih.biHeight, vih->AvgTimePerFrame, &exact))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The data is laid out as the type says: the layout fields must be ours.
    const BITMAPINFOHEADER& ours = VideoInfo(exact)->bmiHeader;
    if (bih.biBitCount != ours.biBitCount || bih.biCompression != ours.biCompression ||
        (bih.biSizeImage != 0 && bih.biSizeImage != ours.biSizeImage))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

// The base stores the type in m_mt, the connected format. The rebuilt type then becomes the
// proposed one, so GetFormat reports what was connected. The header is not tested for null here
// because the connection code runs CheckMediaType first.
HRESULT CSimVideoStream::SetMediaType(const CMediaType* pMediaType)
{
    HRESULT hr = CSimCaptureStream::SetMediaType(pMediaType);
    if (FAILED(hr)) return hr;
    // A connection on another of its types makes that one current.
    const VIDEOINFOHEADER* vih = VideoInfo(*pMediaType);
    CMediaType exact;
    if (MakeVideoType(*pMediaType->Subtype(), vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->AvgTimePerFrame,
                      &exact))
        SetCurrent(exact);
    return S_OK;
}

// Starts from the downstream filter's wishes and only raises count and size to this pin's minimum.
// It reads m_mt, because the allocator serves the connected format and not the proposed one.
HRESULT CSimVideoStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    const VIDEOINFOHEADER* vih = VideoInfo(m_mt);
    if (vih == nullptr) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want = *pRequest;
    want.cBuffers = std::max(want.cBuffers, kVideoBuffers);
    want.cbBuffer = std::max(want.cbBuffer, static_cast<LONG>(vih->bmiHeader.biSizeImage));
    // Allocators refuse an alignment of 0; 1 means no particular alignment.
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still grant other numbers than asked, so the actual ones
    // decide.
    return actual.cbBuffer < static_cast<LONG>(vih->bmiHeader.biSizeImage) || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

// Takes only subtype, size and frame duration from the request; every other field is recomputed,
// so a wrong bit count is corrected here where CheckMediaType would refuse it. A duration of 0
// keeps the current rate: 320 x 240 with 0 on a 25 fps pin becomes 400000.
HRESULT CSimVideoStream::FormatFor(const AM_MEDIA_TYPE& pmt, CMediaType* format)
{
    const VIDEOINFOHEADER* vih = VideoInfo(pmt);
    if (pmt.majortype != MEDIATYPE_Video || vih == nullptr) return VFW_E_INVALIDMEDIATYPE;
    CMediaType current = Current();
    REFERENCE_TIME duration = vih->AvgTimePerFrame != 0 ? vih->AvgTimePerFrame : VideoInfo(current)->AvgTimePerFrame;
    return MakeVideoType(pmt.subtype, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, duration, format)
               ? S_OK
               : VFW_E_INVALIDMEDIATYPE;
}

STDMETHODIMP CSimVideoStream::GetNumberOfCapabilities(int* piCount, int* piSize)
{
    if (piCount == nullptr || piSize == nullptr) return E_POINTER;
    *piCount = static_cast<int>(std::size(kVideoSubtypes));
    *piSize = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
}

// Describes one table subtype at the current size and rate. pSCC must have room for the size that
// GetNumberOfCapabilities gives, and the caller frees *ppmt. An index past the table is S_FALSE,
// not an error.
STDMETHODIMP CSimVideoStream::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC)
{
    if (ppmt == nullptr || pSCC == nullptr) return E_POINTER;
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= std::size(kVideoSubtypes)) return S_FALSE;
    CMediaType type;
    // Position 0 is the current format, so the table starts one later. The test is against S_OK
    // because VFW_S_NO_MORE_ITEMS is a success code too.
    HRESULT hr = GetMediaType(iIndex + 1, &type);
    if (hr != S_OK) return E_FAIL;
    const GUID& subtype = *kVideoSubtypes[iIndex];
    const VIDEOINFOHEADER* vih = VideoInfo(type);
    VIDEO_STREAM_CONFIG_CAPS caps{};
    caps.guid = FORMAT_VideoInfo;
    caps.InputSize = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
    caps.MinCroppingSize = caps.MaxCroppingSize = caps.InputSize;
    caps.CropGranularityX = caps.CropGranularityY = caps.CropAlignX = caps.CropAlignY = 1;
    caps.MinOutputSize = {kMinVideoSide, kMinVideoSide};
    caps.MaxOutputSize = {kMaxVideoSide, kMaxVideoSide};
    // The granularities repeat the even-side rules of MakeVideoType; keep them in step.
    caps.OutputGranularityX = 2;
    caps.OutputGranularityY = subtype == MEDIASUBTYPE_I420 ? 2 : 1;
    caps.MinFrameInterval = kMinFrameDuration;
    caps.MaxFrameInterval = kMaxFrameDuration;
    LONGLONG minImage = ImageSize(subtype, kMinVideoSide, kMinVideoSide);
    LONGLONG maxImage = ImageSize(subtype, kMaxVideoSide, kMaxVideoSide);
    // The lowest rate pairs the smallest image with the longest frame time and the highest rate
    // the reverse. The upper one is capped because the field is a signed 32-bit value.
    caps.MinBitsPerSecond = static_cast<LONG>(minImage * 8 * UNITS / kMaxFrameDuration);
    caps.MaxBitsPerSecond = static_cast<LONG>(std::min<LONGLONG>(0x7FFFFFFF, maxImage * 8 * UNITS / kMinFrameDuration));
    std::memcpy(pSCC, &caps, sizeof caps);
    *ppmt = CreateMediaType(&type);
    return *ppmt != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Each new streaming thread counts frames from 0, which makes its first sample start at stream
// time 0 and carry the discontinuity mark.
HRESULT CSimVideoStream::OnThreadCreate()
{
    m_index = 0;
    return CSimCaptureStream::OnThreadCreate();
}

// Delivers frame m_index no earlier than its start time. Timestamps are the index times the frame
// duration, not the moment of delivery, so they stay evenly spaced.
HRESULT CSimVideoStream::FillBuffer(IMediaSample* pSample)
{
    const VIDEOINFOHEADER* vih = VideoInfo(m_mt);
    if (vih == nullptr) return E_UNEXPECTED;
    const REFERENCE_TIME duration = vih->AvgTimePerFrame;
    REFERENCE_TIME start = m_index * duration;
    // The wait comes first, so the bridge is checked when the frame is due and not a frame early.
    // S_FALSE ends the base's delivery loop.
    if (!WaitForStreamTime(start) || !DevicePresent()) return S_FALSE;
    // A camera does not wait for a slow graph: its driver keeps the newest
    // few frames taken while the graph held the last one, and the older ones
    // are lost, so a recording covers the time it ran however few frames got
    // through. A frame after a loss marks the break.
    bool lost = false;
    if (const REFERENCE_TIME now = StreamTimeNow(); duration > 0 && now >= 0) {
        const LONGLONG newest = now / duration;
        // Example: at 400000 per frame with m_index 3 and now 4100000, newest is 10. Were
        // kDriverFrames 4, the gap of 7 would move m_index to 7, keeping frames 7 to 10. A gap of
        // kDriverFrames - 1 loses nothing.
        if (newest - m_index >= kDriverFrames) {
            m_index = newest - kDriverFrames + 1;
            start = m_index * duration;
            lost = true;
        }
    }
    // Computed only now, since the skip above may have moved start.
    REFERENCE_TIME stop = start + duration;

    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    const LONG size = static_cast<LONG>(vih->bmiHeader.biSizeImage);
    if (pSample->GetSize() < size) return E_UNEXPECTED;
    // Camera and picture controls are read anew for each frame, so a change shows in the next one
    // without restarting the stream.
    PaintFrame(*m_mt.Subtype(), vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, m_index, devices::SelectedCamera(),
               CurrentPictureControls(), data);
    pSample->SetActualDataLength(size);
    pSample->SetTime(&start, &stop);
    // Media time counts frames, so losses can be measured from it: after a skip from 3 to 7, the
    // last sample ended at 3 and this one starts at 7, four frames lost.
    LONGLONG mediaStart = m_index, mediaStop = m_index + 1;
    pSample->SetMediaTime(&mediaStart, &mediaStop);
    pSample->SetSyncPoint(TRUE);
    pSample->SetDiscontinuity(m_index == 0 || lost);
    ++m_index;
    return S_OK;
}

// CSimAudioStream ------------------------------------------------------------

CSimAudioStream::CSimAudioStream(HRESULT* phr, CSimCaptureFilter* filter)
    : CSimCaptureStream("CSimAudioStream", phr, filter, u"Capture")
{
    // As on the video pin, the current format has to be valid before anyone connects or asks for
    // it.
    MakeAudioType(44100, 2, &m_format);
}

STDMETHODIMP CSimAudioStream::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMBufferNegotiation) return GetInterface(static_cast<IAMBufferNegotiation*>(this), ppv);
    return CSimCaptureStream::NonDelegatingQueryInterface(riid, ppv);
}

// Only the current format is offered; another rate or channel count has to be chosen through
// SetFormat first.
HRESULT CSimAudioStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(Current());
}

// Block size and byte rate must equal the values MakeAudioType derives, 4 and 176400 for 44100 Hz
// stereo, because buffer sizes and sample times are worked out from them.
HRESULT CSimAudioStream::CheckMediaType(const CMediaType* pMediaType)
{
    const WAVEFORMATEX* wfx = WaveFormat(*pMediaType);
    if (*pMediaType->Type() != MEDIATYPE_Audio || *pMediaType->Subtype() != MEDIASUBTYPE_PCM || wfx == nullptr ||
        wfx->wFormatTag != WAVE_FORMAT_PCM || wfx->wBitsPerSample != 16)
        return VFW_E_TYPE_NOT_ACCEPTED;
    CMediaType exact;
    if (!MakeAudioType(wfx->nSamplesPerSec, wfx->nChannels, &exact)) return VFW_E_TYPE_NOT_ACCEPTED;
    const WAVEFORMATEX* ours = WaveFormat(exact);
    return wfx->nBlockAlign == ours->nBlockAlign && wfx->nAvgBytesPerSec == ours->nAvgBytesPerSec
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CSimAudioStream::SetMediaType(const CMediaType* pMediaType)
{
    HRESULT hr = CSimCaptureStream::SetMediaType(pMediaType);
    if (FAILED(hr)) return hr;
    const WAVEFORMATEX* wfx = WaveFormat(*pMediaType);
    CMediaType exact;
    if (MakeAudioType(wfx->nSamplesPerSec, wfx->nChannels, &exact)) SetCurrent(exact);
    return S_OK;
}

// Merges three sources: the application's suggestion, the downstream filter's request and this
// pin's defaults. A suggested count, alignment or prefix replaces the request, while for the size
// the larger of the two wins.
HRESULT CSimAudioStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    const WAVEFORMATEX* wfx = WaveFormat(m_mt);
    if (wfx == nullptr) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES suggested;
    {
        // Copied under the lock so that the calls into the allocator below are made without
        // holding it.
        std::lock_guard hold(m_formatLock);
        suggested = m_suggested;
    }
    const LONG block = wfx->nBlockAlign;
    ALLOCATOR_PROPERTIES want = *pRequest;
    // The default is a tenth of a second: 176400 / 10 = 17640 bytes, or 4410 stereo sample frames.
    LONG size = suggested.cbBuffer > 0 ? suggested.cbBuffer : static_cast<LONG>(wfx->nAvgBytesPerSec / 10);
    want.cbBuffer = std::max(want.cbBuffer, size);
    // Rounds down, so 10001 bytes with 4-byte blocks become 10000, but never below one block,
    // which would leave a buffer unable to hold a single sample frame.
    want.cbBuffer = std::max(block, want.cbBuffer - want.cbBuffer % block);  // whole sample frames
    want.cBuffers = suggested.cBuffers > 0 ? suggested.cBuffers : std::max(want.cBuffers, kAudioBuffers);
    want.cbAlign = suggested.cbAlign > 0 ? suggested.cbAlign : std::max<LONG>(want.cbAlign, 1);
    // Unlike the other fields, 0 is a meaningful prefix, so only a negative value means no
    // preference.
    if (suggested.cbPrefix >= 0) want.cbPrefix = suggested.cbPrefix;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < block || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

// Only the rate and channel count are taken over; block size and byte rate are recomputed, so a
// request with wrong ones still succeeds.
HRESULT CSimAudioStream::FormatFor(const AM_MEDIA_TYPE& pmt, CMediaType* format)
{
    const WAVEFORMATEX* wfx = WaveFormat(pmt);
    if (pmt.majortype != MEDIATYPE_Audio || wfx == nullptr || wfx->wFormatTag != WAVE_FORMAT_PCM ||
        wfx->wBitsPerSample != 16)
        return VFW_E_INVALIDMEDIATYPE;
    return MakeAudioType(wfx->nSamplesPerSec, wfx->nChannels, format) ? S_OK : VFW_E_INVALIDMEDIATYPE;
}

STDMETHODIMP CSimAudioStream::GetNumberOfCapabilities(int* piCount, int* piSize)
{
    if (piCount == nullptr || piSize == nullptr) return E_POINTER;
    *piCount = 1;
    *piSize = sizeof(AUDIO_STREAM_CONFIG_CAPS);
    return S_OK;
}

// One capability entry covers the whole range, and the type returned with it is the current
// format. The caller frees *ppmt.
STDMETHODIMP CSimAudioStream::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC)
{
    if (ppmt == nullptr || pSCC == nullptr) return E_POINTER;
    if (iIndex != 0) return S_FALSE;
    AUDIO_STREAM_CONFIG_CAPS caps{};
    caps.guid = MEDIATYPE_Audio;
    caps.MinimumChannels = 1;
    caps.MaximumChannels = 2;
    caps.ChannelsGranularity = 1;
    caps.MinimumBitsPerSample = caps.MaximumBitsPerSample = 16;
    caps.BitsPerSampleGranularity = 16;
    caps.MinimumSampleFrequency = 8000;
    caps.MaximumSampleFrequency = 48000;
    caps.SampleFrequencyGranularity = 1;
    std::memcpy(pSCC, &caps, sizeof caps);
    CMediaType current = Current();
    *ppmt = CreateMediaType(&current);
    return *ppmt != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Has to come before the connection, as DecideBufferSize reads the suggestion while connecting.
// The state lock keeps the connected check and the store together.
STDMETHODIMP CSimAudioStream::SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* pprop)
{
    if (pprop == nullptr) return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock());
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    std::lock_guard hold(m_formatLock);
    m_suggested = *pprop;
    return S_OK;
}

// Reports what the allocator in use was really given, which may differ from the suggestion.
STDMETHODIMP CSimAudioStream::GetAllocatorProperties(ALLOCATOR_PROPERTIES* pprop)
{
    if (pprop == nullptr) return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock());
    IMemAllocator* allocator = PeekAllocator();
    if (allocator == nullptr) return VFW_E_NO_ALLOCATOR;
    return allocator->GetProperties(pprop);
}

HRESULT CSimAudioStream::OnThreadCreate()
{
    m_samples = 0;
    return CSimCaptureStream::OnThreadCreate();
}

// Fills the whole buffer with the next stretch of tone. Unlike video, nothing is skipped when the
// graph is slow: the count goes on from the last buffer, so the sound stays continuous.
HRESULT CSimAudioStream::FillBuffer(IMediaSample* pSample)
{
    const WAVEFORMATEX* wfx = WaveFormat(m_mt);
    if (wfx == nullptr) return E_UNEXPECTED;
    const LONG block = wfx->nBlockAlign;
    const LONG frames = pSample->GetSize() / block;
    const LONGLONG rate = wfx->nSamplesPerSec;
    // Both times come from the running count, so rounding never adds up from buffer to buffer. At
    // 44100 Hz the first 4410 frames run from 0 to 4410 * 10000000 / 44100 = 1000000, which is 0.1
    // seconds.
    REFERENCE_TIME start = m_samples * UNITS / rate;
    REFERENCE_TIME stop = (m_samples + frames) * UNITS / rate;
    // A buffer is full once its last sample was heard.
    if (!WaitForStreamTime(stop) || !DevicePresent()) return S_FALSE;

    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    auto* out = reinterpret_cast<SHORT*>(data);
    // The input mixer's level, as the hardware mixes it.
    const double amplitude = 8000.0 * MixerGain();
    for (LONG i = 0; i < frames; ++i) {
        // Reducing the position to within one second keeps the sine's argument small and exact on
        // long runs. It is seamless only because kToneHz is a whole number of cycles per second; a
        // fractional tone would click at each second.
        double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>((m_samples + i) % rate) / static_cast<double>(rate);
        auto value = static_cast<SHORT>(std::lround(amplitude * std::sin(phase)));
        // Channels are interleaved, and each gets the same value.
        for (WORD c = 0; c < wfx->nChannels; ++c) *out++ = value;
    }
    pSample->SetActualDataLength(frames * block);
    pSample->SetTime(&start, &stop);
    LONGLONG mediaStart = m_samples, mediaStop = m_samples + frames;
    pSample->SetMediaTime(&mediaStart, &mediaStop);
    pSample->SetSyncPoint(TRUE);
    pSample->SetDiscontinuity(m_samples == 0);
    m_samples += frames;
    return S_OK;
}

// The devices ------------------------------------------------------------------

CSimVideoCapture::CSimVideoCapture() : CSimCaptureFilter("CSimVideoCapture", CLSID_SimVideoCapture)
{
    HRESULT hr = S_OK;
    // The pin's constructor registers it with the CSource base, which also deletes it, so m_stream
    // is only a shortcut to it. The analog pin is not a stream: this class owns it and must add it
    // to the pin list itself.
    m_stream = new CSimVideoStream(&hr, this);
    m_analogIn = std::make_unique<CSimAnalogPin>(this, pStateLock(), u"Analog Video In", PINDIR_INPUT,
                                                 MEDIATYPE_AnalogVideo, SIM_MEDIUM_AnalogVideo);
}

CSimVideoCapture::~CSimVideoCapture() = default;

STDMETHODIMP CSimVideoCapture::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMVideoProcAmp) return GetInterface(static_cast<IAMVideoProcAmp*>(this), ppv);
    if (riid == IID_IVendorColorControl) return GetInterface(static_cast<IVendorColorControl*>(this), ppv);
    if (riid == IID_ISimDeviceScript) return GetInterface(static_cast<ISimDeviceScript*>(this), ppv);
    return CSimCaptureFilter::NonDelegatingQueryInterface(riid, ppv);
}

// One more than the base's streams, for the analog input; GetPin must agree with this count.
int CSimVideoCapture::GetPinCount() { return CSimCaptureFilter::GetPinCount() + 1; }

CBasePin* CSimVideoCapture::GetPin(int n)
{
    const int streams = CSimCaptureFilter::GetPinCount();
    // The analog pin follows the streams: with one stream, pin 0 is the capture pin and pin 1 the
    // analog input. Any other index is left to the base.
    if (n == streams) return m_analogIn.get();
    return CSimCaptureFilter::GetPin(n);
}

// Writes *phr only on failure, so the caller sets it to success beforehand. Without the bridge,
// creation fails as it would for absent hardware. The new object holds no reference yet; the class
// factory takes the first.
CUnknown* CSimVideoCapture::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    if (outer != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    if (!devices::BridgeAttached()) {
        *phr = VFW_E_NO_CAPTURE_HARDWARE;
        return nullptr;
    }
    auto* filter = new (std::nothrow) CSimVideoCapture();
    if (filter == nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

CSimAudioCapture::CSimAudioCapture() : CSimCaptureFilter("CSimAudioCapture", CLSID_SimAudioCapture)
{
    HRESULT hr = S_OK;
    // As with the video pin, the CSource base owns the stream. There is no further pin here, so
    // the base's pin count and lookup suffice.
    m_stream = new CSimAudioStream(&hr, this);
}

STDMETHODIMP CSimAudioCapture::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMAudioInputMixer) return GetInterface(static_cast<IAMAudioInputMixer*>(this), ppv);
    if (riid == IID_ISimDeviceScript) return GetInterface(static_cast<ISimDeviceScript*>(this), ppv);
    return CSimCaptureFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Keeps the same contract as CSimVideoCapture::CreateInstance: no aggregation, no filter without
// the bridge, and *phr written only on failure.
CUnknown* CSimAudioCapture::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    if (outer != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    if (!devices::BridgeAttached()) {
        *phr = VFW_E_NO_CAPTURE_HARDWARE;
        return nullptr;
    }
    auto* filter = new (std::nothrow) CSimAudioCapture();
    if (filter == nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

}  // namespace dshow::sim
