// LumacordCap's chip object: the model of one attached bridge.
//
// CAsic is the generic bridge; CAsic2204 adds the audio and bulk pipes with
// their rings and clients; CAsic2214 reads its inputs as standard rows with
// a multi-input peripheral; CAsic2206 has its own memory layout, encoder
// reset, quantisers, frame check and frame buffers. CreateChipObject picks
// the class by the "AsicVersion" Parameters value.
//
// What lives here, by concern (one source file each):
// - AsicCore.cpp: factory, registry values, parameters and the
//   device-information block, start and stop, stream users and power;
// - AsicRegisters.cpp: register access with its write shadow and the
//   register-image writers;
// - AsicVideo.cpp: the isochronous video engine and its frame ring;
// - AsicProgramming.cpp: window, scaling, rate, quality, bandwidth, inputs,
//   features;
// - AsicCapture.cpp: the video paths, frame writers, stills and the worker;
// - Asic2204.cpp: audio and bulk engines and clients, and the models'
//   overrides.
//
// Locks: the register mutex serialises register traffic and setting
// selection; the chip mutex the video-path operations; the isochronous-start
// mutex StartIsoVideo; the power lock the stream-user count and the power
// state; the client lock the client pointers against the completions that
// call them.
#pragma once

#include <atomic>

#include "Serial.h"
#include "driverworks/registry_key.h"
#include "driverworks/spinlock.h"
#include "driverworks/usb.h"
#include "lumacord/AsicBase.h"
#include "lumacord/ChipClient.h"

class CFrameConverter;
class CRgb24Converter;

// Worker message codes.
enum AsicMessage : ULONG {
    MSG_RESTART_VIDEO = 1,
    MSG_RESTART_AUDIO = 2,
    MSG_RESTART_BULK = 3,
    MSG_START_VIDEO = 4,
    MSG_PERIODIC = 5,
    MSG_RECOVERY_ON = 6,
    MSG_RECOVERY_OFF = 7,
    MSG_TAKE_STILL = 8,
};

enum class AsicModel { Generic, K2204, K2214, K2206 };

inline constexpr ULONG kRegisterCount = 67;
inline constexpr ULONG kFrameQueueEntries = 16;
inline constexpr ULONG kVideoPackets = 16;
inline constexpr ULONG kAudioPackets = 20;
inline constexpr ULONG kAudioRingBytes = 0x50040;
inline constexpr ULONG kBulkRingBytes = 0x8000;
// The frame ring of extended memory, and of uncompressed-only capture, whose
// largest frame (640 x 480 packed, 614,414 bytes) the default ring cannot hold.
inline constexpr ULONG kLargeFrameRingBytes = 0x100000;

// A parameter table read from the registry into pool (null when missing).
struct ParamBlock {
    PUCHAR data = nullptr;
    ULONG size = 0;
    SerialTable View() const { return {data, size}; }
};

// One video input's configuration from the Parameters key.
struct InputConfig {
    ULONG standards = 0;
    USHORT windowWidth = 0;
    USHORT windowHeight = 0;
    UCHAR maxFrameRate = 0;
    ParamBlock initValues;
    ParamBlock horzOffsets;
    ParamBlock vertOffsets;
};

// One isochronous or bulk transfer in flight, with its buffer.
struct TransferNode {
    class CAsic* owner = nullptr;
    ULONG index = 0;
    DwUsbTransfer* transfer = nullptr;
    PUCHAR buffer = nullptr;
    std::atomic<LONG> completions{0};  // transfers completed since the start
    bool inFlight = false;
};

// What one completed isochronous transfer brought: its start frame, its
// packets and the buffer they are in.
struct IsoTransferResult {
    ULONG startFrame = 0;
    ULONG packets = 0;
    const ULONG* offsets = nullptr;
    const ULONG* lengths = nullptr;
    const NTSTATUS* statuses = nullptr;
    PUCHAR data = nullptr;
    ULONG bytes = 0;  // the buffer's size
};

// A completed transfer kept back because it came early.
struct HeldTransfer {
    ULONG startFrame = 0;
    ULONG packets = 0;
    ULONG offsets[kAudioPackets] = {};
    ULONG lengths[kAudioPackets] = {};
    NTSTATUS statuses[kAudioPackets] = {};
    PUCHAR data = nullptr;
};

class CAsic : public CAsicBase, public CAsicRegisters {
public:
    CAsic(DwUsbDevice* usb, PCWSTR parametersPath, AsicModel model = AsicModel::Generic);
    ~CAsic() override;

    // ---- CAsicBase ----
    VOID Destroy(BOOLEAN deleteObject) override;
    NTSTATUS Start() override;
    LONG Stop(ULONG reason) override;
    BRIDGE_DEVICE_INFO* GetDeviceInfo() override { return &info_; }
    ULONG OpenAnalogIn(ChipClient* client) override { return static_cast<ULONG>(AddStreamUser()); }
    ULONG OpenPreview(ChipClient* client) override;
    ULONG OpenCapture(ChipClient* client) override;
    ULONG OpenStill(ChipClient* client) override;
    ULONG OpenVbi(ChipClient* client) override;
    VOID CloseAnalogIn() override { ReleaseStreamUser(); }
    VOID ClosePreview() override;
    VOID CloseCapture() override;
    VOID CloseStill() override;
    VOID CloseVbi() override;
    LONG StartVideo() override;
    LONG StopVideo() override;
    LONG StartVbi() override { return StartVideo(); }
    LONG StopVbi() override { return StopVideo(); }
    LONG SelectVideoInput(ULONG input) override;
    LONG SetHorzOffsetIndex(ULONG index) override;
    LONG SetVertOffsetIndex(ULONG index) override;
    LONG ApplyFeature(ULONG feature, LONG step) override;
    PWCHAR GetFeatureName(ULONG feature, PWCHAR buffer) override;
    VOID SaveFeatures() override;
    VOID SetFeatureValue(ULONG feature, LONG value) override;
    LONG GetFeatureValue(ULONG feature) override;
    LONG SelectCrossbarInput(ULONG input) override;
    LONG SelectAudioInput(ULONG input) override;
    LONG MuteAudioInput() override;
    VOID TakeStill() override;
    LONG SelectAlternateSetting(ULONG index) override;
    ULONG GetAlternateSetting() override { return currentAlternate_; }
    LONG SetMaxAlternate(ULONG index) override;
    ULONG GetMaxAlternate() override { return maxAlternate_; }
    LONG DetectVideoStandard() override;
    LONG GetVideoInput() override { return static_cast<LONG>(currentInput_); }
    VOID GetZoomRange(PLONG minimum, PLONG maximum, PLONG defaultValue) override;
    LONG SetZoom(LONG percent) override;
    LONG GetZoom() override { return zoom_; }
    VOID GetPanRange(PLONG minimum, PLONG maximum, PLONG defaultValue) override;
    LONG SetPan(LONG value) override;
    LONG GetPan() override { return pan_; }
    VOID GetTiltRange(PLONG minimum, PLONG maximum, PLONG defaultValue) override;
    LONG SetTilt(LONG value) override;
    LONG GetTilt() override { return tilt_; }
    CSerialDevice* GetPeripheral() override { return peripheral_; }
    CAsicRegisters* GetRegisterAccess() override { return this; }
    ULONG ReadSetting(PCWSTR name, PULONG value) override;
    ULONG WriteSetting(PCWSTR name, ULONG value) override;
    ULONG ReadParameter(PCWSTR name, PVOID buffer, ULONG size) override;
    ULONG WriteParameter(PCWSTR name, const VOID* data, ULONG size) override;
    ULONG IsUncompressedOnly() override { return uncompressedOnly_; }
    ULONG GetCompressionVariant() override { return compressionVariant_; }
    ULONG IsPreviewEnabled() override { return previewEnable_; }
    ULONG IsVbiSupported() override { return 1; }
    ULONG IsRgb555Disabled() override { return rgb555Disabled_; }

    // ---- CAsicRegisters ----
    NTSTATUS ReadRegisterByte(ULONG reg, PUCHAR value) override { return AccessBridgeRegisters(true, reg, value, 1); }
    NTSTATUS WriteRegisterByte(ULONG reg, UCHAR value) override { return AccessBridgeRegisters(false, reg, &value, 1); }
    NTSTATUS ReadRegisters(ULONG first, PUCHAR buffer, ULONG count) override
    {
        return AccessBridgeRegisters(true, first, buffer, count);
    }
    NTSTATUS WriteRegisters(ULONG first, const UCHAR* buffer, ULONG count) override
    {
        return AccessBridgeRegisters(false, first, const_cast<PUCHAR>(buffer), count);
    }

    // ---- the family's internal operations ----
    virtual LONG PowerUp();
    virtual VOID ComputeBufferLayout();
    virtual LONG ComputeDecimation();
    virtual VOID ResetEncoder();
    virtual VOID BuildDeviceInfo();
    virtual VOID AccumulateFrameSize();
    virtual VOID AdjustQuality();
    virtual VOID WriteQuality();
    virtual UCHAR EncodeFrameRate(ULONG rate, ULONG maximum);
    virtual ULONG ValidateFrame(PUCHAR frame, ULONG bytes);
    virtual VOID HandleMessage(ULONG code) {}
    virtual VOID CheckWatchdog();
    // A preview, capture, still or VBI client runs.
    bool VideoPathWaits() const;
    virtual ULONG AllocateFrameBuffers(ULONG width, ULONG height);
    virtual VOID LoadInputParameters(DwRegistryKey& key, ULONG input);
    virtual LONG LoadParameters();
    virtual VOID FreeParameters();
    virtual VOID CreatePeripheral();
    virtual VOID DeletePeripheral();
    virtual LONG SetOutputSize(ULONG width, ULONG height);
    virtual LONG SetInputWindow(ULONG width, ULONG height);
    virtual LONG SetOutputFormat(ULONG code);
    virtual LONG SetRecoveryMode(ULONG on);
    virtual LONG SetFrameRate(ULONG rate);
    virtual LONG WriteRegister44(ULONG value);
    virtual LONG SwitchFeatureSet(ULONG input);

    LONG AddStreamUser();
    LONG ReleaseStreamUser();
    VOID PowerDown();
    bool Powered() const { return (control_ & 0x20) != 0; }
    LONG StreamUsers() const { return streamUsers_; }
    AsicModel Model() const { return model_; }
    PCWSTR ParametersPath() const { return paramsPath_; }
    ULONG PublishedHandle() const { return publishedHandle_; }

    // ---- registers (AsicRegisters.cpp) ----
    NTSTATUS AccessBridgeRegisters(bool read, ULONG first, PUCHAR buffer, ULONG count);
    LONG WriteControl();
    LONG WriteInputControl();
    LONG WriteLayoutRegisters();
    LONG WriteWindowRegisters(bool force);
    LONG WriteOutputRegisters(bool force);
    VOID WaitReady();
    VOID WaitBusy();

    // ---- the video engine and its ring (AsicVideo.cpp) ----
    LONG StartVideoIsoRing();
    VOID StopVideoIsoRing();
    bool VideoIsoRunning() const { return videoRunning_; }
    ULONG WriteVideoBytes(const UCHAR* data, ULONG count);
    ULONG QueueFrame(ULONG bytes, ULONGLONG time);
    ULONG FramesPending();
    // Copies the oldest frame into `destination` (`capacity` bytes); a frame
    // longer than that is cut there and the rest skipped. The bytes copied;
    // *frameBytes (when given) the frame's whole length.
    ULONG TakeFrame(PUCHAR destination, ULONG capacity, ULONGLONG* time, PULONG frameBytes = nullptr);
    // The same from byte 14 on (the packed mode's frame start).
    ULONG TakeRawFrame(PUCHAR destination, ULONG capacity, ULONGLONG* time, PULONG frameBytes = nullptr);
    ULONG DropFrame();
    VOID ResetVideoRing();

    // ---- programming (AsicProgramming.cpp) ----
    LONG StartIsoVideo();
    LONG StopIsoVideo();
    VOID ParseAlternateSettings();
    LONG SelectStreamingBandwidth();
    LONG SelectIdleBandwidth(bool force);
    LONG ApplyWindow();
    LONG SetHorzOffset(ULONG value);
    LONG SetVertOffset(ULONG value);
    UCHAR ScalingCode() const;
    VOID UpdateFrameSize();
    ULONG FrameSize() const { return frameSize_; }
    ULONG QualityLevel() const { return qualityLevel_; }
    // Register images, for tests and the worker.
    const UCHAR* Shadow() const { return shadow_; }
    UCHAR ControlImage() const { return control_; }

    // ---- the worker (AsicCapture.cpp) ----
    VOID PostMessage(ULONG code);
    ULONG GetMessage();
    VOID StartWorker();
    VOID StopWorker();
    VOID RequestRecovery(bool on);
    VOID OnStillEvent();
    VOID FrameCompleted(ULONGLONG time);

protected:
    // A double-buffered isochronous ring on `pipe` (the video and audio
    // engines each keep one): builds both nodes (the count built; fewer
    // than 2 means out of resources), submits them, and takes them down.
    ULONG MakeIsoRing(TransferNode (&nodes)[2], DwUsbPipe& pipe, ULONG packets, ULONG packet);
    NTSTATUS SubmitIsoRing(TransferNode (&nodes)[2], DwUsbTransfer::Completion completion);
    VOID TakeDownIsoRing(TransferNode (&nodes)[2], ULONG retryMs);

    friend class AsicTestAccess;
    // Reads one Parameters value of at most `size` bytes into `out` (the
    // default stays when missing or too long).
    ULONG ReadParam(DwRegistryKey& key, PCWSTR name, PVOID out, ULONG size);
    VOID ReadParamBlock(DwRegistryKey& key, PCWSTR name, ParamBlock* block);
    static VOID FreeBlock(ParamBlock* block);
    SerialTables Tables() const;
    LONG SelectConfigurationWith(UCHAR value);
    // The pipes of the interface setting: the control and video pipes, and
    // the audio and bulk pipes where the model has them.
    virtual ULONG Pipes(DwUsbPipe** pipes);
    NTSTATUS AllocateVideoRing();
    VOID FreeVideoRing();
    VOID StopPowerDownThread();
    static VOID PowerDownThread(PVOID context);
    static VOID WorkerThread(PVOID context);
    static VOID VideoCompletion(DwUsbTransfer* transfer, PVOID context);
    // Takes one video transfer that completed well on `node` in bus order:
    // parses it (then the one held for it), or holds it when it came early.
    // True: the node goes out again; false: the engine has failed.
    bool TakeVideoTransfer(TransferNode& node, const IsoTransferResult& result);
    static VOID FrameDpcRoutine(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
    // Parses one completed (or held) transfer; false fails the engine.
    bool ParseVideoTransfer(ULONG packets, const ULONG* offsets, const ULONG* lengths, const NTSTATUS* statuses,
                            PUCHAR data);
    bool FrameComplete();
    VOID VideoFailed();
    VOID RunWorker();
    // The frame writers (AsicCapture.cpp).
    VOID SelectFrameWriter();
    VOID RunFrameWriter();
    VOID FreeFrameBuffers();
    VOID ResetPath(ChipClient*& client);
    bool TakeAndCheck(ULONGLONG* time, PULONG bytes);
    ULONG InputMaxRate() const;
    const InputConfig& CurrentInputConfig() const { return inputs_[currentInput_ < 6 ? currentInput_ : 0]; }

    // -- identity and USB --
    AsicModel model_;
    DwUsbDevice* usb_;
    DwUsbPipe controlPipe_{0x01};
    DwUsbPipe videoPipe_{0x82};
    bool settingSelected_ = false;  // the last alternate selection succeeded
    WCHAR paramsPath_[128] = {};
    WCHAR settingsPath_[128] = {};
    volatile ULONG stopReason_ = 0;
    ULONG publishedHandle_ = 0;

    // -- locks --
    KMUTEX registerMutex_;
    KMUTEX chipMutex_;
    KMUTEX isoStartMutex_;
    KMUTEX powerMutex_;     // the stream-user count and the power state
    DwSpinLock clientLock_; // the client pointers, against their completions

    // -- stream users and the delayed power-down --
    LONG streamUsers_ = 0;
    HANDLE powerDownThread_ = nullptr;
    PVOID powerDownObject_ = nullptr;
    KEVENT powerDownEvent_;
    volatile LONG powerDownEnded_ = 1;

    // -- configuration from the Parameters key --
    UCHAR vin1_ = 0, vin2_ = 0;
    UCHAR serialMode_[4] = {};
    UCHAR horzFilter_[3] = {};
    UCHAR vertFilter_ = 0;
    UCHAR intraCycle_ = 15;
    UCHAR audioInputMute_ = 3;
    UCHAR previewEnable_ = 0;
    UCHAR uncompressedOnly_ = 0;
    UCHAR rgb555Disabled_ = 0;
    UCHAR dynamicBandwidthDisable_ = 0;
    InputConfig inputs_[6];
    ParamBlock features_[16];
    ParamBlock crossbarVideo_[6];
    ParamBlock crossbarAudio_[4];
    ParamBlock initValuesEx_;

    LONG featureValues_[16] = {};
    LONG currentFeatureSet_ = -1;
    BRIDGE_DEVICE_INFO info_{};

    // -- register images and the write shadow --
    UCHAR shadow_[kRegisterCount] = {};
    UCHAR control_ = 0;
    UCHAR reg18_ = 0;
    UCHAR layout_[8] = {};     // registers 19-26
    UCHAR input_[2] = {};      // registers 27-28
    UCHAR window_[8] = {};     // registers 29-36
    UCHAR output_[8] = {};     // registers 38-45
    UCHAR recovery_[4] = {};   // registers 46-49
    UCHAR quantiser_[6] = {};  // registers 56-61
    ULONG qualityLevel_ = 0;
    bool windowDeferred_ = false;
    bool outputDeferred_ = false;

    // -- video parameters --
    ULONG outputWidth_ = 0, outputHeight_ = 0;
    ULONG windowWidth_ = 0, windowHeight_ = 0;
    ULONG outputFormat_ = 0;
    ULONG frameSize_ = 0;
    ULONG currentInput_ = 0;
    ULONG baseHorzOffset_ = 0, baseVertOffset_ = 0;
    ULONG horzOffset_ = 0, vertOffset_ = 0;
    LONG zoom_ = 100, pan_ = 0, tilt_ = 0;
    ULONG frameRate_ = 1;
    ULONG qualityPeriod_ = 1;   // N
    LONG frameBudget_ = 0;      // B
    volatile LONG packetSum_ = 0;  // S
    ULONG frameWaitMs_ = 0;     // W
    ULONG alternates_ = 0;
    USHORT packetSizes_[16] = {};
    ULONG largestAlternate_ = 0;
    ULONG smallestAlternate_ = 0;
    ULONG maxAlternate_ = 0;
    ULONG currentAlternate_ = 0;
    bool register4Override_ = false;

    // -- the video engine --
    TransferNode videoNodes_[2];
    HeldTransfer videoHold_;
    bool videoHeld_ = false;
    ULONG videoExpected_ = 0;
    bool waitingForQuiet_ = false;
    KEVENT quietEvent_;
    ULONG emptyPackets_ = 0;
    volatile bool videoStopping_ = false;
    volatile bool videoFailed_ = false;
    bool videoRunning_ = false;
    ULONG currentFrameBytes_ = 0;
    ULONG framesCompleted_ = 0;
    std::atomic<ULONG> videoCompletions_{0};
    ULONGLONG currentFrameTime_ = 0;
    ULONG lastWatchedVideo_ = 0;

    // -- the frame ring (guarded by ringLock_: written by the completion,
    //    read by the frame DPC) --
    DwSpinLock ringLock_;
    ULONG lastFrameBytes_ = 0;
    PUCHAR videoRing_ = nullptr;
    ULONG videoRingSize_ = 0x80000;
    ULONG ringWrite_ = 0;
    ULONG ringRead_ = 0;
    struct QueuedFrame {
        ULONG bytes;
        ULONGLONG time;
    } frameQueue_[kFrameQueueEntries] = {};
    ULONG frameHead_ = 0;
    ULONG frameTail_ = 0;
    ULONG frameBufferLimit_ = 0x80000;

    ULONG blockUnit_ = 64;
    ULONG compressionVariant_ = 1;
    UCHAR decimation_ = 1;

    CSerialDevice* peripheral_ = nullptr;

    // -- the capture engine (AsicCapture.cpp) --
    ChipClient* preview_ = nullptr;
    ChipClient* capture_ = nullptr;
    ChipClient* still_ = nullptr;
    ChipClient* vbi_ = nullptr;
    bool compressed_ = false;
    CFrameConverter* converter_ = nullptr;
    PUCHAR frameBuffer_ = nullptr;
    ULONG frameBufferBytes_ = 0;
    ULONG frameBufferWidth_ = 0, frameBufferHeight_ = 0;
    CRgb24Converter* stillConverter_ = nullptr;
    PUCHAR stillBuffer_ = nullptr;  // a still's frames, copied out of the ring
    ULONG stillBufferBytes_ = 0;
    enum class Writer { Discard, Vbi, RawCapture, CompressedAndPreview, Shared, CaptureAndPreview, CompressedCapture, Capture, Preview };
    Writer writer_ = Writer::Discard;
    ULONG videoMode_ = 0;
    volatile LONG vbiMark_ = 0;
    volatile LONG recoveryMark_ = 0;
    volatile LONG stillInProgress_ = 0;
    volatile LONG lineDoubling_ = 0;
    bool stillTwoFields_ = false;
    KEVENT frameEvent_;
    KDPC frameDpc_;
    ULONG lastWatchedFrames_ = 0;
    ULONG lastWatchedBytes_ = 0;  // the ring's write count at the last watch

    // -- the worker --
    ULONG messages_[256] = {};
    ULONG messageWrite_ = 0;
    ULONG messageRead_ = 0;
    DwSpinLock messageLock_;
    KEVENT workerEvent_;
    volatile LONG workerRun_ = 0;
    volatile LONG workerEnded_ = 1;
    HANDLE workerThread_ = nullptr;
    PVOID workerObject_ = nullptr;
};

CAsicBase* CreateChipObject(PDEVICE_OBJECT lowerDevice);
