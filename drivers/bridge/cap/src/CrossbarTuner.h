// The crossbar and the TV/FM tuner: two filters of the device without
// kernel-streaming pins, joined to the capture filter's analog-in pin by
// mediums. The crossbar switches the chip's crossbar input and audio
// routing; the tuner programs a PLL tuner module over the serial port from
// the parameter sets in the registry.
#pragma once

#include "Properties.h"

class CCrossbarProps {
public:
    static constexpr ULONG kMaxVideo = 6;
    static constexpr ULONG kMaxAudio = 4;
    static constexpr ULONG kMaxPins = 2 + kMaxVideo + kMaxAudio;

    VOID Start(CAsicBase* chip, ULONG mediumInstance);
    NTSTATUS Get(const PropertyRequest& r);
    NTSTATUS Set(const PropertyRequest& r);
    VOID ApplyOnFirstOpen();
    VOID SaveOnLastClose();
    NTSTATUS Register(PDEVICE_OBJECT device);
    bool Configured() const { return videoInputs_ != 0; }
    bool CanRoute(LONG input, ULONG output) const;
    ULONG PinCount() const { return outputs_ + videoInputs_ + audioInputs_; }
    static const KSPROPERTY_ITEM* Items();
    static ULONG ItemCount() { return 4; }

private:
    struct PinRecord {
        ULONG type = 0;
        LONG related = -1;
        KSPIN_MEDIUM medium{};
    };
    CAsicBase* chip_ = nullptr;
    ULONG outputs_ = 0;
    ULONG videoInputs_ = 0;
    ULONG audioInputs_ = 0;
    // Sized for every input the registry can describe (6 video, 4 audio).
    BOOL directions_[kMaxPins] = {};
    KSPIN_MEDIUM mediums_[kMaxPins] = {};
    PinRecord inputs_[kMaxVideo + kMaxAudio];
    PinRecord outputPins_[2];
    LONG currentVideo_ = 0;
    LONG currentAudio_ = 0;
};

// A tuner parameter set ("TunerParams0".. with "TunerParamsEx0"..).
struct TunerParams {
    UCHAR bytes[35] = {};
    ULONG fmIntermediate = 10700000;
    ULONG fmStep = 50000;
    UCHAR offsetBase = 2;
    ULONG Word(ULONG at) const
    {
        return static_cast<ULONG>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    }
};

class CTunerProps {
public:
    VOID Start(CAsicBase* chip, ULONG mediumInstance);
    VOID Refresh() { peripheral_ = chip_ != nullptr ? chip_->GetPeripheral() : nullptr; }
    NTSTATUS Get(const PropertyRequest& r);
    NTSTATUS Set(const PropertyRequest& r);
    VOID ApplyOnFirstOpen();
    VOID SaveOnLastClose();
    VOID RecordTunerChange(const KS_TVTUNER_CHANGE_INFO& record);
    VOID OnConfigurationChanged();
    NTSTATUS Register(PDEVICE_OBJECT device);
    bool Configured() const { return sets_ != 0; }
    // For tests: the PLL bytes last programmed.
    const UCHAR* Pll() const { return pll_; }
    static const KSPROPERTY_ITEM* Items();
    static ULONG ItemCount() { return 6; }

private:
    const TunerParams& CurrentSet();
    VOID ProgramPll(ULONG frequency);
    VOID TuneCurrentMode();

    CAsicBase* chip_ = nullptr;
    CSerialDevice* peripheral_ = nullptr;
    TunerParams params_[6];
    ULONG sets_ = 0;
    KSPIN_MEDIUM mediums_[3] = {};
    BOOL directions_[3] = {TRUE, TRUE, TRUE};
    UCHAR pll_[4] = {0, 0, 0x88, 0};
    ULONG standards_ = 0;
    ULONG lowestTv_ = 0, highestTv_ = 0, lowestFm_ = 0;
    ULONG modesSupported_ = 1;
    ULONG mode_ = 1;
    ULONG frequency_ = 0, tvFrequency_ = 0, fmFrequency_ = 0;
    KS_TVTUNER_CHANGE_INFO lastChange_{};
    LONG lastConfiguration_ = -1;
    ULONG skip_ = 0;
};
