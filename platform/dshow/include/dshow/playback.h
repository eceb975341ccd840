// File playback: the file source and its pull interface, the AVI splitter,
// and the decoders, served by dshow_playback.so (platform/dshow/playback).
//
// A file plays as File Source (Async) -> AVI Splitter -> decoders ->
// renderers. The source reads the file for whoever pulls (IAsyncReader);
// the splitter demultiplexes an AVI file on libavformat, one output pin per
// video or audio stream, pushes its packets on a thread of its own with
// stream times counted from the position it was sought to, and answers
// IMediaSeeking on its pins; the "Video Decoder" (libavcodec) turns
// compressed or unusual video into RGB24, YUY2 or I420 frames, the "Audio
// Decoder" compressed audio into 16-bit PCM. Samples that end before the
// sought position are decoded but not passed on.
#pragma once

#include "com/objbase.h"
#include "com/unknown.h"
#include "dshow/interfaces.h"
#include "win32/guid.h"

DEFINE_GUID(CLSID_AsyncReader, 0xE436EBB5, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(CLSID_AviSplitter, 0x1B544C20, 0xFD0B, 0x11CE, 0x8C, 0x63, 0x00, 0xAA, 0x00, 0x44, 0xB5, 0x1E);
DEFINE_GUID(CLSID_PlaybackVideoDecoder, 0x5D2E7A10, 0x3C41, 0x4F6B, 0x8E, 0x27, 0x61, 0x0C, 0x9A, 0x4B, 0x73, 0x01);
DEFINE_GUID(CLSID_PlaybackAudioDecoder, 0x5D2E7A10, 0x3C41, 0x4F6B, 0x8E, 0x27, 0x61, 0x0C, 0x9A, 0x4B, 0x73, 0x02);

DEFINE_GUID(IID_IAsyncReader, 0x56A868AA, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IFileSourceFilter, 0x56A868A6, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);

// A sample's times, for a request, are byte positions times UNITS.
struct IAsyncReader : IUnknown {
    // The allocator the reader fills (the preferred one when it will do).
    STDMETHOD(RequestAllocator)(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                IMemAllocator** ppActual) PURE;
    // Queues a read into the sample, for WaitForNext.
    STDMETHOD(Request)(IMediaSample* pSample, DWORD_PTR dwUser) PURE;
    // The next finished request; VFW_E_TIMEOUT, VFW_E_WRONG_STATE while
    // flushing.
    STDMETHOD(WaitForNext)(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) PURE;
    STDMETHOD(SyncReadAligned)(IMediaSample* pSample) PURE;
    // S_FALSE when the file ends first (the rest of the buffer is zero).
    STDMETHOD(SyncRead)(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) PURE;
    STDMETHOD(Length)(LONGLONG* pTotal, LONGLONG* pAvailable) PURE;
    STDMETHOD(BeginFlush)() PURE;
    STDMETHOD(EndFlush)() PURE;

protected:
    ~IAsyncReader() = default;
};

struct IFileSourceFilter : IUnknown {
    // A Windows path (mapped under the machine root); the type may be null.
    STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) PURE;
    // The name in task memory, and the type the output offers.
    STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) PURE;

protected:
    ~IFileSourceFilter() = default;
};
