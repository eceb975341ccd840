// LumacordAud: a second stream-class driver for the Lumacord bridge that
// offers only audio, as a capture filter of its own. The bridge belongs to
// LumacordCap; the audio comes from the second audio client of LumacordCap's
// chip object, reached through CAsicProxy.
#pragma once

#include "AsicProxy.h"
#include "driverworks/stream.h"
#include "lumacord/AudioPin.h"

// The bridge's audio pin; listed by no filter here.
DEFINE_GUID(PINNAME_BRIDGE_AUDIO_CAPTURE, 0x66A49506, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
// The filter's topology node, also the analog-in pin's name and category.
DEFINE_GUID(KSNODETYPE_BRIDGE_AUDIO_IN, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
// A device property set declared without handlers.
DEFINE_GUID(PROPSETID_BRIDGE_AUDIO_RESERVED, 0xABA272C0, 0xB368, 0x4500, 0x87, 0x56, 0xC9, 0x25, 0xC8, 0xE9, 0x1B, 0xB7);

// The audio pin filled by the chip's second audio client: half-second
// buffers unless the downstream allocator chose another size.
class CAudioPreviewPin : public CAudioCapturePin {
public:
    CAudioPreviewPin();
    VOID InitializePin(CBridgeAdapterHooks* adapter, CAsicBase* chip);

    ULONG GetFrameCount() override { return 4; }
    ULONG GetFrameSize() override;
    ULONG OpenChipPath() override;
    VOID CloseChipPath() override { chip_->CloseAudioPreview(); }
    NTSTATUS StartStreaming() override;
    NTSTATUS StopStreaming() override;
    VOID ReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb) override;
    BOOLEAN GetNextBuffer(PUCHAR* buffer, PVOID* request, PULONG frameSize) override;
    VOID CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32) override;

    ULONG BufferBytes() const { return bufferBytes_; }
    LONGLONG BufferDuration() const { return bufferDuration_; }

private:
    // Whole samples of every channel.
    ULONG WholeSamples(ULONG bytes) const;

    ULONG bufferBytes_ = 0;
    bool durationFixed_ = false;
    ULONGLONG buffers_ = 0;
};

// The analog audio input: it exists for the filter's topology and for graph
// building; it never opens.
class CAnalogAudioInPin : public CBridgeStream {
public:
    CAnalogAudioInPin();
    VOID InitializePin(CBridgeAdapterHooks* adapter, CAsicBase* chip);
    ULONG OpenChipPath() override { return 0; }
    BOOLEAN VerifyFormat(PKSDATAFORMAT format) override;
};

class CAudioDriver : public DwStreamDriver {
public:
    NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) override;
    NTSTATUS CreateAdapter(PPORT_CONFIGURATION_INFORMATION config, PVOID extension) override;
};

class CAudioAdapter : public DwStreamAdapter, public CBridgeAdapterHooks {
public:
    explicit CAudioAdapter(PPORT_CONFIGURATION_INFORMATION config);
    ~CAudioAdapter() override;

    NTSTATUS InitializeDevice() override;
    NTSTATUS GetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS SetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb) override { return STATUS_NOT_SUPPORTED; }
    NTSTATUS ChangePowerState(DEVICE_POWER_STATE state) override;
    NTSTATUS HandleOtherRequest(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS InitializationComplete() override;

    // No first-open or last-close work here.
    VOID AddOpenStream() override {}
    VOID ReleaseOpenStream() override {}

    CAsicProxy* Proxy() const { return proxy_; }

private:
    static VOID WaitThreadEntry(PVOID context);
    VOID WaitForVideoDriver();
    VOID StartWaitThread();
    VOID StopWaitThread();
    CBridgeStream* ListedStream(ULONG i) const { return static_cast<CBridgeStream*>(streamList_[i]); }

    CAsicProxy* proxy_ = nullptr;
    CAnalogAudioInPin analogIn_;
    CAudioCapturePin capture_;
    CAudioPreviewPin preview_;
    DwStream* streamList_[2] = {};
    ULONG streamCount_ = 0;
    BOOL directions_[2] = {TRUE, FALSE};
    KSPIN_MEDIUM mediums_[2] = {};
    GUID categories_[2] = {};
    GUID nodes_[1] = {};
    KSTOPOLOGY_CONNECTION connections_[2] = {};
    KSTOPOLOGY topology_{};
    KSPROPERTY_SET propertySets_[2] = {};
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;

    // The wait for LumacordCap after a power-up.
    PVOID waitThread_ = nullptr;
    KEVENT removing_{};
    volatile LONG waitRunning_ = 0;
    volatile LONG waitEnded_ = 1;
};
