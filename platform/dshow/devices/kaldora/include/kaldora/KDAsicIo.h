// The register access that the Kaldora capture filter file gives its
// clients: NewKDAsicIo makes an object that reads and writes single bridge
// registers of the device behind a capture filter.
//
// This stand-in reaches the registers through the capture filter's
// IKsPropertySet and the bridge's own property set (dshow/bridgedevice.h):
// a REGISTERSELECT set {register, length}, then a REGISTERDATA get or set
// with the bytes. The object keeps a reference on the filter's property set
// and makes each select-and-data pair whole, so two threads may use one
// object at once.
#pragma once

#include "com/hresult.h"
#include "dshow/interfaces.h"
#include "win32/types.h"

class KDAsicIo {
public:
    virtual ~KDAsicIo() = default;
    // `length` bytes (1 to 4) from register `reg` on into `buffer`; S_OK or
    // the failure of the device's property call.
    virtual HRESULT ReadRegister(ULONG reg, BYTE* buffer, ULONG length) = 0;
    virtual HRESULT WriteRegister(ULONG reg, BYTE* buffer, ULONG length) = 0;
};

#define KALDORA_API __attribute__((visibility("default")))

// A new register access object for the device of `captureFilter` in *asicIo
// (the caller deletes it), or null there: E_POINTER for null arguments,
// E_NOINTERFACE when the filter has no property set, E_OUTOFMEMORY.
extern "C" KALDORA_API HRESULT NewKDAsicIo(IBaseFilter* captureFilter, KDAsicIo** asicIo);
