// The adapter's property objects: picture features, camera control, video
// control, the bridge's own set and the video decoder; the crossbar and the
// tuner. Each reads its values from the device's Settings key at start,
// applies them to the chip at the adapter's first stream open and writes
// them back at its last close.
#pragma once

#include "lumacord/AsicBase.h"
#include "lumacord/BridgeStream.h"

class CSerialDevice;

DEFINE_GUID(PROPSETID_BRIDGE_DEVICE, 0xDBF94950, 0x1393, 0x1148, 0x4C, 0x5F, 0x43, 0x47, 0x1D, 0x93, 0xE3, 0x96);
DEFINE_GUID(PROPSETID_BRIDGE_RESERVED1, 0xDBF94951, 0x1393, 0x1148, 0x4C, 0x5F, 0x43, 0x47, 0x1D, 0x93, 0xE3, 0x96);
DEFINE_GUID(PROPSETID_BRIDGE_RESERVED2, 0xDBF94952, 0x1393, 0x1148, 0x4C, 0x5F, 0x43, 0x47, 0x1D, 0x93, 0xE3, 0x96);

enum KSPROPERTY_BRIDGE_DEVICE_ITEMS : ULONG {
    KSPROPERTY_BRIDGE_DEVICEINFO = 0,
    KSPROPERTY_BRIDGE_MAXALTERNATE = 1,
    KSPROPERTY_BRIDGE_ALTERNATE = 2,
    KSPROPERTY_BRIDGE_VIDEOINPUT = 3,
    KSPROPERTY_BRIDGE_HORZOFFSET = 4,
    KSPROPERTY_BRIDGE_VERTOFFSET = 5,
    KSPROPERTY_BRIDGE_STILLTRIGGER = 6,
    KSPROPERTY_BRIDGE_REGISTERSELECT = 7,
    KSPROPERTY_BRIDGE_REGISTERDATA = 8,
    KSPROPERTY_BRIDGE_SERIALSELECT = 9,
    KSPROPERTY_BRIDGE_SERIALDATA = 10,
};

// Every item but the device information: the header and two words.
struct KSPROPERTY_BRIDGE_S {
    KSPROPERTY Property;
    ULONG Value[2];
};
static_assert(sizeof(KSPROPERTY_BRIDGE_S) == 32);

// The device information item: the header and the 508-byte block (536
// bytes reported, the last 4 zero).
struct KSPROPERTY_BRIDGE_DEVICEINFO_S {
    KSPROPERTY Property;
    ULONG Words[128];
};
static_assert(sizeof(KSPROPERTY_BRIDGE_DEVICEINFO_S) == 536);

// What the property objects ask of the adapter.
class CPropertyOwner {
public:
    virtual CBridgeStream* StreamAt(ULONG index) = 0;

protected:
    ~CPropertyOwner() = default;
};

// The request's parts: the property, its id and the data buffer.
struct PropertyRequest {
    explicit PropertyRequest(PHW_STREAM_REQUEST_BLOCK srb)
        : srb(srb),
          property(*srb->CommandData.PropertyInfo->Property),
          data(srb->CommandData.PropertyInfo->PropertyInfo),
          size(srb->CommandData.PropertyInfo->PropertyOutputSize)
    {
    }
    template <typename T>
    T* As() const
    {
        return size >= sizeof(T) ? static_cast<T*>(data) : nullptr;
    }
    VOID Returned(ULONG bytes) const { srb->ActualBytesTransferred = bytes; }
    PHW_STREAM_REQUEST_BLOCK srb;
    const KSPROPERTY& property;
    PVOID data;
    ULONG size;
};

// A value's description for basic support: the default right before the
// stepping, so that the values list reads default, delta, reserved, minimum.
struct ValueBlock {
    ULONG lastFlags = 0;
    LONG defaultValue = 0;
    KSPROPERTY_STEPPING_LONG stepping{};
    KSPROPERTY_MEMBERSLIST lists[2] = {};
    KSPROPERTY_VALUES values{};
    VOID Describe(LONG minimum, LONG maximum, LONG delta, LONG defaultValue);
};

class CProcAmpProps {
public:
    VOID Start(CAsicBase* chip);
    NTSTATUS Get(const PropertyRequest& r);
    NTSTATUS Set(const PropertyRequest& r);
    VOID ApplyOnFirstOpen();
    VOID SaveOnLastClose();
    ULONG ItemCount() const { return count_; }
    const KSPROPERTY_ITEM* Items() const { return items_; }

private:
    LONG Find(ULONG id) const;
    CAsicBase* chip_ = nullptr;
    ULONG count_ = 0;
    ValueBlock blocks_[16];
    KSPROPERTY_ITEM items_[16] = {};
};

class CCameraControlProps {
public:
    VOID Start(CAsicBase* chip);
    NTSTATUS Get(const PropertyRequest& r);
    NTSTATUS Set(const PropertyRequest& r);
    VOID ApplyOnFirstOpen();
    VOID SaveOnLastClose();
    ULONG ItemCount() const { return count_; }
    const KSPROPERTY_ITEM* Items() const { return items_; }

private:
    CAsicBase* chip_ = nullptr;
    ULONG count_ = 3;
    ValueBlock blocks_[3];  // zoom, pan, tilt
    KSPROPERTY_ITEM items_[3] = {};
    LONG zoom_ = 100, pan_ = 0, tilt_ = 0;
};

class CVideoControlProps {
public:
    VOID Start(CPropertyOwner* owner, CAsicBase* chip);
    NTSTATUS Get(const PropertyRequest& r);
    NTSTATUS Set(const PropertyRequest& r);
    static const KSPROPERTY_ITEM* Items();
    static ULONG ItemCount() { return 4; }

private:
    ULONG CurrentMaxRate() const;
    CPropertyOwner* owner_ = nullptr;
    CAsicBase* chip_ = nullptr;
};

class CBridgeDeviceProps {
public:
    VOID Start(CAsicBase* chip);
    // After a power return: the chip's register access and peripheral again.
    VOID Refresh();
    NTSTATUS Get(const PropertyRequest& r);
    NTSTATUS Set(const PropertyRequest& r);
    VOID LoadOffsetIndexes();
    VOID ApplyOnFirstOpen();
    VOID SaveOnLastClose();
    static const KSPROPERTY_ITEM* Items();
    static ULONG ItemCount() { return 11; }

private:
    CAsicBase* chip_ = nullptr;
    CAsicRegisters* registers_ = nullptr;
    CSerialDevice* peripheral_ = nullptr;
    ULONG register_ = 0, registerCount_ = 0;
    UCHAR serialAddress_ = 0;
    ULONG serialCount_ = 0;
    LONG configuration_ = -1;
    ULONG maxAlternate_ = 0;
    ULONG horzIndex_[6] = {};
    ULONG vertIndex_[6] = {};
};

class CVideoDecoderProps {
public:
    VOID Start(CAsicBase* chip);
    NTSTATUS Get(const PropertyRequest& r);
    NTSTATUS Set(const PropertyRequest& r);
    VOID ApplyOnFirstOpen();
    VOID SaveOnLastClose();
    bool Present() const { return chip_ != nullptr && chip_->GetDeviceInfo() != nullptr; }
    static const KSPROPERTY_ITEM* Items();
    static ULONG ItemCount() { return 3; }

private:
    CAsicBase* chip_ = nullptr;
    ULONG supported_ = 0;
    ULONG current_ = 0;
};
