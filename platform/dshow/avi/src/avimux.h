// The "AVI Mux" filter: numbered inputs, one output to an IStream, and the
// file's time line (which slot a video frame takes) on top of AviWriter.
// See dshow/avi.h for what applications see.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "aviwriter.h"
#include "dshow/avi.h"
#include "dshow/basefilter.h"

namespace dshow::avi {

class CAviMux;

class CAviMuxInputPin final : public CBaseInputPin {
public:
    CAviMuxInputPin(CAviMux* mux, HRESULT* phr, LPCWSTR name, int index);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;

    HRESULT SetMediaType(const CMediaType* pmt) override;

    int Index() const { return m_index; }
    // The stream this pin's type describes (valid while connected).
    const StreamSpec& Spec() const { return m_spec; }

private:
    CAviMux* m_mux;
    int m_index;
    StreamSpec m_spec;  // set with the connection's type, read while streaming
};

class CAviMuxOutputPin final : public CBasePin {
public:
    CAviMuxOutputPin(CAviMux* mux, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    // The input pin must offer IStream.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;

    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

    // The connected pin's stream (no reference), or null.
    IStream* Stream() const { return m_stream; }

private:
    IStream* m_stream = nullptr;  // referenced; changes only while stopped
};

class CAviMux final : public CBaseFilter, public IConfigAviMux {
public:
    static CUnknown* CreateInstance(IUnknown* pUnk, HRESULT* phr);
    ~CAviMux() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

    // IConfigAviMux
    STDMETHODIMP SetMasterStream(LONG iStream) override;
    STDMETHODIMP GetMasterStream(LONG* pStream) override;
    STDMETHODIMP SetOutputCompatibilityIndex(BOOL fOldIndex) override;
    STDMETHODIMP GetOutputCompatibilityIndex(BOOL* pfOldIndex) override;

    // From the pins.
    void InputConnected();
    HRESULT Receive(CAviMuxInputPin* pin, IMediaSample* sample);
    HRESULT EndOfStream(CAviMuxInputPin* pin);

private:
    explicit CAviMux(IUnknown* pUnk, HRESULT* phr);

    struct Held {
        std::vector<std::uint8_t> data;
        REFERENCE_TIME start;
        bool timed;
        bool key;
        int stream;
    };

    // Called with m_csWrite held.
    HRESULT StartFile();
    void FinishFile();
    HRESULT WriteVideo(int stream, const BYTE* data, size_t size, bool timed, REFERENCE_TIME start, bool key);
    void SetTimeZero(REFERENCE_TIME zero);
    HRESULT Failed();

    CCritSec m_csFilter;                 // state, pins and connections
    std::vector<CAviMuxInputPin*> m_inputs;  // owned; grows only while stopped, under m_csFilter
    CAviMuxOutputPin* m_output = nullptr;    // owned
    LONG m_masterStream = -1;            // input index; changes only while stopped

    // The file, written by the streaming threads of every input.
    CCritSec m_csWrite;
    class StreamSink;
    std::unique_ptr<StreamSink> m_sink;   // guarded by m_csWrite
    std::unique_ptr<AviWriter> m_writer;  // guarded by m_csWrite; null when no file is being written
    std::vector<int> m_streamOfInput;     // guarded by m_csWrite: writer stream per input, -1 none
    std::vector<bool> m_ended;            // guarded by m_csWrite: end-of-stream per input
    bool m_hasMaster = false;             // guarded by m_csWrite: a connected master stream sets m_zero
    bool m_haveZero = false;              // guarded by m_csWrite: m_zero is known
    REFERENCE_TIME m_zero = 0;            // guarded by m_csWrite: stream time of the file's start
    std::deque<Held> m_held;              // guarded by m_csWrite: video waiting for the master stream
    bool m_errorReported = false;         // guarded by m_csWrite
};

}  // namespace dshow::avi
