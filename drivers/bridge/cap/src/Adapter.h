// LumacordCap's driver and adapter: the adapter (the stream-class device
// extension) creates the chip object, decides which pins exist, registers
// the capture filter (and the crossbar and tuner filters), routes the device
// property requests to the property objects and handles power changes.
#pragma once

#include "CrossbarTuner.h"
#include "Pins.h"
#include "Properties.h"
#include "driverworks/stream.h"

class CBridgeDriver : public DwStreamDriver {
public:
    NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) override;
    NTSTATUS CreateAdapter(PPORT_CONFIGURATION_INFORMATION config, PVOID extension) override;
};

class CBridgeAdapter : public DwStreamAdapter, public CPinOwner, public CPropertyOwner {
public:
    explicit CBridgeAdapter(PPORT_CONFIGURATION_INFORMATION config);
    ~CBridgeAdapter() override;

    NTSTATUS InitializeDevice() override;
    NTSTATUS GetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS SetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS ChangePowerState(DEVICE_POWER_STATE state) override;
    NTSTATUS HandleOtherRequest(PHW_STREAM_REQUEST_BLOCK srb) override;
    NTSTATUS InitializationComplete() override;

    // CBridgeAdapterHooks
    VOID AddOpenStream() override;
    VOID ReleaseOpenStream() override;
    // CPinOwner
    ULONG MediumInstance() const override { return mediumInstance_; }
    VOID TunerChanged(const KS_TVTUNER_CHANGE_INFO& record) override;
    // CPropertyOwner
    CBridgeStream* StreamAt(ULONG index) override { return static_cast<CBridgeStream*>(GetStream(index)); }

    CAsicBase* Chip() const { return chip_; }
    LONG OpenStreams() const { return openStreams_; }

private:
    VOID ReadWindowsVersion();
    CBridgeStream* ListedStream(ULONG i) const { return static_cast<CBridgeStream*>(streamList_[i]); }

    CAsicBase* chip_ = nullptr;
    CVideoCapturePin capture_;
    CVideoPreviewPin preview_;
    CVideoStillPin still_;
    CAnalogVideoInPin analogIn_;
    CVbiPin vbi_;
    CRawDataPin raw_;
    CAudioCapturePin audio_;
    CProcAmpProps procAmp_;
    CCameraControlProps cameraControl_;
    CVideoControlProps videoControl_;
    CBridgeDeviceProps bridgeDevice_;
    CVideoDecoderProps videoDecoder_;
    CTunerProps tuner_;
    CCrossbarProps crossbar_;
    DwStream* streamList_[7] = {};
    ULONG streamCount_ = 0;
    KSPIN_MEDIUM mediums_[7] = {};
    BOOL directions_[7] = {};
    ULONG mediumInstance_ = 0;
    KSPROPERTY_SET propertySets_[9] = {};
    KSPROPERTY_SET advertised_[9] = {};
    GUID categories_[5] = {};
    KSTOPOLOGY topology_{};
    LONG openStreams_ = 0;
    KMUTEX openLock_;  // the open-stream count and the hooks it runs
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;
};
