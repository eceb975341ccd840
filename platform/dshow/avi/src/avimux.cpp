/*
 * Turns samples from several input pins into one AVI file on the IStream of the pin connected
 * downstream. A connection's type becomes a StreamSpec, Pause opens an AviWriter over the specs of
 * the connected inputs, and Receive passes samples on to it, video with a slot worked out from its
 * time and audio end to end. With a master stream chosen, video waits in m_held until that
 * stream's first sample fixes the file's time zero. Stop, the end of the last stream or the
 * destructor finishes the file, whichever comes first. Where both locks are needed, m_csFilter is
 * taken before m_csWrite.
 */
#include "avimux.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace dshow::avi {

namespace {

// The stream a connection's type describes; false for types the file
// cannot hold.
bool SpecFromMediaType(const AM_MEDIA_TYPE& mt, StreamSpec* spec)
{
    StreamSpec s;
    if (mt.majortype == MEDIATYPE_Video) {
        const BITMAPINFOHEADER* bih = VideoBitmapHeader(mt);
        if (bih == nullptr) return false;
        REFERENCE_TIME frame = 0;
        DWORD bitRate = 0;
        if (mt.formattype == FORMAT_VideoInfo) {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
            frame = vih->AvgTimePerFrame;
            bitRate = vih->dwBitRate;
        } else {
            const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
            frame = vih->AvgTimePerFrame;
            bitRate = vih->dwBitRate;
        }
        s.kind = StreamSpec::kVideo;
        DWORD fourcc = 0;
        if (mt.subtype == MEDIASUBTYPE_RGB24 || mt.subtype == MEDIASUBTYPE_RGB32)
            s.compression = 0;  // RGB keeps BI_RGB
        else if (IsFourCCSubtype(mt.subtype, &fourcc))
            s.compression = fourcc;
        else
            s.compression = bih->biCompression;
        s.width = bih->biWidth;
        s.height = bih->biHeight;
        s.bitCount = bih->biBitCount;
        // A format that does not say its rate is taken as 25 frames a second.
        s.frameDuration = frame > 0 ? frame : 400000;
        s.bitRate = bitRate;
    } else if (mt.majortype == MEDIATYPE_Audio) {
        // The first 16 bytes run up to wBitsPerSample; cbSize makes the structure 18, and plain
        // PCM types may leave it out.
        if (mt.formattype != FORMAT_WaveFormatEx || mt.pbFormat == nullptr || mt.cbFormat < 16) return false;
        WAVEFORMATEX wfx{};
        std::memcpy(&wfx, mt.pbFormat, std::min<size_t>(mt.cbFormat, sizeof wfx));
        if (mt.cbFormat < sizeof wfx) wfx.cbSize = 0;
        s.kind = StreamSpec::kAudio;
        s.formatTag = wfx.wFormatTag;
        s.channels = wfx.nChannels;
        s.sampleRate = wfx.nSamplesPerSec;
        s.avgBytesPerSec = wfx.nAvgBytesPerSec;
        s.blockAlign = wfx.nBlockAlign;
        s.bitsPerSample = wfx.wBitsPerSample;
        if (mt.cbFormat > sizeof wfx) {
            // The smaller of the declared and the real length counts: with cbSize 22 in a 30-byte
            // block, 12 bytes follow the structure and 12 are taken.
            size_t extra = std::min<size_t>(wfx.cbSize, mt.cbFormat - sizeof wfx);
            s.extra.assign(mt.pbFormat + sizeof wfx, mt.pbFormat + sizeof wfx + extra);
        }
    } else {
        return false;
    }
    // AviWriter::Create makes the same test, so a type it would refuse is turned down at
    // connection time and not when the graph starts.
    if (!CanWrite(s)) return false;
    *spec = std::move(s);
    return true;
}

}  // namespace

// The File Writer's IStream as the writer's byte sink.
class CAviMux::StreamSink final : public ByteSink {
public:
    // Holds a reference of its own, so the stream outlives a BreakConnect on the output pin while
    // a writer still uses this sink.
    explicit StreamSink(IStream* stream) : m_stream(stream) { m_stream->AddRef(); }
    ~StreamSink() override { m_stream->Release(); }

    // Takes absolute offsets. Writes that follow one another need no Seek; going back to patch the
    // header, and returning from there, does.
    bool WriteAt(std::int64_t offset, const std::uint8_t* data, std::size_t size) override
    {
        if (offset != m_position) {
            LARGE_INTEGER to{};
            to.QuadPart = offset;
            if (FAILED(m_stream->Seek(to, STREAM_SEEK_SET, nullptr))) return false;
            m_position = offset;
        }
        while (size > 0) {
            ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
            ULONG written = 0;
            if (FAILED(m_stream->Write(data, chunk, &written)) || written != chunk) {
                m_position = -1;  // unknown: seek before the next write
                return false;
            }
            data += chunk;
            size -= chunk;
            m_position += chunk;
        }
        return true;
    }
    void Finish() override { m_stream->Commit(STGC_DEFAULT); }

private:
    IStream* m_stream;
    std::int64_t m_position = 0;  // where the stream stands
};

// CAviMuxInputPin ------------------------------------------------------------

CAviMuxInputPin::CAviMuxInputPin(CAviMux* mux, HRESULT* phr, LPCWSTR name, int index)
    : CBaseInputPin("AVI Mux input", mux, mux->pStateLock(), phr, name), m_mux(mux), m_index(index)
{
}

HRESULT CAviMuxInputPin::CheckMediaType(const CMediaType* pmt)
{
    StreamSpec spec;
    return SpecFromMediaType(*pmt, &spec) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The conversion comes before the base call, so a type that cannot be written changes nothing;
// m_spec is replaced only once the base class has taken the type.
HRESULT CAviMuxInputPin::SetMediaType(const CMediaType* pmt)
{
    StreamSpec spec;
    if (!SpecFromMediaType(*pmt, &spec)) return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (SUCCEEDED(hr)) m_spec = std::move(spec);
    return hr;
}

HRESULT CAviMuxInputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (SUCCEEDED(hr)) m_mux->InputConnected();
    return hr;
}

// Anything but S_OK from the base class, S_FALSE while flushing included, goes back to the caller
// and the sample does not reach the file.
STDMETHODIMP CAviMuxInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    return m_mux->Receive(this, pSample);
}

STDMETHODIMP CAviMuxInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_mux->EndOfStream(this);
}

// CAviMuxOutputPin -----------------------------------------------------------

CAviMuxOutputPin::CAviMuxOutputPin(CAviMux* mux, HRESULT* phr)
    : CBasePin("AVI Mux output", mux, mux->pStateLock(), phr, u"AVI Out", PINDIR_OUTPUT)
{
}

HRESULT CAviMuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (pmt->majortype != MEDIATYPE_Stream) return VFW_E_TYPE_NOT_ACCEPTED;
    if (!(pmt->subtype == MEDIASUBTYPE_Avi) && !(pmt->subtype == GUID_NULL)) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CAviMuxOutputPin::GetMediaType(int position, CMediaType* pMediaType)
{
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Stream);
    pMediaType->SetSubtype(&MEDIASUBTYPE_Avi);
    pMediaType->SetFormatType(&FORMAT_None);
    pMediaType->SetSampleSize(1);
    return S_OK;
}

// The reference from QueryInterface is kept in m_stream until BreakConnect or a later CheckConnect
// releases it. StartFile builds the sink on it.
HRESULT CAviMuxOutputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    IStream* stream = nullptr;
    if (FAILED(pPin->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))) || stream == nullptr)
        return E_NOINTERFACE;
    if (m_stream != nullptr) m_stream->Release();
    m_stream = stream;
    return S_OK;
}

HRESULT CAviMuxOutputPin::BreakConnect()
{
    if (m_stream != nullptr) {
        m_stream->Release();
        m_stream = nullptr;
    }
    return CBasePin::BreakConnect();
}

// CAviMux --------------------------------------------------------------------

CUnknown* CAviMux::CreateInstance(IUnknown* pUnk, HRESULT* phr)
{
    auto* mux = new (std::nothrow) CAviMux(pUnk, phr);
    if (mux == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return mux;
}

// InputConnected finds no inputs at all here, hence none that is free, and so adds the first.
CAviMux::CAviMux(IUnknown* pUnk, HRESULT* phr) : CBaseFilter("AVI Mux", pUnk, &m_csFilter, CLSID_AviDest)
{
    m_output = new (std::nothrow) CAviMuxOutputPin(this, phr);
    if (m_output == nullptr) {
        if (phr != nullptr) *phr = E_OUTOFMEMORY;
        return;
    }
    InputConnected();  // the first free input
}

// The file is finished while the pins still exist: FinishFile may write held frames, and
// WriteVideo reads frame durations from the input pins.
CAviMux::~CAviMux()
{
    {
        CAutoLock lock(&m_csWrite);
        FinishFile();
    }
    for (CAviMuxInputPin* pin : m_inputs) delete pin;
    delete m_output;
}

STDMETHODIMP CAviMux::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IConfigAviMux) return GetInterface(static_cast<IConfigAviMux*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CAviMux::GetPinCount()
{
    CAutoLock lock(&m_csFilter);
    return static_cast<int>(m_inputs.size()) + (m_output != nullptr ? 1 : 0);
}

CBasePin* CAviMux::GetPin(int n)
{
    CAutoLock lock(&m_csFilter);
    if (m_output == nullptr || n < 0) return nullptr;
    if (n == 0) return m_output;
    if (static_cast<size_t>(n - 1) < m_inputs.size()) return m_inputs[static_cast<size_t>(n - 1)];
    return nullptr;
}

// Keeps a free input at hand by appending one when all are connected. With inputs 1 and 2
// connected it adds 3; if 1 is then disconnected and connected again, 3 is still free and nothing
// is added.
void CAviMux::InputConnected()
{
    CAutoLock lock(&m_csFilter);
    for (CAviMuxInputPin* pin : m_inputs)
        if (!pin->IsConnected()) return;
    int index = static_cast<int>(m_inputs.size());
    int number = index + 1;
    std::u16string name = u"Input ";
    name += static_cast<char16_t>(u'0' + number / 10 % 10);
    name += static_cast<char16_t>(u'0' + number % 10);
    HRESULT hr = S_OK;
    auto* pin = new (std::nothrow) CAviMuxInputPin(this, &hr, name.c_str(), index);
    if (pin == nullptr) return;
    if (FAILED(hr)) {
        delete pin;
        return;
    }
    // The pin's index must equal its place in m_inputs, as m_streamOfInput and m_ended are looked
    // up with it.
    m_inputs.push_back(pin);
    IncrementPinVersion();
}

// Refused unless stopped, because the streaming threads read m_masterStream without m_csFilter.
// With two inputs, -1 (no master), 0 and 1 are accepted; an unconnected input is allowed, and
// StartFile then treats the file as having no master.
STDMETHODIMP CAviMux::SetMasterStream(LONG iStream)
{
    CAutoLock lock(&m_csFilter);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (iStream < -1 || iStream >= static_cast<LONG>(m_inputs.size())) return E_INVALIDARG;
    m_masterStream = iStream;
    return S_OK;
}

STDMETHODIMP CAviMux::GetMasterStream(LONG* pStream)
{
    if (pStream == nullptr) return E_POINTER;
    *pStream = m_masterStream;
    return S_OK;
}

STDMETHODIMP CAviMux::SetOutputCompatibilityIndex(BOOL fOldIndex)
{
    // The file always carries the index every reader knows.
    return fOldIndex ? S_OK : E_NOTIMPL;
}

STDMETHODIMP CAviMux::GetOutputCompatibilityIndex(BOOL* pfOldIndex)
{
    if (pfOldIndex == nullptr) return E_POINTER;
    *pfOldIndex = TRUE;
    return S_OK;
}

// A new file starts only on the way out of the stopped state; pausing a running graph goes on with
// the same one. Until StartFile has set m_writer, Receive drops what arrives.
STDMETHODIMP CAviMux::Pause()
{
    CAutoLock lock(&m_csFilter);
    bool starting = IsStopped();
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr) || !starting) return hr;
    CAutoLock write(&m_csWrite);
    hr = StartFile();
    if (FAILED(hr)) CBaseFilter::Stop();
    return hr;
}

STDMETHODIMP CAviMux::Stop()
{
    CAutoLock lock(&m_csFilter);
    // The pins refuse samples first, then the file is finished behind the
    // last sample a streaming thread was writing.
    HRESULT hr = CBaseFilter::Stop();
    CAutoLock write(&m_csWrite);
    FinishFile();
    return hr;
}

HRESULT CAviMux::StartFile()
{
    // The writer holds a plain pointer to the sink, so it goes first.
    m_writer.reset();
    m_sink.reset();
    m_held.clear();
    m_errorReported = false;
    m_streamOfInput.assign(m_inputs.size(), -1);
    m_ended.assign(m_inputs.size(), false);
    IStream* stream = m_output->IsConnected() ? m_output->Stream() : nullptr;
    std::vector<StreamSpec> specs;
    for (CAviMuxInputPin* pin : m_inputs) {
        if (!pin->IsConnected()) continue;
        // With inputs 0 and 2 connected and 1 free, m_streamOfInput becomes 0, -1, 1.
        m_streamOfInput[static_cast<size_t>(pin->Index())] = static_cast<int>(specs.size());
        specs.push_back(pin->Spec());
    }
    // Nothing to write or nowhere to write it: samples are dropped.
    if (stream == nullptr || specs.empty()) return S_OK;
    m_sink = std::make_unique<StreamSink>(stream);
    std::string error;
    m_writer = AviWriter::Create(specs, m_sink.get(), &error);
    if (!m_writer) {
        m_sink.reset();
        return E_FAIL;
    }
    // A master that is not connected would never send a first sample, so it counts as none; the
    // zero is then known from the start and no video is held.
    m_hasMaster = m_masterStream >= 0 && m_streamOfInput[static_cast<size_t>(m_masterStream)] >= 0;
    m_haveZero = !m_hasMaster;
    m_zero = 0;
    return S_OK;
}

void CAviMux::FinishFile()
{
    if (!m_writer) return;
    // Video still waiting for a master stream that never came keeps its
    // own times.
    if (!m_haveZero) SetTimeZero(0);
    m_writer->Finish();
    m_writer.reset();
    m_sink.reset();
}

// Tells the graph once per file; later calls just return E_FAIL, so other streaming threads that
// meet the failed writer raise no further event.
HRESULT CAviMux::Failed()
{
    if (!m_errorReported) {
        m_errorReported = true;
        NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
    }
    return E_FAIL;
}

// Fixes the file's start and writes the held frames in the order they arrived. m_haveZero must be
// set before the loop, or WriteVideo would queue the frames again. Write errors are not returned
// here; they stay visible in m_writer->Failed().
void CAviMux::SetTimeZero(REFERENCE_TIME zero)
{
    m_zero = zero;
    m_haveZero = true;
    std::deque<Held> held;
    held.swap(m_held);
    for (Held& h : held) WriteVideo(h.stream, h.data.data(), h.data.size(), h.timed, h.start, h.key);
}

HRESULT CAviMux::WriteVideo(int stream, const BYTE* data, size_t size, bool timed, REFERENCE_TIME start, bool key)
{
    // Held bytes are copied, since the sample's buffer can be reused once Receive returns. Waiting
    // ends at a second between the first and the latest held times, or at the 101st frame when
    // times are missing or bunched together.
    if (!m_haveZero) {
        // Until the master stream's first sample says where the file
        // starts; a master that keeps silent for a second is not waited for.
        m_held.push_back(Held{std::vector<std::uint8_t>(data, data + size), start, timed, key, stream});
        if (m_held.back().timed && m_held.front().timed && m_held.back().start - m_held.front().start >= UNITS)
            SetTimeZero(0);
        else if (m_held.size() > 100)
            SetTimeZero(0);
        return m_writer && !m_writer->Failed() ? S_OK : Failed();
    }
    std::int64_t slot = -1;  // untimed: right after the last one
    if (timed) {
        REFERENCE_TIME frame = 400000;
        for (CAviMuxInputPin* pin : m_inputs)
            if (pin->IsConnected() && m_streamOfInput[static_cast<size_t>(pin->Index())] == stream)
                frame = pin->Spec().frameDuration;
        // With 400000 units a frame and the zero at 10000000, a start of 11190000 has offset
        // 1190000 and rounds to slot 3. A start of 9900000 is less than half a frame early and
        // takes slot 0; 9790000 is dropped, though only when a master stream is in use.
        REFERENCE_TIME offset = start - m_zero;
        // Frames before the file's start are not part of the recording.
        if (m_hasMaster && offset < -frame / 2) return S_OK;
        slot = offset <= 0 ? 0 : (offset + frame / 2) / frame;
    }
    if (!m_writer->WriteVideo(stream, data, size, slot, key)) return Failed();
    return S_OK;
}

HRESULT CAviMux::Receive(CAviMuxInputPin* pin, IMediaSample* sample)
{
    CAutoLock write(&m_csWrite);
    // No file is open, for lack of a stream or because it is already finished: samples are
    // swallowed with S_OK so the graph keeps running.
    if (!m_writer) return S_OK;
    if (m_writer->Failed()) return Failed();
    size_t input = static_cast<size_t>(pin->Index());
    if (input >= m_streamOfInput.size()) return S_OK;
    int stream = m_streamOfInput[input];
    if (stream < 0 || m_ended[input]) return S_OK;
    BYTE* data = nullptr;
    HRESULT hr = sample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    LONG length = sample->GetActualDataLength();
    if (length < 0) return E_UNEXPECTED;
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = SUCCEEDED(sample->GetTime(&start, &stop));

    if (pin->Spec().kind == StreamSpec::kVideo) {
        // Must come before WriteVideo: it releases the frames held for other streams, and this
        // frame then lands at offset 0, slot 0.
        if (!m_haveZero && pin->Index() == m_masterStream) SetTimeZero(timed ? start : 0);
        bool key = sample->IsSyncPoint() == S_OK;
        return WriteVideo(stream, data, static_cast<size_t>(length), timed, start, key);
    }
    // An audio master's time serves for the zero alone; WriteAudio puts the data end to end
    // whatever its time.
    if (!m_haveZero && pin->Index() == m_masterStream) SetTimeZero(timed ? start : 0);
    if (!m_writer->WriteAudio(stream, data, static_cast<size_t>(length))) return Failed();
    return S_OK;
}

// Finishes the file when the last connected input has ended; the free input is not waited for.
HRESULT CAviMux::EndOfStream(CAviMuxInputPin* pin)
{
    CAutoLock write(&m_csWrite);
    if (static_cast<size_t>(pin->Index()) >= m_ended.size()) return S_OK;
    m_ended[static_cast<size_t>(pin->Index())] = true;
    for (CAviMuxInputPin* other : m_inputs)
        if (other->IsConnected() && !m_ended[static_cast<size_t>(other->Index())]) return S_OK;
    // Every stream ended: the file is complete, and the writer hears so.
    FinishFile();
    if (IPin* downstream = m_output->GetConnected()) downstream->EndOfStream();
    return S_OK;
}

}  // namespace dshow::avi
