// The chip object's interface: what the pins, the property objects, the
// capture engine and LumacordAud's proxy call on the model of one attached
// bridge. LumacordCap's chip family (CAsic and its models) and LumacordAud's
// CAsicProxy implement it; the operations are declared in their slot order.
//
// Chip operations return 0 or a negative chip result code; device start
// returns a kernel status; the open operations return 0 for a refusal and
// nonzero for success.
#pragma once

#include <new>

#include "kernel/kernel.h"

// Result codes of chip operations.
inline constexpr LONG ASIC_E_RANGE = -192;          // index or value out of range
inline constexpr LONG ASIC_E_NO_CLIENT = -195;      // StartVideo without a running video client
inline constexpr LONG ASIC_E_NOT_ACTIVE = -196;     // serial peripheral not active
inline constexpr LONG ASIC_E_NOT_SUPPORTED = -197;  // not provided, peripheral missing, no Parameters key
inline constexpr LONG ASIC_E_DEVICE = -198;         // alternate selection failed; chip object absent
inline constexpr LONG ASIC_E_INVALID = -200;        // invalid argument or state

inline constexpr ULONG kAsicPoolTag = MAKE_POOL_TAG('L', 'c', 'A', 's');

struct ChipClient;
class CSerialDevice;

// Register access to the bridge (a second interface of every chip object).
class CAsicRegisters {
public:
    virtual NTSTATUS ReadRegisterByte(ULONG reg, PUCHAR value) = 0;
    virtual NTSTATUS WriteRegisterByte(ULONG reg, UCHAR value) = 0;
    virtual NTSTATUS ReadRegisters(ULONG first, PUCHAR buffer, ULONG count) = 0;
    virtual NTSTATUS WriteRegisters(ULONG first, const UCHAR* buffer, ULONG count) = 0;

protected:
    ~CAsicRegisters() = default;
};

// One video input of the device-information block.
struct BRIDGE_VIDEO_INPUT_INFO {
    ULONG StandardsMask;
    ULONG WindowWidth;
    ULONG WindowHeight;
    ULONG MaxFrameRate;
    ULONG HorzOffsetDefault;
    ULONG HorzOffsetCount;
    ULONG VertOffsetDefault;
    ULONG VertOffsetCount;
};

// One picture feature: its property id, default step and number of steps.
struct BRIDGE_FEATURE_INFO {
    ULONG Identifier;
    ULONG DefaultStep;
    ULONG Steps;
};

// The device-information block, filled at start.
struct BRIDGE_DEVICE_INFO {
    ULONG VideoInputs;
    ULONG CrossbarVideoInputs;
    ULONG CrossbarAudioInputs;
    ULONG Features;
    ULONG Alternates;
    BRIDGE_VIDEO_INPUT_INFO Input[6];
    ULONG CrossbarVideoType[6];
    ULONG CrossbarAudioType[4];
    BRIDGE_FEATURE_INFO Feature[16];
    ULONG AlternatePacketSize[16];
};
static_assert(sizeof(BRIDGE_DEVICE_INFO) == 508);
static_assert(offsetof(BRIDGE_DEVICE_INFO, CrossbarVideoType) == 212);
static_assert(offsetof(BRIDGE_DEVICE_INFO, Feature) == 252);
static_assert(offsetof(BRIDGE_DEVICE_INFO, AlternatePacketSize) == 444);

class CAsicBase {
public:
    // Chip objects live in non-paged pool.
    static void* operator new(std::size_t size) noexcept { return ExAllocatePoolWithTag(NonPagedPool, size, kAsicPoolTag); }
    static void operator delete(void* block) noexcept
    {
        if (block != nullptr) ExFreePoolWithTag(block, kAsicPoolTag);
    }

    CAsicBase() = default;
    CAsicBase(const CAsicBase&) = delete;
    CAsicBase& operator=(const CAsicBase&) = delete;

    virtual VOID Destroy(BOOLEAN deleteObject);  // 0
    virtual NTSTATUS Start() { return STATUS_SUCCESS; }
    virtual LONG Stop(ULONG reason) { return 0; }
    virtual BRIDGE_DEVICE_INFO* GetDeviceInfo() { return nullptr; }
    virtual ULONG OpenAnalogIn(ChipClient* client) { return 0; }
    virtual ULONG OpenPreview(ChipClient* client) { return 0; }  // 5
    virtual ULONG OpenCapture(ChipClient* client) { return 0; }
    virtual ULONG OpenStill(ChipClient* client) { return 0; }
    virtual ULONG OpenVbi(ChipClient* client) { return 0; }
    virtual ULONG OpenAudio(ChipClient* client) { return 0; }
    virtual ULONG OpenAudioPreview(ChipClient* client) { return 0; }  // 10
    virtual ULONG OpenBulk(ChipClient* client) { return 0; }
    virtual VOID CloseAnalogIn() {}
    virtual VOID ClosePreview() {}
    virtual VOID CloseCapture() {}
    virtual VOID CloseStill() {}  // 15
    virtual VOID CloseVbi() {}
    virtual VOID CloseAudio() {}
    virtual VOID CloseAudioPreview() {}
    virtual VOID CloseBulk() {}
    virtual LONG StartVideo() { return ASIC_E_NOT_SUPPORTED; }  // 20
    virtual LONG StopVideo() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG StartVbi() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG StopVbi() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG StartAudio() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG StopAudio() { return ASIC_E_NOT_SUPPORTED; }  // 25
    virtual LONG StartAudioPreview() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG StopAudioPreview() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG StartBulk() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG StopBulk() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG SelectVideoInput(ULONG input) { return ASIC_E_NOT_SUPPORTED; }  // 30
    virtual LONG SetHorzOffsetIndex(ULONG index) { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG SetVertOffsetIndex(ULONG index) { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG ApplyFeature(ULONG feature, LONG step) { return ASIC_E_NOT_SUPPORTED; }
    // The Settings value name of a feature's saved step; `buffer` holds at
    // least 32 characters.
    virtual PWCHAR GetFeatureName(ULONG feature, PWCHAR buffer);
    virtual VOID SaveFeatures() {}  // 35
    virtual VOID SetFeatureValue(ULONG feature, LONG value) {}
    virtual LONG GetFeatureValue(ULONG feature) { return 0; }
    virtual LONG SelectCrossbarInput(ULONG input) { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG SelectAudioInput(ULONG input) { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG MuteAudioInput() { return ASIC_E_NOT_SUPPORTED; }  // 40
    virtual VOID TakeStill() {}
    virtual VOID ServiceBulk() {}
    virtual LONG SelectAlternateSetting(ULONG index) { return ASIC_E_NOT_SUPPORTED; }
    virtual ULONG GetAlternateSetting() { return 0; }
    virtual LONG SetMaxAlternate(ULONG index) { return ASIC_E_NOT_SUPPORTED; }  // 45
    virtual ULONG GetMaxAlternate() { return 0; }
    virtual LONG DetectVideoStandard() { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG GetVideoInput() { return ASIC_E_NOT_SUPPORTED; }
    virtual VOID GetZoomRange(PLONG minimum, PLONG maximum, PLONG defaultValue) {}
    virtual LONG SetZoom(LONG percent) { return ASIC_E_NOT_SUPPORTED; }  // 50
    virtual LONG GetZoom() { return 0; }
    virtual VOID GetPanRange(PLONG minimum, PLONG maximum, PLONG defaultValue) {}
    virtual LONG SetPan(LONG value) { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG GetPan() { return 0; }
    virtual VOID GetTiltRange(PLONG minimum, PLONG maximum, PLONG defaultValue) {}  // 55
    virtual LONG SetTilt(LONG value) { return ASIC_E_NOT_SUPPORTED; }
    virtual LONG GetTilt() { return 0; }
    virtual CSerialDevice* GetPeripheral() { return nullptr; }
    virtual CAsicRegisters* GetRegisterAccess() { return nullptr; }
    virtual ULONG ReadSetting(PCWSTR name, PULONG value) { return 0; }  // 60
    virtual ULONG WriteSetting(PCWSTR name, ULONG value) { return 0; }
    virtual ULONG ReadParameter(PCWSTR name, PVOID buffer, ULONG size) { return 0; }
    virtual ULONG WriteParameter(PCWSTR name, const VOID* data, ULONG size) { return 0; }
    virtual ULONG IsPresent() { return 1; }
    virtual ULONG IsUncompressedOnly() { return 0; }  // 65
    virtual ULONG GetCompressionVariant() { return 1; }
    virtual ULONG IsPreviewEnabled() { return 1; }
    virtual ULONG IsVbiSupported() { return 1; }
    virtual ULONG IsAudioEnabled() { return 0; }
    virtual ULONG IsBulkEnabled() { return 0; }  // 70
    virtual ULONG IsRgb555Disabled() { return 0; }
    virtual ULONGLONG GetAudioTime() { return 0; }
    virtual VOID SetAudioTime(ULONGLONG time) {}  // 73

protected:
    virtual ~CAsicBase() = default;
};

inline VOID CAsicBase::Destroy(BOOLEAN deleteObject)
{
    if (deleteObject) {
        delete this;
    } else {
        this->~CAsicBase();
    }
}

inline PWCHAR CAsicBase::GetFeatureName(ULONG feature, PWCHAR buffer)
{
    static constexpr WCHAR kName[] = u"Feature00";
    for (std::size_t i = 0; i < std::size(kName); ++i) buffer[i] = kName[i];
    return buffer;
}
