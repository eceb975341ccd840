// The simulated capture filters (see dshow/simdevices.h for what they do).
//
// CSimCaptureFilter is a live source with one pin: it has nothing to show
// while paused (GetState answers VFW_S_CANT_CUE) and its pin pushes only
// while the graph runs. CSimCaptureStream is that pin's common part: the
// waits on the stream time, the watch on the bridge, the pin category, and
// the current format that IAMStreamConfig reads and sets. CSimVideoStream
// and CSimAudioStream make the data, say which formats they take and
// describe their capabilities.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "controls.h"

#include "dshow/capture.h"
#include "dshow/source.h"
#include "dshow/sync.h"

namespace dshow::sim {

// The full video type the device gives for these values; false when it
// cannot (subtype, size or frame duration out of its range).
bool MakeVideoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME frameDuration, CMediaType* type);
// The full PCM type for these values; false out of the device's range.
bool MakeAudioType(DWORD samplesPerSecond, WORD channels, CMediaType* type);

class CSimCaptureStream;

class CSimCaptureFilter : public CSource {
public:
    CSimCaptureFilter(const char* pName, REFCLSID clsid);

    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

protected:
    CSimCaptureStream* m_stream = nullptr;  // owned through CSource
};

class CSimCaptureStream : public CLiveSourceStream, public IKsPropertySet, public IAMStreamConfig {
public:
    CSimCaptureStream(const char* pObjectName, HRESULT* phr, CSimCaptureFilter* filter, LPCWSTR pName);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IKsPropertySet: the pin category, read only.
    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

    // IAMStreamConfig: the current format. SetFormat takes what FormatFor
    // makes of the type given; VFW_E_NOT_STOPPED while the graph runs,
    // VFW_E_INVALIDMEDIATYPE for a type FormatFor refuses or the connected
    // pin does not accept.
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override;

protected:
    // The full format the stream would give for `pmt`, under the filter's
    // lock; VFW_E_INVALIDMEDIATYPE when it cannot.
    virtual HRESULT FormatFor(const AM_MEDIA_TYPE& pmt, CMediaType* format) = 0;
    CMediaType Current();
    void SetCurrent(const CMediaType& format);
    // The stream time now, or -1 without a clock.
    REFERENCE_TIME StreamTimeNow();
    // False once the bridge is unplugged: the first time this run, the
    // graph is told the device is lost; then it waits for the stop.
    bool DevicePresent();
    HRESULT OnThreadCreate() override;

    std::mutex m_formatLock;
    CMediaType m_format;      // guarded by m_formatLock: the current format
    bool m_lostSent = false;  // streaming thread only
};

class CSimVideoStream final : public CSimCaptureStream {
public:
    CSimVideoStream(HRESULT* phr, CSimCaptureFilter* filter);

    // Position 0 is the current format, then each subtype at its size.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT SetMediaType(const CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

    STDMETHODIMP GetNumberOfCapabilities(int* piCount, int* piSize) override;
    STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

protected:
    // The subtype, size and frame duration (0: keep the current one) of a
    // video-info type, with the rest worked out.
    HRESULT FormatFor(const AM_MEDIA_TYPE& pmt, CMediaType* format) override;
    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT OnThreadCreate() override;

private:
    LONGLONG m_index = 0;  // streaming thread: the frame number of this run
    // Frames the camera's driver holds while the graph is busy.
    static constexpr LONGLONG kDriverFrames = 8;
};

class CSimAudioStream final : public CSimCaptureStream, public IAMBufferNegotiation {
public:
    CSimAudioStream(HRESULT* phr, CSimCaptureFilter* filter);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT SetMediaType(const CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;

    STDMETHODIMP GetNumberOfCapabilities(int* piCount, int* piSize) override;
    STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

    // IAMBufferNegotiation: taken at the next connection.
    STDMETHODIMP SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* pprop) override;
    STDMETHODIMP GetAllocatorProperties(ALLOCATOR_PROPERTIES* pprop) override;

protected:
    // The channels and sample rate of a 16-bit PCM wave format, with the
    // block alignment and byte rate worked out.
    HRESULT FormatFor(const AM_MEDIA_TYPE& pmt, CMediaType* format) override;
    HRESULT FillBuffer(IMediaSample* pSample) override;
    HRESULT OnThreadCreate() override;

private:
    ALLOCATOR_PROPERTIES m_suggested{-1, -1, -1, -1};  // guarded by m_formatLock
    LONGLONG m_samples = 0;                   // streaming thread: samples delivered this run
};

// The two devices. The video source also has its analog input (joined to
// the crossbar by medium) and the picture and colour controls; the audio
// source has the input mixer.
class CSimVideoCapture final : public CSimCaptureFilter, public CSimPictureControls, public CScriptAccess {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
    ~CSimVideoCapture() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // The capture pin, then "Analog Video In".
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

private:
    CSimVideoCapture();

    std::unique_ptr<CSimAnalogPin> m_analogIn;
};

class CSimAudioCapture final : public CSimCaptureFilter, public CSimAudioMixer, public CScriptAccess {
public:
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

private:
    CSimAudioCapture();
};

}  // namespace dshow::sim
