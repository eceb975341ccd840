// What the system's renderers ("Video Renderer", CLSID_VideoRenderer, and
// "Audio Renderer", CLSID_AudioRender, served by dshow_renderers) tell a
// test or a benchmark about the samples they rendered.
//
// The video renderer keeps the last frame as it arrived (the connection's
// type and bytes); the audio renderer keeps the last buffer as it would
// have played it, volume and balance applied. A renderer counts a sample
// when it renders it: at once when it carries no time, else when the graph
// clock reaches its start. The video renderer drops a frame that comes
// more than kLateLimit after its start and counts it as dropped.
#pragma once

#include <vector>

#include "dshow/interfaces.h"
#include "dshow/uuids.h"

DEFINE_GUID(IID_IRenderedSamples, 0x6B0E3A52, 0x8D4F, 0x4C1B, 0x9A, 0x61, 0x3E, 0x27, 0xC5, 0x10, 0x88, 0x4D);

// A video frame later than this is dropped rather than rendered (100-ns
// units).
inline constexpr REFERENCE_TIME kLateLimit = 2000000;  // 200 ms

struct IRenderedSamples : IUnknown {
    // Samples rendered and dropped since the filter was made.
    STDMETHOD(GetCounts)(LONGLONG* rendered, LONGLONG* dropped) PURE;
    // The last sample rendered: *pcb in: the buffer's size, out: the
    // sample's; a null buffer asks only for the size. The type (may be
    // null) is filled with a copy the caller frees (FreeMediaType).
    // VFW_E_NOT_FOUND before the first sample, VFW_E_BUFFER_OVERFLOW when
    // the buffer is too small (nothing copied, *pcb set).
    STDMETHOD(GetLastSample)(AM_MEDIA_TYPE* pmt, BYTE* buffer, LONG* pcb) PURE;
    // Blocks until `count` samples were rendered in all (real time: a bound
    // on a caller's patience, not a timing); S_OK, or VFW_E_TIMEOUT.
    STDMETHOD(WaitForRendered)(LONGLONG count, DWORD milliseconds) PURE;

protected:
    ~IRenderedSamples() = default;
};
