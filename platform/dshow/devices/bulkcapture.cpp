/*
 * Implements a capture filter with one raw 8-bit video pin, fed by the shared simulated bulk pipe,
 * and a property set that reaches the simulated flash camera's registers. Active opens the pipe
 * before streaming starts and Inactive closes it afterwards. In between, FillBuffer sleeps until a
 * transfer is due; the pipe's wake callback and a trigger from SetMode both rouse it through
 * BridgeChanged. Register access takes two steps that share state in the filter: a range is
 * selected first, then data is read or written there.
 */
#include "bulkcapture.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "devices/bridge_lines.h"
#include "devices/bulk_pipe.h"
#include "devices/flash_camera.h"
#include "dshow/simbulkdevice.h"
#include "win32/clock.h"

namespace dshow::sim {

namespace {

// The raw pin's range: 32 x 16 to 64 x 64 in steps of 32 x 16, 100 samples
// a second.
constexpr LONG kRawMinWidth = 32;
constexpr LONG kRawMaxWidth = 64;
constexpr LONG kRawMinHeight = 16;
constexpr LONG kRawMaxHeight = 64;
// In units of 100 ns, so 10 ms a sample. The factor 100 in the bit rates below is the same rate
// written out and must change along with it.
constexpr REFERENCE_TIME kRawSampleDuration = 100000;
constexpr LONG kRawBuffers = 4;
constexpr long kRawCaps = VideoControlFlag_Trigger;
constexpr DWORD kKsPropertyTypeGet = 0x00000001;
// Bounds the selected count and sizes the byte buffers in Set and Get. Those copy this many bytes
// to or from `Value`, so it must not grow past what the record holds there.
constexpr ULONG kMaxRegisterBytes = 4;

}  // namespace

// Builds the whole type from the size alone, so that types of equal size come out alike. A bad
// size returns false before `type` is touched. Widths 32 and 64 and heights 16, 32, 48 and 64
// pass; a negative, top-down height fails the minimum.
bool MakeRawType(LONG width, LONG height, CMediaType* type)
{
    if (width < kRawMinWidth || width > kRawMaxWidth || width % kRawMinWidth != 0) return false;
    if (height < kRawMinHeight || height > kRawMaxHeight || height % kRawMinHeight != 0) return false;
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = kRawSampleDuration;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 8;
    vih.bmiHeader.biCompression = MEDIASUBTYPE_RAW8.Data1;
    vih.bmiHeader.biSizeImage = static_cast<DWORD>(width * height);
    // For 64 x 64 this is 4096 x 8 x 100 = 3276800 bits a second.
    vih.dwBitRate = vih.bmiHeader.biSizeImage * 8 * 100;
    type->InitMediaType();
    type->SetType(&MEDIATYPE_Video);
    type->SetSubtype(&MEDIASUBTYPE_RAW8);
    type->SetFormatType(&FORMAT_VideoInfo);
    type->SetTemporalCompression(TRUE);
    type->SetSampleSize(vih.bmiHeader.biSizeImage);
    // SetFormat copies the block, so the local `vih` may go out of scope; it fails only when it
    // cannot allocate the copy.
    return type->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih) != FALSE;
}

// CSimBulkStream -------------------------------------------------------------

CSimBulkStream::CSimBulkStream(HRESULT* phr, CSimCaptureFilter* filter)
    : CSimCaptureStream("CSimBulkStream", phr, filter, u"Raw")
{
    MakeRawType(32, 32, &m_format);
}

// The pin offers a single type, its current format, so choosing another format changes what the
// next connection is offered.
HRESULT CSimBulkStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(Current());
}

HRESULT CSimBulkStream::CheckMediaType(const CMediaType* pMediaType)
{
    const VIDEOINFOHEADER* vih = VideoInfo(*pMediaType);
    if (*pMediaType->Type() != MEDIATYPE_Video || *pMediaType->Subtype() != MEDIASUBTYPE_RAW8 || vih == nullptr)
        return VFW_E_TYPE_NOT_ACCEPTED;
    CMediaType exact;
    // Builds the type this size should have: that checks the size's range and steps, and gives the
    // image size to compare with.
    if (!MakeRawType(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, &exact)) return VFW_E_TYPE_NOT_ACCEPTED;
    // An image size of 0 counts as not filled in. Otherwise it must be exact: 64 x 32 passes with
    // 0 or 2048 and nothing else.
    if (vih->bmiHeader.biBitCount != 8 ||
        (vih->bmiHeader.biSizeImage != 0 && vih->bmiHeader.biSizeImage != VideoInfo(exact)->bmiHeader.biSizeImage))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CSimBulkStream::SetMediaType(const CMediaType* pMediaType)
{
    HRESULT hr = CSimCaptureStream::SetMediaType(pMediaType);
    if (FAILED(hr)) return hr;
    const VIDEOINFOHEADER* vih = VideoInfo(*pMediaType);
    CMediaType exact;
    // The current format is rebuilt from the size instead of copied, since an accepted type may
    // have left its image size at 0.
    if (MakeRawType(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, &exact)) SetCurrent(exact);
    return S_OK;
}

// Only the size is taken from the caller's type; `format` gets the pin's own rate, depth and image
// size, whatever `pmt` says about them.
HRESULT CSimBulkStream::FormatFor(const AM_MEDIA_TYPE& pmt, CMediaType* format)
{
    const VIDEOINFOHEADER* vih = VideoInfo(pmt);
    if (pmt.majortype != MEDIATYPE_Video || pmt.subtype != MEDIASUBTYPE_RAW8 || vih == nullptr)
        return VFW_E_INVALIDMEDIATYPE;
    return MakeRawType(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, format) ? S_OK : VFW_E_INVALIDMEDIATYPE;
}

HRESULT CSimBulkStream::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    const VIDEOINFOHEADER* vih = VideoInfo(m_mt);
    if (vih == nullptr) return E_UNEXPECTED;
    const LONG size = static_cast<LONG>(vih->bmiHeader.biSizeImage);
    ALLOCATOR_PROPERTIES want = *pRequest;
    // Raises the request to four buffers of at least one image, but keeps larger wishes from the
    // other side.
    want.cBuffers = std::max(want.cBuffers, kRawBuffers);
    want.cbBuffer = std::max(want.cbBuffer, size);
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still grant less than asked. One buffer is enough to go on, but
    // it has to hold a whole image.
    return actual.cbBuffer < size || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

HRESULT CSimBulkStream::Active()
{
    const VIDEOINFOHEADER* vih = VideoInfo(m_mt);
    devices::BridgeBulkPipe& pipe = devices::SimBulkPipe();
    // The pipe is open and its wake set before the base class goes active, because FillBuffer uses
    // the pipe from its first call. Without a video format the pipe's own transfer size is used.
    pipe.Open(vih != nullptr ? vih->bmiHeader.biSizeImage : devices::BridgeBulkPipe::kTransferBytes);
    // An upload that starts or ends changes when the next transfer is due.
    pipe.SetWake([this] { BridgeChanged(); });
    HRESULT hr = CSimCaptureStream::Active();
    if (FAILED(hr)) {
        // Undoes the two steps above, so a failed start leaves no callback pointing at this pin.
        pipe.SetWake(nullptr);
        pipe.Close();
    }
    return hr;
}

// The wake goes first, so the pipe no longer calls into a pin that is shutting down. The pipe
// itself closes last, because FillBuffer may use it until the base class is inactive.
HRESULT CSimBulkStream::Inactive()
{
    devices::SimBulkPipe().SetWake(nullptr);
    HRESULT hr = CSimCaptureStream::Inactive();
    devices::SimBulkPipe().Close();
    return hr;
}

STDMETHODIMP CSimBulkStream::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                 LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned)
{
    HRESULT hr = CSimCaptureStream::Get(guidPropSet, dwPropID, pInstanceData, cbInstanceData, pPropData, cbPropData,
                                        pcbReturned);
    // The base class checks the request and answers it; only then is its GUID replaced by this
    // pin's own. The copy relies on S_OK meaning that the buffer holds a full GUID. A null buffer
    // is a query for the size alone.
    if (hr == S_OK && pPropData != nullptr) std::memcpy(pPropData, &PINNAME_BRIDGE_RAW, sizeof(GUID));
    return hr;
}

STDMETHODIMP CSimBulkStream::GetNumberOfCapabilities(int* piCount, int* piSize)
{
    if (piCount == nullptr || piSize == nullptr) return E_POINTER;
    *piCount = 1;
    *piSize = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
}

STDMETHODIMP CSimBulkStream::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC)
{
    if (ppmt == nullptr || pSCC == nullptr) return E_POINTER;
    // The one capability has index 0; S_FALSE tells a caller that counts upwards that there are no
    // more.
    if (iIndex != 0) return S_FALSE;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    caps.guid = FORMAT_VideoInfo;
    caps.VideoStandard = 0xFFFF7;
    caps.InputSize = {64, 64};
    caps.MinCroppingSize = caps.MaxCroppingSize = caps.InputSize;
    caps.CropGranularityX = caps.CropGranularityY = caps.CropAlignX = caps.CropAlignY = 1;
    caps.MinOutputSize = {kRawMinWidth, kRawMinHeight};
    caps.MaxOutputSize = {kRawMaxWidth, kRawMaxHeight};
    caps.OutputGranularityX = kRawMinWidth;
    caps.OutputGranularityY = kRawMinHeight;
    caps.MinFrameInterval = caps.MaxFrameInterval = kRawSampleDuration;
    // 32 x 16 gives 409600 bits a second, and 64 x 64 gives the 3276800 that MakeRawType puts in
    // the format.
    caps.MinBitsPerSecond = kRawMinWidth * kRawMinHeight * 8 * 100;
    caps.MaxBitsPerSecond = kRawMaxWidth * kRawMaxHeight * 8 * 100;
    std::memcpy(pSCC, &caps, sizeof caps);
    // The caller gets an allocated copy of the current format and has to free it.
    CMediaType current = Current();
    *ppmt = CreateMediaType(&current);
    return *ppmt != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Flushes before waking, so the streaming thread asks the pipe again only after the flush.
void CSimBulkStream::Trigger()
{
    devices::SimBulkPipe().Flush();
    BridgeChanged();
}

// Runs on whichever thread triggers or wakes the pipe, which must not hold m_lock. Setting the
// flag under the lock keeps a wake from slipping in between FillBuffer's test of it and its sleep;
// notifying after the lock is released lets the woken thread go straight on.
void CSimBulkStream::BridgeChanged()
{
    {
        std::lock_guard hold(m_lock);
        m_triggered = true;
    }
    m_changed.notify_all();
}

HRESULT CSimBulkStream::OnThreadCreate()
{
    // Each new streaming thread numbers its samples from 0, so their times start at 0 as well.
    m_index = 0;
    return CSimCaptureStream::OnThreadCreate();
}

// Blocks until there is a transfer to hand on. S_FALSE ends the stream, either on a stop or
// because the device has gone.
HRESULT CSimBulkStream::FillBuffer(IMediaSample* pSample)
{
    devices::BridgeBulkPipe& pipe = devices::SimBulkPipe();
    // The sample before this one has been handed on.
    pipe.TransferDone();
    devices::BridgeBulkPipe::Transfer transfer;
    for (;;) {
        {
            std::unique_lock hold(m_lock);
            // While the filter is paused the thread waits here, so no samples go out until it
            // runs.
            m_changed.wait(hold, [this] { return m_stopping || m_pFilter->State() == State_Running; });
            if (m_stopping) return S_FALSE;
            // Cleared before the pipe is asked: a trigger that comes during the calls below sets
            // it again, and the timed wait then returns at once. Clearing it later could lose that
            // trigger.
            m_triggered = false;
        }
        if (!DevicePresent()) return S_FALSE;
        // Called without m_lock, which the pipe's wake callback takes in BridgeChanged.
        if (pipe.TakeTransfer(transfer)) break;
        // Nothing due: sleep on the clock until the camera has sent enough,
        // a trigger, or the stop.
        const std::int64_t due = pipe.NextTransferDueMs();
        std::unique_lock hold(m_lock);
        // Leaving the running state ends this wait too, and the loop then goes back to the untimed
        // wait at its top.
        win32::CurrentClock().WaitUntil(hold, m_changed, due,
                                        [this] { return m_stopping || m_triggered || m_pFilter->State() != State_Running; });
    }

    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    // The sample's size is checked before the copy, as the transfer's length comes from the pipe
    // and not from the agreed format.
    if (data == nullptr || pSample->GetSize() < static_cast<LONG>(transfer.bytes.size())) return E_UNEXPECTED;
    std::memcpy(data, transfer.bytes.data(), transfer.bytes.size());
    pSample->SetActualDataLength(static_cast<LONG>(transfer.bytes.size()));
    // Times are counted from the index, not read from a clock: sample 3 runs from 300000 to
    // 400000, that is 30 to 40 ms.
    REFERENCE_TIME start = m_index * kRawSampleDuration, stop = start + kRawSampleDuration;
    pSample->SetTime(&start, &stop);
    LONGLONG mediaStart = m_index, mediaStop = m_index + 1;
    pSample->SetMediaTime(&mediaStart, &mediaStop);
    pSample->SetSyncPoint(TRUE);
    pSample->SetDiscontinuity(transfer.discontinuity ? TRUE : FALSE);
    ++m_index;
    return S_OK;
}

// CSimBulkCapture ------------------------------------------------------------

CSimBulkCapture::CSimBulkCapture() : CSimCaptureFilter("CSimBulkCapture", CLSID_SimBulkCapture)
{
    HRESULT hr = S_OK;
    m_stream = new CSimBulkStream(&hr, this);
}

// The cast holds because the constructor puts a CSimBulkStream into m_stream.
CSimBulkStream* CSimBulkCapture::Stream() const { return static_cast<CSimBulkStream*>(m_stream); }

// Both sides are compared as IPin pointers, since the object's other interfaces may lie at other
// addresses.
bool CSimBulkCapture::IsOurPin(IPin* pin) const { return pin != nullptr && pin == static_cast<IPin*>(Stream()); }

STDMETHODIMP CSimBulkCapture::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMVideoControl) return GetInterface(static_cast<IAMVideoControl*>(this), ppv);
    // The pin answers IKsPropertySet as well, but for its pin name; the filter's own serves the
    // camera's registers.
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CSimCaptureFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSimBulkCapture::GetCaps(IPin* pPin, long* pCapsFlags)
{
    if (pPin == nullptr || pCapsFlags == nullptr) return E_POINTER;
    if (!IsOurPin(pPin)) return E_INVALIDARG;
    *pCapsFlags = kRawCaps;
    return S_OK;
}

STDMETHODIMP CSimBulkCapture::SetMode(IPin* pPin, long Mode)
{
    if (pPin == nullptr) return E_POINTER;
    if (!IsOurPin(pPin)) return E_INVALIDARG;
    {
        std::lock_guard hold(m_modeLock);
        // The trigger is a single event and not a state, so its bit is never stored: setting the
        // trigger flag alone leaves the mode at 0 and fires once.
        m_mode = Mode & ~static_cast<long>(VideoControlFlag_Trigger);
    }
    // Fires after m_modeLock is released, so that lock is not held while the pipe and m_lock are
    // used.
    if ((Mode & VideoControlFlag_Trigger) != 0) Stream()->Trigger();
    return S_OK;
}

STDMETHODIMP CSimBulkCapture::GetMode(IPin* pPin, long* Mode)
{
    if (pPin == nullptr || Mode == nullptr) return E_POINTER;
    if (!IsOurPin(pPin)) return E_INVALIDARG;
    std::lock_guard hold(m_modeLock);
    *Mode = m_mode;
    return S_OK;
}

STDMETHODIMP CSimBulkCapture::GetCurrentActualFrameRate(IPin*, LONGLONG*) { return E_NOTIMPL; }
STDMETHODIMP CSimBulkCapture::GetMaxAvailableFrameRate(IPin*, long, SIZE, LONGLONG*) { return E_NOTIMPL; }
STDMETHODIMP CSimBulkCapture::GetFrameRateList(IPin*, long, SIZE, long*, LONGLONG**) { return E_NOTIMPL; }

STDMETHODIMP CSimBulkCapture::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    if (guidPropSet != PROPSETID_BRIDGE_DEVICE) return E_PROP_SET_UNSUPPORTED;
    DWORD support = 0;
    // Selecting can only be set; there is no reading back which range is selected.
    if (dwPropID == KSPROPERTY_BRIDGE_REGISTERSELECT) support = KSPROPERTY_SUPPORT_SET;
    if (dwPropID == KSPROPERTY_BRIDGE_REGISTERDATA) support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
    if (support == 0) return E_PROP_ID_UNSUPPORTED;
    if (pTypeSupport != nullptr) *pTypeSupport = support;
    return S_OK;
}

STDMETHODIMP CSimBulkCapture::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD, LPVOID pPropData,
                                  DWORD cbPropData)
{
    if (guidPropSet != PROPSETID_BRIDGE_DEVICE) return E_PROP_SET_UNSUPPORTED;
    if (dwPropID != KSPROPERTY_BRIDGE_REGISTERSELECT && dwPropID != KSPROPERTY_BRIDGE_REGISTERDATA)
        return E_PROP_ID_UNSUPPORTED;
    if (pPropData == nullptr) return E_POINTER;
    if (cbPropData < sizeof(KSPROPERTY_BRIDGE_S)) return E_INVALIDARG;
    KSPROPERTY_BRIDGE_S record;
    // Copied out because the caller's buffer need not be aligned for the record.
    std::memcpy(&record, pPropData, sizeof record);
    // Held to the end, so that another thread cannot select a new range halfway through a write.
    std::lock_guard hold(m_registerLock);
    if (dwPropID == KSPROPERTY_BRIDGE_REGISTERSELECT) {
        // The range must have 1 to 4 registers and end by register 255: start 254 with count 2
        // passes, with count 3 it makes 257 and is refused. A refused selection leaves the old one
        // in place.
        if (record.Value[1] == 0 || record.Value[1] > kMaxRegisterBytes || record.Value[0] + record.Value[1] > 256)
            return E_INVALIDARG;
        m_register = record.Value[0];
        m_count = record.Value[1];
        return S_OK;
    }
    // Data before any selection has nowhere to go. A selection stays in force until the next one,
    // so repeated writes reach the same registers.
    if (m_count == 0) return E_UNEXPECTED;
    BYTE bytes[kMaxRegisterBytes];
    std::memcpy(bytes, &record.Value[0], sizeof bytes);
    for (ULONG i = 0; i < m_count; ++i) {
        // Stops at the first register that refuses; those before it keep their new values.
        if (!devices::SimFlashCamera().WriteRegister(static_cast<BYTE>(m_register + i), bytes[i])) return E_FAIL;
    }
    return S_OK;
}

STDMETHODIMP CSimBulkCapture::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                  LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned)
{
    if (guidPropSet != PROPSETID_BRIDGE_DEVICE) return E_PROP_SET_UNSUPPORTED;
    if (dwPropID != KSPROPERTY_BRIDGE_REGISTERDATA) return E_PROP_ID_UNSUPPORTED;
    if (pPropData == nullptr) return E_POINTER;
    // The instance data is what follows the KSPROPERTY header in the record, so it may be no
    // longer than that remainder.
    if (cbPropData < sizeof(KSPROPERTY_BRIDGE_S) || cbInstanceData > sizeof(KSPROPERTY_BRIDGE_S) - sizeof(KSPROPERTY))
        return E_INVALIDARG;
    KSPROPERTY_BRIDGE_S record{};
    if (pInstanceData != nullptr && cbInstanceData != 0)
        std::memcpy(reinterpret_cast<BYTE*>(&record) + sizeof(KSPROPERTY), pInstanceData, cbInstanceData);
    record.Property = {{PROPSETID_BRIDGE_DEVICE, KSPROPERTY_BRIDGE_REGISTERDATA, kKsPropertyTypeGet}};
    // Zeroed so that the bytes beyond the selected count come back as 0; all four are copied into
    // the record over any instance data there.
    BYTE bytes[kMaxRegisterBytes] = {};
    {
        std::lock_guard hold(m_registerLock);
        // As in Set, a range must have been selected first.
        if (m_count == 0) return E_UNEXPECTED;
        for (ULONG i = 0; i < m_count; ++i) {
            if (!devices::SimFlashCamera().ReadRegister(static_cast<BYTE>(m_register + i), bytes[i])) return E_FAIL;
        }
    }
    std::memcpy(&record.Value[0], bytes, sizeof bytes);
    std::memcpy(pPropData, &record, sizeof record);
    if (pcbReturned != nullptr) *pcbReturned = sizeof record;
    return S_OK;
}

CUnknown* CSimBulkCapture::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    // This filter cannot be part of an aggregate, so an outer object is refused.
    if (outer != nullptr) {
        *phr = CLASS_E_NOAGGREGATION;
        return nullptr;
    }
    // With no bridge attached, creation itself fails, as it would for a real device that is not
    // plugged in.
    if (!devices::BridgeAttached()) {
        *phr = VFW_E_NO_CAPTURE_HARDWARE;
        return nullptr;
    }
    // The new filter has a reference count of 0, as usual for CUnknown objects; the class factory
    // takes the first reference. On success `*phr` is left as it was.
    auto* filter = new (std::nothrow) CSimBulkCapture();
    if (filter == nullptr) *phr = E_OUTOFMEMORY;
    return filter;
}

}  // namespace dshow::sim
