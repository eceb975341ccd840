// LumacordCap's pins: capture, preview, still, analog video in, VBI, raw
// (the bulk pipe) and audio. Each builds its data ranges from the chip's
// device information and the Parameters values, hands the chip its path's
// parameters, and fills the stream header of every buffer the chip returns.
#pragma once

#include "lumacord/AudioPin.h"
#include "lumacord/BridgeStream.h"

// What the pins ask of their adapter beyond the stream base's hooks.
class CPinOwner : public CBridgeAdapterHooks {
public:
    virtual ULONG MediumInstance() const = 0;
    // A tuner-change record the analog-in pin received.
    virtual VOID TunerChanged(const KS_TVTUNER_CHANGE_INFO& record) = 0;

protected:
    ~CPinOwner() = default;
};

DEFINE_GUID(PINNAME_BRIDGE_RAW, 0x66A49507, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
DEFINE_GUID(PINNAME_BRIDGE_AUDIO, 0x66A49506, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
DEFINE_GUID(MEDIUM_BRIDGE_ANALOGVIDEO, 0x66A49500, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_NONE_VALUE, 0xE436EB8E, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);

// The device summary the video pins build their ranges from: the OR of the
// inputs' standards masks and the largest width, height and frame rate.
struct DeviceSummary {
    ULONG standards = 0;
    LONG width = 0;
    LONG height = 0;
    LONG fps = 0;
};
DeviceSummary Summarise(CAsicBase* chip);

// A 1-byte Parameters value, `fallback` when missing.
UCHAR ReadByteParameter(CAsicBase* chip, PCWSTR name, UCHAR fallback);

class CVideoCapturePin : public CBridgeStream {
public:
    CVideoCapturePin();
    VOID InitializePin(CPinOwner* adapter, CAsicBase* chip);
    ULONG GetFrameCount() override { return chip_->IsPreviewEnabled() ? 6 : 3; }
    ULONG OpenChipPath() override;
    VOID CloseChipPath() override { chip_->CloseCapture(); }
    NTSTATUS StartStreaming() override;
    VOID ResetCounters() override;
    VOID CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32) override;

private:
    LONGLONG lastPicture_ = -1;
    LONGLONG lastTime_ = 0;
    LONGLONG delivered_ = 0;
    LONGLONG firstTime_ = 0;
    LONGLONG lastDrop_ = 0;
};

class CVideoPreviewPin : public CBridgeStream {
public:
    CVideoPreviewPin();
    VOID InitializePin(CPinOwner* adapter, CAsicBase* chip);
    ULONG OpenChipPath() override;
    VOID CloseChipPath() override { chip_->ClosePreview(); }
    VOID CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32) override;
};

class CVideoStillPin : public CBridgeStream {
public:
    CVideoStillPin();
    VOID InitializePin(CPinOwner* adapter, CAsicBase* chip);
    ULONG OpenChipPath() override;
    VOID CloseChipPath() override { chip_->CloseStill(); }
    VOID QueueReadRequest(PHW_STREAM_REQUEST_BLOCK srb) override;
    PHW_STREAM_REQUEST_BLOCK NextReadRequest() override;
    VOID SetVideoControlMode(ULONG mode) override;
    VOID CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32) override;
};

class CAnalogVideoInPin : public CBridgeStream {
public:
    CAnalogVideoInPin();
    VOID InitializePin(CPinOwner* adapter, CAsicBase* chip);
    VOID SetMedium(ULONG instance);
    ULONG GetFrameSize() override { return 16; }
    ULONG OpenChipPath() override { return chip_->OpenAnalogIn(&client_); }
    VOID CloseChipPath() override { chip_->CloseAnalogIn(); }
    NTSTATUS SetState(KSSTATE state) override;
    VOID ReceiveWritePacket(PHW_STREAM_REQUEST_BLOCK srb) override;

private:
    CPinOwner* owner_ = nullptr;
    KSPIN_MEDIUM medium_{};
};

class CVbiPin : public CBridgeStream {
public:
    CVbiPin();
    VOID InitializePin(CPinOwner* adapter, CAsicBase* chip);
    ULONG GetFrameCount() override { return 5; }
    ULONG GetFrameSize() override { return Vbi().BufferSize; }
    ULONG OpenChipPath() override;
    VOID CloseChipPath() override { chip_->CloseVbi(); }
    NTSTATUS StartStreaming() override;
    NTSTATUS StopStreaming() override;
    BOOLEAN VerifyFormat(PKSDATAFORMAT format) override;
    VOID CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32) override;
    // From the analog-in pin, through the adapter.
    VOID TunerChanged(const KS_TVTUNER_CHANGE_INFO& record);

private:
    DwSpinLock tunerLock_;
    KS_TVTUNER_CHANGE_INFO tuner_{};  // guarded by tunerLock_
    bool tunerPending_ = false;       // guarded by tunerLock_
};

class CRawDataPin : public CBridgeStream {
public:
    CRawDataPin();
    VOID InitializePin(CPinOwner* adapter, CAsicBase* chip);
    ULONG GetFrameCount() override { return 5; }
    ULONG OpenChipPath() override;
    VOID CloseChipPath() override { chip_->CloseBulk(); }
    NTSTATUS StartStreaming() override;
    NTSTATUS StopStreaming() override;
    VOID SetVideoControlMode(ULONG mode) override;
    VOID CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32) override;
};
