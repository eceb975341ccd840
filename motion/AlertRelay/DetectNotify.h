// CDetectNotify: one motion alert engine, behind one dn_ handle.
//
// Threads: OnSample runs on the host's streaming thread, CaptureBmp on
// another host thread, the setters on any. m_BufLock guards every field
// below that is not marked otherwise; it is held only for short steps, never
// while the host is called back. What an evaluation reads (the frames, the
// rectangles, the mask) is held by shared ownership, so a setter that drops
// it meanwhile cannot free it under the evaluation or the host's callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "ColorConvert.h"
#include "motion/AlertRelay.h"
#include "win32/win32.h"

class CDetectNotify {
public:
    CDetectNotify();
    virtual ~CDetectNotify();
    CDetectNotify(const CDetectNotify&) = delete;
    CDetectNotify& operator=(const CDetectNotify&) = delete;

    // False when the capture event could not be made.
    bool Created() const { return m_hCaptureEvent != nullptr; }

    bool CaptureBmp(BYTE* buffer, BITMAPINFOHEADER* header);
    bool OnConnected(const BITMAPINFOHEADER* header, const GUID& subtype);
    void OnSample(BYTE* frame);
    bool SetAreaApply(bool apply);
    bool SetAreaFile(const char* path);
    bool SetDetectRects(const DetectRect* rects, int count);
    bool SetDetectState(int state);
    bool SetOnAlertCallBack(OnAlertCallBack callback, void* context);
    bool SetOnGetThresholdCallBack(OnGetThresholdCallBack callback, void* context);
    void SetOptimizeMode(int mode);
    bool SetThreshold(int tenths);

    // The longest a capture waits for a frame.
    static constexpr DWORD kCaptureWaitMs = 1000;
    // The least spacing of evaluations in optimise mode.
    static constexpr DWORD kOptimizeSpacingMs = 200;

private:
    struct FrameBuffer {
        std::unique_ptr<BYTE[]> data;
        std::size_t size = 0;
    };
    using BufferPtr = std::shared_ptr<FrameBuffer>;

    // A loaded mask, locked for its whole life.
    struct AreaMask {
        HGLOBAL block = nullptr;
        const BYTE* pixels = nullptr;
        int width = 0;
        int height = 0;
        int bytesPerPixel = 0;
        // The whole-frame form the statistic reads (PackWholeFrameMask).
        std::vector<BYTE> packed;
        ~AreaMask();
    };
    using MaskPtr = std::shared_ptr<const AreaMask>;
    using RectsPtr = std::shared_ptr<const std::vector<DetectRect>>;
    static MaskPtr MakeMask(HGLOBAL block);

    enum BufOp { BUFOP_ALLOC, BUFOP_FREE, BUFOP_COPY, BUFOP_I420TORGB24, BUFOP_ASSIGN };
    // Every frame-buffer operation, under the buffer lock. A copy or a
    // conversion into a missing buffer does nothing and answers false.
    bool BufferOp(BufOp op, BufferPtr& buffer, const BYTE* source = nullptr, std::size_t bytes = 0,
                  const BufferPtr& assign = nullptr);

    bool IsActive() const;
    void UpdateBuffers();
    void ClampDetectRects();
    void ClearReference();
    // The mask an evaluation of a w x h frame of s bytes per pixel uses
    // (resampled to the frame once when its size differs), or none.
    MaskPtr PrepareAreaMask(int w, int h, int s);

    CRITICAL_SECTION m_BufLock;
    CRITICAL_SECTION m_CaptureLock;  // one capture waits at a time

    BITMAPINFOHEADER m_bih{};
    GUID m_Subtype{};
    bool m_bI420 = false;
    std::size_t m_nFrameBytes = 0;   // bytes of one frame; 0 while the format is unusable
    std::size_t m_nRefBytes = 0;     // bytes a reference buffer must hold
    int m_DetectState = 0;
    BufferPtr m_pRefFrame;
    BufferPtr m_pConvFrame;
    bool m_bHaveRef = false;
    unsigned m_nRefGeneration = 0;   // moves whenever the reference is dropped or its buffers change
    OnAlertCallBack m_pfnOnAlert = nullptr;
    void* m_pOnAlertCtx = nullptr;
    double m_Threshold = 7.0;
    OnGetThresholdCallBack m_pfnOnGetThreshold = nullptr;
    void* m_pOnGetThresholdCtx = nullptr;
    HANDLE m_hCaptureEvent = nullptr;  // set once by the constructor
    BufferPtr m_pCaptureBuf;
    bool m_bCaptureFilled = false;
    RectsPtr m_pRects;                 // none: the whole frame
    bool m_bAreaApply = false;
    MaskPtr m_hAreaMask;
    CColorConvert m_ColorConvert;      // stateless
    bool m_OptimizeMode = false;
};

// The tick count of the last evaluation of any engine in the process.
extern std::atomic<DWORD> g_LastEvaluationTick;
