#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/errors.h"
#include "dshow/ksproxy.h"
#include "dshow/source.h"
#include "com/ole.h"
#include "dshow/ksdevices.h"
#include "analog.h"
#include "controls.h"
#include "formats.h"
#include "inputpin.h"
#include "host.h"
#include "pinnames.h"
#include "kernel/stream_client.h"
#include "win32/errors.h"

namespace dshow::ks {

namespace {

// The least a capture pin keeps queued: one read being filled while the
// graph holds another.
constexpr LONG kMinimumReads = 2;
// A video pin keeps as many pictures in hand as a camera's own driver does
// (the DirectShow-level camera's eight): a graph or a driver's frame thread
// that falls behind for a moment loses none.
constexpr LONG kVideoReads = 8;

// A property request of IKsPropertySet's form: the property is the set,
// the id and the caller's instance data; the data buffer is apart.
template <typename Send>
HRESULT PassProperty(bool hasSet, ULONG flags, REFGUID set, DWORD id, const void* instance, DWORD instanceSize,
                     void* data, DWORD dataSize, DWORD* returned, Send send)
{
    if (!hasSet) return E_PROP_SET_UNSUPPORTED;
    if (instanceSize > 0 && instance == nullptr) return E_POINTER;
    if (dataSize > 0 && data == nullptr) return E_POINTER;
    std::vector<BYTE> property(sizeof(KSPROPERTY) + instanceSize, 0);
    auto* header = reinterpret_cast<KSPROPERTY*>(property.data());
    header->Set = set;
    header->Id = id;
    header->Flags = flags;
    if (instanceSize > 0) std::memcpy(property.data() + sizeof(KSPROPERTY), instance, instanceSize);
    ULONG bytes = 0;
    NTSTATUS status = send(property.data(), static_cast<ULONG>(property.size()), data, dataSize, &bytes);
    if (returned != nullptr) *returned = bytes;
    if (status == STATUS_NOT_FOUND) return E_PROP_ID_UNSUPPORTED;
    return ResultFromStatus(status);
}

// The driver's data intersection of `range`: the format's size asked
// first and then a buffer of just that size (a driver may refuse any
// other); a driver that does not answer the size gets a large buffer.
NTSTATUS Intersect(kernel::StreamDevice& device, ULONG stream, const KSDATARANGE& range, std::vector<BYTE>* format)
{
    ULONG size = 0;
    const NTSTATUS status = device.DataIntersection(stream, range, nullptr, 0, &size);
    if (status == STATUS_BUFFER_OVERFLOW && size > 0) return device.DataIntersection(stream, range, format, size);
    return device.DataIntersection(stream, range, format);
}

class CKsProxyFilter;

class CKsOutputPin final : public CSourceStream, public IAMStreamConfig, public IKsPropertySet, public IKsPin {
public:
    CKsOutputPin(HRESULT* phr, CKsProxyFilter* filter, ULONG stream, LPCWSTR name);
    ~CKsOutputPin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

    // The filter leaves the stopped state (its lock held): reads are queued
    // and the stream pauses.
    void Prepare();
    // The filter's state reached the stream (its lock held).
    void SetKernelState(KSSTATE state);
    // The filter is about to stop (its lock held): nothing more is queued,
    // the reads the driver holds come back, the thread lets go.
    void Halt();
    // The stream closes.
    void CloseKernel();
    // The driver's stream behind the pin.
    // The device was pulled out: the thread stops waiting for reads.
    void DeviceGone();

    ULONG Stream() const { return m_stream; }

    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override;
    STDMETHODIMP GetNumberOfCapabilities(int* piCount, int* piSize) override;
    STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

    // The stream's mediums; a stream without any has the standard medium.
    STDMETHODIMP KsQueryMediums(KSMULTIPLE_ITEM** MediumList) override;

protected:
    HRESULT FillBuffer(IMediaSample* pSample) override;

private:
    CKsProxyFilter* Owner() const;
    // The type and format the driver makes of `wanted` through its data
    // intersection; VFW_E_TYPE_NOT_ACCEPTED when no range gives it as asked.
    HRESULT Negotiate(const AM_MEDIA_TYPE& wanted, CMediaType* result, std::vector<BYTE>* format);
    // On the completing thread: true queues another read in its place.
    bool OnRead(std::shared_ptr<kernel::StreamRead> read);
    CMediaType Current();

    const ULONG m_stream;
    const GUID m_category;
    std::unique_ptr<kernel::StreamPin> m_kernel;  // while connected; changed under the filter's lock

    std::mutex m_formatLock;
    CMediaType m_format;  // guarded by m_formatLock: the current format

    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<std::shared_ptr<kernel::StreamRead>> m_done;  // guarded by m_queueLock
    LONG m_reads = kMinimumReads;  // guarded by m_queueLock: reads kept queued, and completed reads kept
    ULONG m_extent = 0;            // guarded by m_queueLock: the bytes of one read
    bool m_streaming = false;      // guarded by m_queueLock: reads are wanted
    bool m_stopping = false;       // guarded by m_queueLock: the thread must let go
    bool m_gone = false;           // guarded by m_queueLock: the device went
    bool m_gap = false;            // guarded by m_queueLock: reads were lost before the next
    bool m_failed = false;         // guarded by m_queueLock: the driver failed too many reads in a row
    LONG m_failedInARow = 0;       // guarded by m_queueLock
};

class CKsProxyFilter final : public CSource, public IPersistPropertyBag, public IKsPropertySet, public IAMVideoProcAmp {
public:
    CKsProxyFilter(IUnknown* outer, HRESULT* phr);
    // The pins of the device's filter of `role` (the capture filter: the
    // device's streams; the crossbar or tuner: their analog pins); once.
    HRESULT Attach(std::shared_ptr<kernel::StreamDevice> device, DeviceRole role = DeviceRole::Capture);
    // The streams close while the device is still held (the pins themselves
    // go later, with the base class).
    ~CKsProxyFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // VFW_S_CANT_CUE while paused: a live source.
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    // The output pins, then the input pins (the crossbar's and tuner's
    // analog pins, in their order).
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // IPersistPropertyBag: the registered device the bag's "DevicePath"
    // names, loaded in this process when it is not yet.
    STDMETHODIMP GetClassID(CLSID* pClsID) override { return CSource::GetClassID(pClsID); }
    STDMETHODIMP InitNew() override { return S_OK; }
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag*, BOOL, BOOL) override { return E_NOTIMPL; }

    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

    STDMETHODIMP GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                          LONG* pCapsFlags) override;
    STDMETHODIMP Set(LONG Property, LONG lValue, LONG Flags) override;
    STDMETHODIMP Get(LONG Property, LONG* lValue, LONG* Flags) override;

    kernel::StreamDevice& Device() { return *m_device; }
    kernel::MasterClock& Master() { return m_master; }
    // EC_DEVICE_LOST, once.
    void ReportLoss();

private:
    NTSTATUS ProcAmp(ULONG flags, LONG property, KSPROPERTY_VIDEOPROCAMP_S* record);
    static HRESULT ProcAmpResult(NTSTATUS status);
    std::vector<CKsOutputPin*> Pins();

    std::shared_ptr<kernel::StreamDevice> m_device;
    DeviceRole m_role = DeviceRole::Capture;
    std::unique_ptr<DeviceControls> m_controls;  // made with the capture filter's device
    std::unique_ptr<CrossbarControl> m_crossbar;  // the crossbar's
    std::unique_ptr<TunerControl> m_tuner;        // the tuner's
    std::vector<std::unique_ptr<CKsInputPin>> m_inputs;  // the streams that flow in
    std::vector<std::unique_ptr<CKsAnalogPin>> m_analog;  // the crossbar's or tuner's pins
    LoadedDevice* m_loaded = nullptr;  // the device held through m_device, when loaded from a bag
    int m_listener = 0;                // hears m_loaded pulled out
    kernel::MasterClock m_master;
    std::mutex m_lossLock;
    bool m_lossReported = false;  // guarded by m_lossLock
};

// ---- pin ----

CKsOutputPin::CKsOutputPin(HRESULT* phr, CKsProxyFilter* filter, ULONG stream, LPCWSTR name)
    : CSourceStream("KsProxy output", phr, filter, name),
      m_stream(stream),
      m_category(filter->Device().Info(stream).Category != nullptr ? *filter->Device().Info(stream).Category
                                                                   : GUID_NULL)
{
    // The first range's own format, as the driver makes it, is current
    // until one is set.
    for (const KSDATARANGE* range : filter->Device().Ranges(stream)) {
        CMediaType type;
        std::vector<BYTE> format;
        if (TypeFromRange(*range, &type) && Negotiate(type, &m_format, &format) == S_OK) break;
    }
}

CKsOutputPin::~CKsOutputPin() { CloseKernel(); }

void CKsOutputPin::CloseKernel()
{
    if (m_kernel != nullptr) m_kernel->StopReading();
    m_kernel.reset();
}

CKsProxyFilter* CKsOutputPin::Owner() const { return static_cast<CKsProxyFilter*>(m_pFilter); }

STDMETHODIMP CKsOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == IID_IKsPin) return GetInterface(static_cast<IKsPin*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CKsOutputPin::KsQueryMediums(KSMULTIPLE_ITEM** MediumList)
{
    return StreamMediums(Owner()->Device(), m_stream, MediumList);
}

CMediaType CKsOutputPin::Current()
{
    std::lock_guard hold(m_formatLock);
    return m_format;
}

HRESULT CKsOutputPin::Negotiate(const AM_MEDIA_TYPE& wanted, CMediaType* result, std::vector<BYTE>* format)
{
    for (const KSDATARANGE* range : Owner()->Device().Ranges(m_stream)) {
        if (!TypeInRange(wanted, *range)) continue;
        std::vector<BYTE> proposal = RangeProposing(wanted, *range);
        std::vector<BYTE> made;
        if (!NT_SUCCESS(Intersect(Owner()->Device(), m_stream, *reinterpret_cast<const KSDATARANGE*>(proposal.data()), &made)))
            continue;
        CMediaType type;
        if (!TypeFromFormat(made, &type) || !SameEssentials(wanted, type)) continue;
        *result = type;
        *format = std::move(made);
        return S_OK;
    }
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CKsOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (pMediaType == nullptr) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition == 0) {
        *pMediaType = Current();
        return pMediaType->majortype == GUID_NULL ? VFW_S_NO_MORE_ITEMS : S_OK;
    }
    std::vector<const KSDATARANGE*> ranges = Owner()->Device().Ranges(m_stream);
    if (static_cast<size_t>(iPosition) > ranges.size()) return VFW_S_NO_MORE_ITEMS;
    CMediaType type;
    std::vector<BYTE> format;
    if (!TypeFromRange(*ranges[static_cast<size_t>(iPosition) - 1], &type)) return E_UNEXPECTED;
    // The range's default as the driver makes it, else the range as it is.
    if (Negotiate(type, pMediaType, &format) != S_OK) *pMediaType = type;
    return S_OK;
}

HRESULT CKsOutputPin::CheckMediaType(const CMediaType* pMediaType)
{
    if (pMediaType == nullptr) return E_POINTER;
    CMediaType made;
    std::vector<BYTE> format;
    return Negotiate(*pMediaType, &made, &format);
}

HRESULT CKsOutputPin::CompleteConnect(IPin* pReceivePin)
{
    CMediaType made;
    std::vector<BYTE> format;
    if (HRESULT hr = Negotiate(m_mt, &made, &format); FAILED(hr)) return hr;
    NTSTATUS status = STATUS_SUCCESS;
    std::unique_ptr<kernel::StreamPin> pin = Owner()->Device().Open(m_stream, format, &status);
    if (pin == nullptr) return FAILED(ResultFromStatus(status)) ? ResultFromStatus(status) : E_FAIL;
    if (NTSTATUS s = pin->IndicateMasterClock(&Owner()->Master()); !NT_SUCCESS(s) && s != STATUS_NOT_IMPLEMENTED)
        return ResultFromStatus(s);
    // The type the stream runs with is the driver's.
    m_mt = made;
    ULONG extent = static_cast<ULONG>(std::max<LONG>(static_cast<LONG>(made.lSampleSize), 1));
    // An audio type's sample size is one block: a read is the frame the
    // stream's allocator framing asks for.
    KSALLOCATOR_FRAMING framing{};
    if (made.formattype == FORMAT_WaveFormatEx &&
        NT_SUCCESS(pin->Get(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing)))
        extent = std::max(extent, framing.FrameSize);
    {
        std::lock_guard hold(m_queueLock);
        m_extent = extent;
    }
    m_kernel = std::move(pin);
    HRESULT hr = CSourceStream::CompleteConnect(pReceivePin);
    if (FAILED(hr)) m_kernel.reset();
    return hr;
}

HRESULT CKsOutputPin::BreakConnect()
{
    CloseKernel();
    return CSourceStream::BreakConnect();
}

HRESULT CKsOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest)
{
    ULONG extent;
    {
        std::lock_guard hold(m_queueLock);
        extent = m_extent;
    }
    if (extent == 0) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want = *pRequest;
    want.cBuffers = std::max<LONG>(want.cBuffers, kMinimumReads + 1);
    want.cbBuffer = std::max<LONG>(want.cbBuffer, static_cast<LONG>(extent));
    want.cbAlign = std::max<LONG>(want.cbAlign, 1);
    ALLOCATOR_PROPERTIES actual{};
    if (HRESULT hr = pAlloc->SetProperties(&want, &actual); FAILED(hr)) return hr;
    if (actual.cbBuffer < static_cast<LONG>(extent) || actual.cBuffers < 1) return E_FAIL;
    std::lock_guard hold(m_queueLock);
    // One buffer is the graph's while the driver fills the others.
    m_reads = std::max<LONG>(actual.cBuffers - 1, m_mt.formattype == FORMAT_VideoInfo || m_mt.formattype == FORMAT_VideoInfo2
                                                      ? kVideoReads
                                                      : kMinimumReads);
    return S_OK;
}

void CKsOutputPin::Prepare()
{
    if (m_kernel == nullptr) return;
    ULONG count;
    ULONG extent;
    {
        std::lock_guard hold(m_queueLock);
        m_done.clear();
        m_streaming = true;
        m_stopping = false;
        m_gap = false;
        m_failed = false;
        m_failedInARow = 0;
        count = static_cast<ULONG>(m_reads);
        extent = m_extent;
    }
    // Paused first: a driver may hand reads back empty while stopped.
    m_kernel->SetState(KSSTATE_PAUSE);
    m_kernel->KeepReading(extent, count, [this](std::shared_ptr<kernel::StreamRead> read) { return OnRead(std::move(read)); });
}

void CKsOutputPin::DeviceGone()
{
    {
        std::lock_guard hold(m_queueLock);
        m_gone = true;
        m_streaming = false;
    }
    m_queueChanged.notify_all();
}

void CKsOutputPin::SetKernelState(KSSTATE state)
{
    if (m_kernel != nullptr) m_kernel->SetState(state);
}

void CKsOutputPin::Halt()
{
    {
        std::lock_guard hold(m_queueLock);
        m_streaming = false;
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    if (m_kernel == nullptr) return;
    m_kernel->StopReading();
    m_kernel->SetState(KSSTATE_STOP);
    m_kernel->CancelAll();
}

bool CKsOutputPin::OnRead(std::shared_ptr<kernel::StreamRead> read)
{
    std::unique_lock hold(m_queueLock);
    if (!m_streaming) return false;
    if (read->status == STATUS_DEVICE_NOT_CONNECTED) {
        m_gone = true;
        m_streaming = false;
        hold.unlock();
        m_queueChanged.notify_all();
        return false;
    }
    if (read->status == STATUS_CANCELLED) return false;
    if (!NT_SUCCESS(read->status) || read->header.DataUsed == 0) {
        // A frame the driver could not make: the next is after a break. A
        // driver that fails every read at once would have them replaced
        // forever: after a run of such reads the stream ends with an error.
        m_gap = true;
        if (++m_failedInARow <= 2 * m_reads) return true;
        m_failed = true;
        m_streaming = false;
        hold.unlock();
        m_queueChanged.notify_all();
        return false;
    }
    m_failedInARow = 0;
    m_done.push_back(std::move(read));
    // The newest frames are kept: a graph that falls behind loses the
    // oldest, and the next one it gets marks the break. A bulk pin's chunks
    // are one byte stream, not pictures: one lost spoils all that follows,
    // so a graph that falls behind gets each of them late instead.
    std::shared_ptr<kernel::StreamRead> dropped;
    if (m_category != PIN_CATEGORY_BULK && m_done.size() > static_cast<size_t>(m_reads)) {
        dropped = std::move(m_done.front());
        m_done.pop_front();
        m_gap = true;
    }
    hold.unlock();
    if (dropped != nullptr) m_kernel->Recycle(std::move(dropped));
    m_queueChanged.notify_all();
    return true;
}

HRESULT CKsOutputPin::FillBuffer(IMediaSample* pSample)
{
    std::shared_ptr<kernel::StreamRead> read;
    bool gap;
    {
        std::unique_lock hold(m_queueLock);
        m_queueChanged.wait(hold, [&] { return m_stopping || m_gone || m_failed || !m_done.empty(); });
        if (m_stopping) return S_FALSE;
        if (m_done.empty() && m_failed) return E_FAIL;  // EC_ERRORABORT
        if (m_done.empty()) {
            hold.unlock();
            Owner()->ReportLoss();
            return S_FALSE;
        }
        read = std::move(m_done.front());
        m_done.pop_front();
        gap = std::exchange(m_gap, false);
    }
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    const KSSTREAM_HEADER& header = read->header;
    const LONG used = std::min<LONG>({static_cast<LONG>(header.DataUsed), pSample->GetSize(),
                                      static_cast<LONG>(read->data.size())});
    if (used > 0) std::memcpy(data, read->data.data(), static_cast<size_t>(used));
    pSample->SetActualDataLength(used);
    if (header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) {
        const KSTIME& t = header.PresentationTime;
        REFERENCE_TIME start = t.Denominator != 0 ? t.Time * static_cast<LONGLONG>(t.Numerator) / t.Denominator : t.Time;
        REFERENCE_TIME stop = start + ((header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DURATIONVALID) ? header.Duration : 0);
        pSample->SetTime(&start, &stop);
    } else {
        pSample->SetTime(nullptr, nullptr);
    }
    if (const KS_FRAME_INFO* frame = read->Extension<KS_FRAME_INFO>()) {
        LONGLONG first = frame->PictureNumber;
        LONGLONG next = first + 1;
        pSample->SetMediaTime(&first, &next);
    }
    pSample->SetDiscontinuity(gap || (header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0);
    const bool temporal = CurrentMediaType().bTemporalCompression;
    pSample->SetSyncPoint(!temporal || (header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT) != 0);
    m_kernel->Recycle(std::move(read));
    return S_OK;
}

STDMETHODIMP CKsOutputPin::SetFormat(AM_MEDIA_TYPE* pmt)
{
    if (pmt == nullptr) return E_POINTER;
    CMediaType made;
    bool connected = false;
    {
        CAutoLock lock(m_pFilter->pStateLock());
        if (!m_pFilter->IsStopped()) return VFW_E_NOT_STOPPED;
        std::vector<BYTE> format;
        if (Negotiate(*pmt, &made, &format) != S_OK) return VFW_E_INVALIDMEDIATYPE;
        connected = IsConnected();
        if (connected && GetConnected()->QueryAccept(&made) != S_OK) return VFW_E_INVALIDMEDIATYPE;
        std::lock_guard hold(m_formatLock);
        m_format = made;
    }
    // The graph takes its own lock and then the filters': not under ours.
    return connected ? m_pFilter->ReconnectPin(this, &made) : S_OK;
}

STDMETHODIMP CKsOutputPin::GetFormat(AM_MEDIA_TYPE** ppmt)
{
    if (ppmt == nullptr) return E_POINTER;
    CMediaType current = IsConnected() ? CurrentMediaType() : Current();
    if (current.majortype == GUID_NULL) return VFW_E_NO_ACCEPTABLE_TYPES;
    *ppmt = CreateMediaType(&current);
    return *ppmt != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CKsOutputPin::GetNumberOfCapabilities(int* piCount, int* piSize)
{
    if (piCount == nullptr || piSize == nullptr) return E_POINTER;
    std::vector<const KSDATARANGE*> ranges = Owner()->Device().Ranges(m_stream);
    *piCount = static_cast<int>(ranges.size());
    *piSize = 0;
    for (const KSDATARANGE* range : ranges)
        *piSize = std::max(*piSize, static_cast<int>(CapsFromRange(*range).size()));
    return S_OK;
}

STDMETHODIMP CKsOutputPin::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC)
{
    if (ppmt == nullptr || pSCC == nullptr) return E_POINTER;
    std::vector<const KSDATARANGE*> ranges = Owner()->Device().Ranges(m_stream);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= ranges.size()) return S_FALSE;
    CMediaType type;
    if (GetMediaType(iIndex + 1, &type) != S_OK) return E_FAIL;
    std::vector<BYTE> caps = CapsFromRange(*ranges[static_cast<size_t>(iIndex)]);
    if (!caps.empty()) std::memcpy(pSCC, caps.data(), caps.size());
    *ppmt = CreateMediaType(&type);
    return *ppmt != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CKsOutputPin::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                               LPVOID pPropData, DWORD cbPropData)
{
    if (guidPropSet == AMPROPSETID_Pin) return E_PROP_ID_UNSUPPORTED;  // the category is read only
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_kernel == nullptr) return VFW_E_NOT_CONNECTED;
    return PassProperty(true, KSPROPERTY_TYPE_SET, guidPropSet, dwPropID, pInstanceData, cbInstanceData, pPropData,
                        cbPropData, nullptr, [&](void* p, ULONG ps, void* d, ULONG ds, ULONG* r) {
                            return m_kernel->Property(p, ps, d, ds, r);
                        });
}

STDMETHODIMP CKsOutputPin::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                               LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned)
{
    if (guidPropSet == AMPROPSETID_Pin) {
        if (dwPropID != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (pPropData == nullptr && pcbReturned == nullptr) return E_POINTER;
        if (pcbReturned != nullptr) *pcbReturned = sizeof(GUID);
        if (pPropData == nullptr) return S_OK;
        if (cbPropData < sizeof(GUID)) return E_UNEXPECTED;
        std::memcpy(pPropData, &m_category, sizeof(GUID));
        return S_OK;
    }
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_kernel == nullptr) return VFW_E_NOT_CONNECTED;
    return PassProperty(true, KSPROPERTY_TYPE_GET, guidPropSet, dwPropID, pInstanceData, cbInstanceData, pPropData,
                        cbPropData, pcbReturned, [&](void* p, ULONG ps, void* d, ULONG ds, ULONG* r) {
                            return m_kernel->Property(p, ps, d, ds, r);
                        });
}

STDMETHODIMP CKsOutputPin::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    if (guidPropSet == AMPROPSETID_Pin) {
        if (dwPropID != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (pTypeSupport != nullptr) *pTypeSupport = KSPROPERTY_SUPPORT_GET;
        return S_OK;
    }
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_kernel == nullptr) return VFW_E_NOT_CONNECTED;
    ULONG access = 0;
    HRESULT hr = PassProperty(true, KSPROPERTY_TYPE_BASICSUPPORT, guidPropSet, dwPropID, nullptr, 0, &access,
                              sizeof access, nullptr, [&](void* p, ULONG ps, void* d, ULONG ds, ULONG* r) {
                                  return m_kernel->Property(p, ps, d, ds, r);
                              });
    if (FAILED(hr)) return hr;
    if (pTypeSupport != nullptr) *pTypeSupport = access & (KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET);
    return S_OK;
}

// ---- filter ----

CKsProxyFilter::CKsProxyFilter(IUnknown* outer, HRESULT* phr) : CSource("KsProxy", outer, CLSID_KsProxy, phr) {}

HRESULT CKsProxyFilter::Attach(std::shared_ptr<kernel::StreamDevice> device, DeviceRole role)
{
    if (device == nullptr) return E_INVALIDARG;
    CAutoLock lock(&m_cStateLock);
    if (m_device != nullptr) return E_UNEXPECTED;
    m_device = std::move(device);
    m_role = role;
    if (role == DeviceRole::Crossbar) m_crossbar = std::make_unique<CrossbarControl>(GetOwner(), *m_device);
    if (role == DeviceRole::Tuner) m_tuner = std::make_unique<TunerControl>(GetOwner(), *m_device);
    if (role != DeviceRole::Capture) return MakeAnalogPins(role, *m_device, this, &m_cStateLock, &m_analog);
    m_controls = std::make_unique<DeviceControls>(GetOwner(), *m_device, [this](IPin* pin, ULONG* stream) {
        for (CKsOutputPin* p : Pins())
            if (static_cast<IPin*>(p) == pin) return *stream = p->Stream(), true;
        return false;
    });
    HRESULT hr = S_OK;
    for (ULONG stream = 0; stream < m_device->StreamCount(); ++stream) {
        const HW_STREAM_INFORMATION& info = m_device->Info(stream);
        std::u16string name = PinName(info, stream);
        if (info.DataFlow == KSPIN_DATAFLOW_IN) {
            m_inputs.push_back(std::make_unique<CKsInputPin>(this, &m_cStateLock, *m_device, stream,
                                                             reinterpret_cast<LPCWSTR>(name.c_str()), &hr));
            if (FAILED(hr)) return hr;
            continue;
        }
        new CKsOutputPin(&hr, this, stream, reinterpret_cast<LPCWSTR>(name.c_str()));  // adds itself
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

STDMETHODIMP CKsProxyFilter::Load(IPropertyBag* bag, IErrorLog*)
{
    if (bag == nullptr) return E_POINTER;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    HRESULT hr = bag->Read(u"DevicePath", &text, nullptr);
    if (FAILED(hr)) return hr;
    std::string instance;
    GUID category{};
    const bool parsed = text.vt == VT_BSTR && text.bstrVal != nullptr &&
                        ParseDevicePath(std::u16string_view(text.bstrVal, SysStringLen(text.bstrVal)), &instance, &category);
    VariantClear(&text);
    if (!parsed) return E_INVALIDARG;
    std::shared_ptr<LoadedDevice> loaded = AcquireDevice(instance, &hr);
    if (loaded == nullptr) return hr;
    // The path's category says which of the device's filters this is; a
    // crossbar or tuner only where the driver registered one.
    const DeviceRole role = RoleOfCategory(category);
    if (role != DeviceRole::Capture && !DriverRegistered(loaded->PhysicalDevice(), role)) return VFW_E_NO_CAPTURE_HARDWARE;
    // The filter holds the device's stream-class side, and with it the
    // whole loaded device.
    kernel::StreamDevice* stream = &loaded->Stream();
    LoadedDevice* device = loaded.get();
    hr = Attach(std::shared_ptr<kernel::StreamDevice>(std::move(loaded), stream), role);
    if (FAILED(hr)) return hr;
    // A device pulled out while the pins wait for reads the driver may
    // never complete: they stop waiting and the stream ends as lost.
    m_loaded = device;
    m_listener = device->Listen([this] {
        for (CKsOutputPin* pin : Pins()) pin->DeviceGone();
    });
    return S_OK;
}

CKsProxyFilter::~CKsProxyFilter()
{
    if (m_loaded != nullptr) m_loaded->StopListening(m_listener);
    for (CKsOutputPin* pin : Pins()) pin->CloseKernel();
    // The pins go with the base class, after the device they read: they
    // hold no part of it once closed.
}

STDMETHODIMP CKsProxyFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == IID_IPersistPropertyBag) return GetInterface(static_cast<IPersistPropertyBag*>(this), ppv);
    if (riid == IID_IAMCrossbar && m_crossbar != nullptr) return GetInterface(static_cast<IAMCrossbar*>(m_crossbar.get()), ppv);
    if ((riid == IID_IAMTVTuner || riid == IID_IAMTuner) && m_tuner != nullptr)
        return GetInterface(static_cast<IAMTVTuner*>(m_tuner.get()), ppv);
    if (riid == IID_IAMVideoProcAmp && m_role == DeviceRole::Capture &&
        DeviceHasSet(m_device.get(), PROPSETID_VIDCAP_VIDEOPROCAMP))
        return GetInterface(static_cast<IAMVideoProcAmp*>(this), ppv);
    if (m_controls != nullptr && m_controls->Query(riid, ppv) == S_OK) return S_OK;
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

std::vector<CKsOutputPin*> CKsProxyFilter::Pins()
{
    std::vector<CKsOutputPin*> pins;
    for (CSourceStream* stream : m_paStreams) pins.push_back(static_cast<CKsOutputPin*>(stream));
    return pins;
}

STDMETHODIMP CKsProxyFilter::Stop()
{
    CAutoLock lock(&m_cStateLock);
    if (!IsStopped())
        for (CKsOutputPin* pin : Pins()) pin->Halt();
    m_master.Pause();
    return CSource::Stop();
}

STDMETHODIMP CKsProxyFilter::Pause()
{
    CAutoLock lock(&m_cStateLock);
    if (IsStopped()) {
        m_master.Pause();
        m_master.Set(0);
        for (CKsOutputPin* pin : Pins()) pin->Prepare();
    } else if (State() == State_Running) {
        for (CKsOutputPin* pin : Pins()) pin->SetKernelState(KSSTATE_PAUSE);
        m_master.Pause();
    }
    return CSource::Pause();
}

STDMETHODIMP CKsProxyFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_cStateLock);
    if (IsStopped())
        if (HRESULT hr = Pause(); FAILED(hr)) return hr;
    if (State() != State_Running) {
        m_master.Run();
        for (CKsOutputPin* pin : Pins()) pin->SetKernelState(KSSTATE_RUN);
    }
    return CSource::Run(tStart);
}

int CKsProxyFilter::GetPinCount()
{
    CAutoLock lock(&m_cStateLock);
    return CSource::GetPinCount() + static_cast<int>(m_inputs.size() + m_analog.size());
}

CBasePin* CKsProxyFilter::GetPin(int n)
{
    CAutoLock lock(&m_cStateLock);
    const int outputs = CSource::GetPinCount();
    if (n < outputs) return CSource::GetPin(n);
    if (n < 0) return nullptr;
    const size_t input = static_cast<size_t>(n - outputs);
    if (input < m_inputs.size()) return m_inputs[input].get();
    const size_t analog = input - m_inputs.size();
    return analog < m_analog.size() ? m_analog[analog].get() : nullptr;
}

STDMETHODIMP CKsProxyFilter::GetState(DWORD dwMSecs, FILTER_STATE* State)
{
    HRESULT hr = CSource::GetState(dwMSecs, State);
    return hr == S_OK && *State == State_Paused ? VFW_S_CANT_CUE : hr;
}

void CKsProxyFilter::ReportLoss()
{
    {
        std::lock_guard hold(m_lossLock);
        if (std::exchange(m_lossReported, true)) return;
    }
    NotifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)), 0);
}

STDMETHODIMP CKsProxyFilter::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                 LPVOID pPropData, DWORD cbPropData)
{
    return PassProperty(DeviceHasSet(m_device.get(), guidPropSet), KSPROPERTY_TYPE_SET, guidPropSet, dwPropID, pInstanceData,
                        cbInstanceData, pPropData, cbPropData, nullptr,
                        [&](void* p, ULONG ps, void* d, ULONG ds, ULONG* r) { return m_device->Property(p, ps, d, ds, r); });
}

STDMETHODIMP CKsProxyFilter::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                 LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned)
{
    return PassProperty(DeviceHasSet(m_device.get(), guidPropSet), KSPROPERTY_TYPE_GET, guidPropSet, dwPropID, pInstanceData,
                        cbInstanceData, pPropData, cbPropData, pcbReturned,
                        [&](void* p, ULONG ps, void* d, ULONG ds, ULONG* r) { return m_device->Property(p, ps, d, ds, r); });
}

STDMETHODIMP CKsProxyFilter::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    ULONG access = 0;
    HRESULT hr = PassProperty(DeviceHasSet(m_device.get(), guidPropSet), KSPROPERTY_TYPE_BASICSUPPORT, guidPropSet, dwPropID,
                              nullptr, 0, &access, sizeof access, nullptr,
                              [&](void* p, ULONG ps, void* d, ULONG ds, ULONG* r) { return m_device->Property(p, ps, d, ds, r); });
    if (FAILED(hr)) return hr;
    if (pTypeSupport != nullptr) *pTypeSupport = access & (KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET);
    return S_OK;
}

STDMETHODIMP CKsProxyFilter::GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                                      LONG* pCapsFlags)
{
    if (pMin == nullptr || pMax == nullptr || pSteppingDelta == nullptr || pDefault == nullptr || pCapsFlags == nullptr)
        return E_POINTER;
    if (!DeviceHasSet(m_device.get(), PROPSETID_VIDCAP_VIDEOPROCAMP)) return E_PROP_SET_UNSUPPORTED;
    HRESULT hr = ControlRange(*m_device, PROPSETID_VIDCAP_VIDEOPROCAMP, Property, pMin, pMax, pSteppingDelta, pDefault);
    if (FAILED(hr)) return hr;
    // What the control can do comes with its value.
    KSPROPERTY_VIDEOPROCAMP_S record{};
    *pCapsFlags = NT_SUCCESS(ProcAmp(KSPROPERTY_TYPE_GET, Property, &record)) ? static_cast<LONG>(record.Capabilities)
                                                                              : VideoProcAmp_Flags_Manual;
    return S_OK;
}

NTSTATUS CKsProxyFilter::ProcAmp(ULONG flags, LONG property, KSPROPERTY_VIDEOPROCAMP_S* record)
{
    if (!DeviceHasSet(m_device.get(), PROPSETID_VIDCAP_VIDEOPROCAMP)) return STATUS_NOT_FOUND;
    // The record is both the property and its data.
    record->Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    record->Property.Id = static_cast<ULONG>(property);
    record->Property.Flags = flags;
    ULONG bytes = 0;
    return m_device->Property(record, sizeof *record, record, sizeof *record, &bytes);
}

HRESULT CKsProxyFilter::ProcAmpResult(NTSTATUS status)
{
    return status == STATUS_NOT_FOUND ? E_PROP_ID_UNSUPPORTED : ResultFromStatus(status);
}

STDMETHODIMP CKsProxyFilter::Set(LONG Property, LONG lValue, LONG Flags)
{
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Value = lValue;
    record.Flags = static_cast<ULONG>(Flags);
    return ProcAmpResult(ProcAmp(KSPROPERTY_TYPE_SET, Property, &record));
}

STDMETHODIMP CKsProxyFilter::Get(LONG Property, LONG* lValue, LONG* Flags)
{
    if (lValue == nullptr || Flags == nullptr) return E_POINTER;
    KSPROPERTY_VIDEOPROCAMP_S record{};
    if (HRESULT hr = ProcAmpResult(ProcAmp(KSPROPERTY_TYPE_GET, Property, &record)); FAILED(hr)) return hr;
    *lValue = record.Value;
    *Flags = static_cast<LONG>(record.Flags);
    return S_OK;
}

}  // namespace

HRESULT CreateProxyFilter(std::shared_ptr<kernel::StreamDevice> device, IBaseFilter** filter)
{
    return CreateProxyFilter(std::move(device), nullptr, KSCATEGORY_CAPTURE, filter);
}

HRESULT CreateProxyFilter(std::shared_ptr<kernel::StreamDevice> device, PDEVICE_OBJECT physicalDevice,
                          const GUID& category, IBaseFilter** filter)
{
    if (filter == nullptr) return E_POINTER;
    *filter = nullptr;
    if (device == nullptr) return E_INVALIDARG;
    const DeviceRole role = RoleOfCategory(category);
    if (role != DeviceRole::Capture && !DriverRegistered(physicalDevice, role)) return VFW_E_NO_CAPTURE_HARDWARE;
    HRESULT hr = S_OK;
    auto* made = new CKsProxyFilter(nullptr, &hr);
    made->NonDelegatingAddRef();
    if (SUCCEEDED(hr)) hr = made->Attach(std::move(device), role);
    if (SUCCEEDED(hr)) hr = made->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter));
    made->NonDelegatingRelease();
    return hr;
}

CUnknown* CreateProxyFilterInstance(IUnknown* outer, HRESULT* phr)
{
    auto* made = new (std::nothrow) CKsProxyFilter(outer, phr);
    if (made == nullptr) *phr = E_OUTOFMEMORY;
    return made;
}

}  // namespace dshow::ks
