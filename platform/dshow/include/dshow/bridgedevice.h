// The Lumacord bridge's own property set, as its capture filter answers it
// through IKsPropertySet (on the filter), and the name and category of its
// raw pin, whose samples are the bytes of the bridge's bulk pipe.
//
// Every item is a 32-byte record: the 24-byte property header, then two
// 32-bit words. Register access takes two calls: a set of
// KSPROPERTY_BRIDGE_REGISTERSELECT with {register, byte count} in the
// words, then a get or set of KSPROPERTY_BRIDGE_REGISTERDATA carrying the
// bytes (at most four) in the first word. The caller passes the whole
// record as the property data and what follows the header as the instance
// data.
#pragma once

#include "dshow/ks.h"
#include "win32/guid.h"
#include "win32/types.h"

DEFINE_GUID(PROPSETID_BRIDGE_DEVICE, 0xDBF94950, 0x1393, 0x1148, 0x4C, 0x5F, 0x43, 0x47, 0x1D, 0x93, 0xE3, 0x96);

enum KSPROPERTY_BRIDGE_DEVICE {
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

struct KSPROPERTY_BRIDGE_S {
    KSPROPERTY Property;
    ULONG Value[2];
};
static_assert(sizeof(KSPROPERTY_BRIDGE_S) == 32);

// The raw pin's name and category.
DEFINE_GUID(PINNAME_BRIDGE_RAW, 0x66A49507, 0x5F97, 0x2B2C, 0x3A, 0x9E, 0xE7, 0xF9, 0x0B, 0x5A, 0x9C, 0x60);
