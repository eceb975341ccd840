// The bridge models with audio and bulk: the 2204, and the 2214 and 2206
// built on it.
//
// The 2204 adds the isochronous audio engine on 0x83 with its ring read by
// two audio clients (LumacordCap's audio pin and LumacordAud's), the bulk
// engine on 0x84 for the raw pin, the audio clock, a KD2205 audio companion
// on the serial bus, the watchdog over both engines, and the publication of
// the chip object to LumacordAud through the chip table.
#pragma once

#include "Asic.h"

class CAsic2204 : public CAsic {
    friend class AsicTestAccess;

public:
    CAsic2204(DwUsbDevice* usb, PCWSTR parametersPath, AsicModel model = AsicModel::K2204);
    ~CAsic2204() override;

    NTSTATUS Start() override;
    LONG Stop(ULONG reason) override;
    ULONG OpenAudio(ChipClient* client) override { return OpenAudioClient(0, client); }
    ULONG OpenAudioPreview(ChipClient* client) override { return OpenAudioClient(1, client); }
    ULONG OpenBulk(ChipClient* client) override;
    VOID CloseAudio() override { CloseAudioClient(0); }
    VOID CloseAudioPreview() override { CloseAudioClient(1); }
    VOID CloseBulk() override;
    LONG StartAudio() override { return StartAudioClient(0); }
    LONG StopAudio() override { return StopAudioClient(0); }
    LONG StartAudioPreview() override { return StartAudioClient(1); }
    LONG StopAudioPreview() override { return StopAudioClient(1); }
    LONG StartBulk() override;
    LONG StopBulk() override;
    VOID ServiceBulk() override;
    LONG SelectAlternateSetting(ULONG index) override;
    ULONG IsVbiSupported() override { return 0; }
    ULONG IsAudioEnabled() override { return audioEnabled_ ? 1 : 0; }
    ULONG IsBulkEnabled() override { return activateBulk_ != 0 ? 1 : 0; }
    ULONGLONG GetAudioTime() override;
    VOID SetAudioTime(ULONGLONG time) override;

    VOID ComputeBufferLayout() override;
    VOID WriteQuality() override;
    UCHAR EncodeFrameRate(ULONG rate, ULONG maximum) override;
    LONG SetRecoveryMode(ULONG on) override;
    VOID HandleMessage(ULONG code) override;
    VOID CheckWatchdog() override;
    LONG LoadParameters() override;
    VOID CreatePeripheral() override;

    virtual LONG StartAudioPipe();
    virtual LONG StopAudioPipe();

    // ---- the audio engine ----
    LONG StartAudioIso();
    VOID StopAudioIso();
    bool AudioIsoRunning() const { return audioRunning_; }
    ULONG BlockSize() const { return blockSize_; }
    ULONG DeviceBits() const { return deviceBits_; }
    UCHAR Register50() const { return reg50_[0]; }
    const UCHAR* Companion() const { return companion_; }

    // ---- the bulk engine ----
    LONG StartBulkPipe();
    VOID StopBulkPipe();

    // The negated G.711 expansions the A-law and mu-law writers use.
    static SHORT ALawSample(UCHAR code);
    static SHORT MuLawSample(UCHAR code);

protected:
    ULONG Pipes(DwUsbPipe** pipes) override;
    ULONG OpenAudioClient(int index, ChipClient* client);
    VOID CloseAudioClient(int index);
    LONG StartAudioClient(int index);
    LONG StopAudioClient(int index);
    LONG WriteAudioRegisters() { return WriteRegisters(50, reg50_, 2); }
    LONG WriteCompanion();
    static VOID AudioCompletion(DwUsbTransfer* transfer, PVOID context);
    // As TakeVideoTransfer, for the audio engine.
    bool TakeAudioTransfer(TransferNode& node, const IsoTransferResult& result);
    static VOID BulkCompletion(DwUsbTransfer* transfer, PVOID context);
    bool ParseAudioTransfer(ULONG packets, const ULONG* offsets, const ULONG* lengths, const NTSTATUS* statuses,
                            PUCHAR data);
    VOID WriteAudio(const UCHAR* data, ULONG count);
    VOID AudioRingWrite(const UCHAR* data, ULONG count);
    ULONG AudioAvailable(int client) const;
    VOID DeliverAudio();
    VOID AudioFailed();
    VOID ConvertPcm(PUCHAR buffer, ULONG count) const;
    ULONG BulkAvailable() const { return bulkWrite_ - bulkRead_; }
    VOID BulkRead(PUCHAR out, ULONG count);

    DwUsbPipe audioPipe_{0x83};
    DwUsbPipe bulkPipe_{0x84};
    UCHAR configurationValue_ = 1;

    // -- Parameters --
    UCHAR activateAudio_[5] = {};
    bool audioEnabled_ = false;
    UCHAR activateBulk_ = 0;
    UCHAR kd2205Address_ = 0;
    UCHAR stripDataLimit_ = 0;
    UCHAR dviYuvReorder_ = 0;
    UCHAR minDenominator_ = 0;
    UCHAR clock12Enable_ = 0;
    UCHAR clock16Enable_ = 0;
    bool watchdogPresent_ = false;
    UCHAR watchdogTimeout_ = 0;
    UCHAR extendedDram_ = 0;

    // -- clients (guarded by clientLock_ against the completions) --
    ChipClient* audio_[2] = {};
    bool audioClientRunning_[2] = {};
    ChipClient* bulk_ = nullptr;
    bool bulkRunning_ = false;
    ULONG audioChannels_ = 0, audioBits_ = 0, audioRate_ = 0;
    ULONG deviceBits_ = 8;
    ULONG blockSize_ = 1;
    enum class Encoding { Pcm, ALaw, MuLaw } encoding_ = Encoding::Pcm;

    // -- the audio clock --
    ULONGLONG audioTime_ = 0;
    ULONGLONG audioReference_ = 0;

    UCHAR reg50_[2] = {0xC0, 0};
    UCHAR companion_[2] = {5, 8};

    // -- the audio engine --
    TransferNode audioNodes_[2];
    HeldTransfer audioHold_;
    bool audioHeld_ = false;
    ULONG audioExpected_ = 0;
    bool waitingForSilence_ = false;
    KEVENT silenceEvent_;
    ULONG audioEmptyPackets_ = 0;
    volatile bool audioStopping_ = false;
    volatile bool audioFailed_ = false;
    bool audioRunning_ = false;
    std::atomic<ULONG> audioCompletions_{0};
    ULONG lastWatchedAudio_ = 0;
    ULONG lastWatchedVideoCompletions_ = 0;
    PUCHAR audioRing_ = nullptr;
    ULONG audioWrite_ = 0;
    ULONG audioRead_[2] = {};
    bool firstBuffer_[2] = {true, true};

    // -- the bulk engine --
    TransferNode bulkNode_;
    PUCHAR bulkRing_ = nullptr;
    ULONG bulkWrite_ = 0;
    ULONG bulkRead_ = 0;
    ULONG bulkTransferSize_ = 0;
    volatile bool bulkStopping_ = false;
    bool bulkPipeRunning_ = false;
    bool bulkLossSeen_ = false;  // a completion dropped bytes; the restart it asked for is due
    bool bulkGap_ = false;       // the next chunk a client gets follows bytes that were dropped
};

class CAsic2214 : public CAsic2204 {
public:
    CAsic2214(DwUsbDevice* usb, PCWSTR parametersPath);
    LONG SelectVideoInput(ULONG input) override { return input == 0 ? 0 : ASIC_E_INVALID; }
    LONG GetVideoInput() override { return 0; }
    LONG SelectCrossbarInput(ULONG row) override;
    LONG SelectAudioInput(ULONG input) override;
    LONG MuteAudioInput() override { return 0; }
    VOID BuildDeviceInfo() override;
    VOID LoadInputParameters(DwRegistryKey& key, ULONG input) override;
    LONG LoadParameters() override;
    VOID FreeParameters() override;
    VOID CreatePeripheral() override;

private:
    ULONG Rows() const;
    ULONG standardRow_ = 0;
    UCHAR rowVin1_[6] = {};
    UCHAR rowVin2_[6] = {};
    UCHAR rowSerialMode_[6][4] = {};
    UCHAR rowPins_[6] = {};
    ParamBlock rowFeatures_[6][16];
    SerialTable rowFeatureViews_[6][16];
};

class CAsic2206 : public CAsic2204 {
public:
    CAsic2206(DwUsbDevice* usb, PCWSTR parametersPath);
    NTSTATUS Start() override;
    LONG LoadParameters() override;
    ULONG ValidateFrame(PUCHAR frame, ULONG bytes) override;
    ULONG AllocateFrameBuffers(ULONG width, ULONG height) override;
    VOID ComputeBufferLayout() override;
    VOID ResetEncoder() override;
    VOID WriteQuality() override;
    LONG SetRecoveryMode(ULONG on) override { return CAsic::SetRecoveryMode(on); }

private:
    ULONG maxCompressedFrame_ = 0;
};

