// CVideoTransformFilter: a copying video transform that can drop frames when
// the renderer downstream reports that it is late.
//
// Use cases: video filters that make a new frame from each input frame
// (the frame-rate limiter).
//
// A subclass overrides what CTransformFilter asks for (CheckInputType,
// CheckTransform, GetMediaType, DecideBufferSize, Transform); it may
// override ShouldSkipFrame.
//
// Quality: a quality message from downstream saying a frame came late by
// more than a frame's duration makes the filter skip frames (without calling
// Transform) until the lateness is made up, one frame duration per skipped
// frame; sync points are never skipped when a stream has others that are
// not. A message saying the renderer is on time ends the skipping. Without
// quality messages nothing is ever skipped. Skipped frames count like frames
// Transform dropped: the next delivered frame is a discontinuity and
// EC_QUALITY_CHANGE goes to the graph once per run.
#pragma once

#include <atomic>

#include "dshow/transform.h"

class CVideoTransformFilter : public CTransformFilter {
public:
    CVideoTransformFilter(const char* pName, IUnknown* pUnk, REFCLSID clsid);

    HRESULT Receive(IMediaSample* pSample) override;
    // Takes the lateness of a quality message (S_OK: handled here).
    HRESULT AlterQuality(Quality q) override;
    HRESULT EndFlush() override;
    HRESULT StartStreaming() override;

    // Whether the frame should be dropped to catch up.
    virtual bool ShouldSkipFrame(IMediaSample* pIn);

    // How late downstream said it was (100-ns units; 0 when on time).
    REFERENCE_TIME Lateness() const { return m_itrLate; }

protected:
    std::atomic<REFERENCE_TIME> m_itrLate{0};  // written by quality messages and the streaming thread
    bool m_bSawNonSyncPoint = false;            // streaming thread only
};
