// LumacordAud's chip object: it owns no hardware and forwards the audio
// operations to LumacordCap's chip object, which LumacordCap publishes in
// the chip table while it runs (its handle in the Settings value
// "KDEncoder"). Every forwarded call reads the value afresh and holds a
// table reference for the call's length, so a LumacordCap that stops (or a
// value left over or written by anyone else) is never called through.
#pragma once

#include "lumacord/AsicBase.h"
#include "lumacord/DeviceKeys.h"

class CAsicProxy : public CAsicBase {
public:
    // Reads the device descriptor below `lowerDevice` for the device's ids;
    // null when it cannot be read or there is no pool.
    static CAsicProxy* Create(PDEVICE_OBJECT lowerDevice);
    explicit CAsicProxy(PCWSTR parametersPath);

    VOID Destroy(BOOLEAN deleteObject) override;
    NTSTATUS Start() override { return STATUS_SUCCESS; }
    LONG Stop(ULONG reason) override;
    BRIDGE_DEVICE_INFO* GetDeviceInfo() override { return &info_; }
    ULONG OpenAudio(ChipClient* client) override { return OpenClient(kCapture, client); }
    ULONG OpenAudioPreview(ChipClient* client) override { return OpenClient(kPreview, client); }
    VOID CloseAudio() override { CloseClient(kCapture); }
    VOID CloseAudioPreview() override { CloseClient(kPreview); }
    LONG StartAudio() override { return StartStop(kCapture, true); }
    LONG StopAudio() override { return StartStop(kCapture, false); }
    LONG StartAudioPreview() override { return StartStop(kPreview, true); }
    LONG StopAudioPreview() override { return StartStop(kPreview, false); }
    ULONG ReadSetting(PCWSTR name, PULONG value) override { return ReadDeviceDword(settingsPath_, name, value); }
    ULONG WriteSetting(PCWSTR name, ULONG value) override { return WriteDeviceDword(settingsPath_, name, value); }
    ULONG ReadParameter(PCWSTR name, PVOID buffer, ULONG size) override
    {
        return ReadDeviceBytes(paramsPath_, name, buffer, size);
    }
    ULONG WriteParameter(PCWSTR name, const VOID* data, ULONG size) override
    {
        return WriteDeviceBytes(paramsPath_, name, data, size);
    }
    ULONG IsPresent() override { return FindChip() != 0 ? 1 : 0; }
    ULONGLONG GetAudioTime() override;
    VOID SetAudioTime(ULONGLONG time) override;

    // The handle "KDEncoder" holds now (0 = none), kept for the audio clock.
    ULONG FindChip();
    ULONG StopReason() const { return stopReason_; }
    PCWSTR ParametersPath() const { return paramsPath_; }

private:
    enum Client { kCapture = 0, kPreview = 1 };
    ULONG OpenClient(Client which, ChipClient* client);
    VOID CloseClient(Client which);
    LONG StartStop(Client which, bool start);

    WCHAR paramsPath_[kBridgePathChars] = {};
    WCHAR settingsPath_[kBridgePathChars] = {};
    // The handle last read; read at DISPATCH_LEVEL by the audio clock.
    volatile LONG cachedHandle_ = 0;
    // The handle each client was opened on: its close, start and stop go to
    // that chip only, never to one LumacordCap published after it.
    ULONG openedOn_[2] = {};
    ULONG stopReason_ = 0;
    BRIDGE_DEVICE_INFO info_{};
};
