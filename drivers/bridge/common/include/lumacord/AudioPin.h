// The audio capture pin, shared by LumacordCap and LumacordAud: one PCM
// range from the "ActivateAudio" Parameters value, buffers of a tenth of a
// second filled by the chip's first audio client, time stamps from the
// system clock with a warm-up and a drift check against the stream clock,
// and the latency and position items.
#pragma once

#include "lumacord/BridgeStream.h"

class CAudioCapturePin : public CBridgeStream {
public:
    CAudioCapturePin();

    // Builds the range from "ActivateAudio" (read through the chip object)
    // and the stream information; the name and category are the caller's.
    VOID InitializePin(CBridgeAdapterHooks* adapter, CAsicBase* chip, const GUID* name, const GUID* category);

    ULONG GetFrameCount() override { return 2; }
    ULONG GetFrameSize() override { return buffersPerSecond_ != 0 ? Wave().nAvgBytesPerSec / buffersPerSecond_ : 0; }
    ULONG OpenChipPath() override;
    VOID CloseChipPath() override { chip_->CloseAudio(); }
    NTSTATUS StartStreaming() override;
    NTSTATUS StopStreaming() override;
    VOID ResetCounters() override;
    VOID CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32) override;
    BOOLEAN VerifyFormat(PKSDATAFORMAT format) override;
    NTSTATUS DataIntersection(PSTREAM_DATA_INTERSECT_INFO info, PULONG bytesReturned) override;
    NTSTATUS GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb) override;

    // The audio set's items, also answered as device properties by
    // LumacordAud: latency (8 bytes) and position (16 bytes).
    NTSTATUS GetAudioItem(ULONG id, PVOID data, ULONG size, PULONG returned);

protected:
    ULONG buffersPerSecond_ = 10;
    LONGLONG bufferDuration_ = 1000000;  // 100-ns units
    ULONGLONG startMicroseconds_ = 0;
    ULONGLONG bytesDelivered_ = 0;
    ULONGLONG lastPosition_ = 0;
    ULONGLONG baseTime_ = 0;
    bool warmUp_ = true;
    ULONG counter_ = 0;
    ULONGLONG streamReference_ = 0;
    ULONGLONG systemReference_ = 0;
};
