// AVI Splitter: an AVI file pulled from a File Source through its input
// pin, demultiplexed on libavformat into one output pin per video or audio
// stream ("Stream 00", "Stream 01", ...).
//
// Pushing: while the filter is paused or running, one thread reads the
// file's packets in order and delivers each to its stream's pin, with
// stream times counted from the segment's start (the position last sought
// to) and a new segment sent first. Packets before the segment's start are
// left out where every frame stands alone (intra-only video, PCM) and
// marked preroll otherwise, so a decoder builds its picture from the key
// frame before; packets from the segment's stop on end their stream (a few
// frames later for video whose frames come out of order: its decoder cuts
// at the segment's end). The file's end, or every stream's stop, sends
// end-of-stream down every pin.
//
// Seeking: IMediaSeeking on every output pin moves the whole filter (media
// time, or frames of the video stream). A new start while the filter is
// active flushes downstream, ends the thread and starts it again from the
// new position; a new stop alone takes effect on the packets still to come.
//
// The output pins live as long as the filter: when the input disconnects
// they are disconnected and leave the pin list, but their objects stay, so
// a pointer someone still holds never dangles.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dshow/basefilter.h"
#include "dshow/graphcontrol.h"
#include "dshow/playback.h"
#include "libav.h"

namespace dshow::playback {

class CAviSplitter;

class CSplitterInputPin final : public CBasePin {
public:
    CSplitterInputPin(CAviSplitter* filter, CCritSec* lock);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    // The file is pulled: nothing is pushed into this pin.
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

private:
    CAviSplitter* m_splitter;
};

class CSplitterOutputPin final : public CBaseOutputPin, public IMediaSeeking {
public:
    CSplitterOutputPin(CAviSplitter* filter, CCritSec* lock, LPCWSTR name, int stream, const CMediaType& type,
                       LONG bufferSize, bool intraOnly);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int position, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

    // IMediaSeeking: the filter's.
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

    int Stream() const { return m_stream; }
    LONG BufferSize() const { return m_bufferSize; }
    bool IntraOnly() const { return m_intraOnly; }
    const CMediaType& StreamType() const { return m_type; }

private:
    CAviSplitter* m_splitter;
    int m_stream;
    CMediaType m_type;
    LONG m_bufferSize;
    bool m_intraOnly;
};

class CAviSplitter final : public CBaseFilter {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    ~CAviSplitter() override;

    // The input, then the live output pins.
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

    // The input pin's connection: reads the file's headers and makes the
    // output pins; VFW_E_INVALID_FILE_FORMAT for what libavformat cannot
    // read as AVI, VFW_E_UNSUPPORTED_STREAM when no stream can be carried.
    HRESULT Open(IAsyncReader* reader);
    void Close();

    // The seeking all output pins answer (in the time format in use).
    HRESULT GetCapabilities(DWORD* caps);
    HRESULT IsFormatSupported(const GUID* format);
    HRESULT GetTimeFormat(GUID* format);
    HRESULT SetTimeFormat(const GUID* format);
    HRESULT GetDuration(LONGLONG* duration);
    HRESULT GetStopPosition(LONGLONG* stop);
    HRESULT GetCurrentPosition(LONGLONG* current);
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source, const GUID* sourceFormat);
    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags);

private:
    CAviSplitter();

    // Opens (or opens again, at the file's start) the demultiplexer on m_io.
    bool OpenFormat();
    // Between the file's bytes and libavformat.
    static int ReadPacket(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    // How long the file plays; reads it through when it has no index.
    REFERENCE_TIME MediaDuration();
    // Media time <-> the format in use (frames of the video stream).
    bool ToMediaTime(const GUID& format, LONGLONG value, REFERENCE_TIME* out) const;
    bool FromMediaTime(const GUID& format, REFERENCE_TIME value, LONGLONG* out) const;

    void StartWorker();
    // Ends the thread; with `flush`, what downstream holds is flushed first
    // so that a blocked delivery returns.
    void StopWorker(bool flush);
    void Worker();
    // Delivers one packet to its pin (audio that does not fit a buffer goes
    // in pieces); false when the pin can take no more.
    bool DeliverPacket(CSplitterOutputPin* pin, const AVPacket* packet, REFERENCE_TIME start, REFERENCE_TIME stop,
                       bool preroll, bool discontinuity);

    CCritSec m_lock;        // state, connections and seeks
    std::unique_ptr<CSplitterInputPin> m_input;
    std::vector<std::unique_ptr<CSplitterOutputPin>> m_outputs;  // live; changed only while stopped
    std::vector<std::unique_ptr<CSplitterOutputPin>> m_retired;  // kept until the filter goes

    // The file, from Open to Close; the worker reads it alone while it runs.
    IAsyncReader* m_reader = nullptr;  // referenced
    LONGLONG m_ioPosition = 0;
    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    REFERENCE_TIME m_duration = 0;
    REFERENCE_TIME m_frameDuration = 0;  // of the video stream, 0 without one

    // Guarded by m_lock; the worker reads them once as it starts, but for
    // the stop, which it reads as it goes.
    REFERENCE_TIME m_segmentStart = 0;
    std::atomic<REFERENCE_TIME> m_segmentStop{0};
    GUID m_timeFormat = TIME_FORMAT_MEDIA_TIME;

    std::thread m_worker;
    std::atomic<bool> m_stopWorker{false};
};

}  // namespace dshow::playback
