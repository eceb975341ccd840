// The camera's own property set: the 96-byte record of every item, the
// same layout for the property and its data, and the item-1 parameter
// block. Tools that talk to the driver build these records; the two
// caller pointers are 32-bit fields that carry the id of a registered
// caller buffer (kernel::CallerBuffer), never an address.
#pragma once

#include <cstddef>

#include "kernel/ks.h"

DEFINE_GUID(PROPSETID_QN_CAMERA, 0xFD3D6D90, 0xBA19, 0x8B40, 0x6C, 0xB8, 0x00, 0xC0, 0x5C, 0xE6, 0x89, 0x40);

// The custom set's record, the same layout for the property and its data.
// The two caller pointers are 32-bit fields: they carry the id of the
// caller's registered buffer, never an address.
struct QN_CAMERA_PROPERTY {
    KSPROPERTY Property;
    ULONG Value;         // item 2 register value; item 8 status
    ULONG Operation;     // item 2: 1 write, other select; item 8: pin state
    ULONG RegisterKind;  // item 2
    UCHAR Reserved1[32];
    USHORT Direction;    // item 4
    USHORT Request;      // item 4 (low byte sent)
    ULONG DataPointer;   // item 4: the caller's data bytes
    ULONG DataLength;    // item 4, request 1
    USHORT RequestValue; // item 4, request 1
    USHORT RequestIndex; // item 4, request 1
    ULONG Reserved2;
    ULONG ParameterBlock;  // items 1 and 7
    ULONG Reserved3;
};
static_assert(sizeof(QN_CAMERA_PROPERTY) == 96);
static_assert(offsetof(QN_CAMERA_PROPERTY, Value) == 24);
static_assert(offsetof(QN_CAMERA_PROPERTY, Direction) == 68);
static_assert(offsetof(QN_CAMERA_PROPERTY, DataPointer) == 72);
static_assert(offsetof(QN_CAMERA_PROPERTY, RequestValue) == 80);
static_assert(offsetof(QN_CAMERA_PROPERTY, ParameterBlock) == 88);

struct QN_CAMERA_VENDOR_COMMAND {
    ULONG Request;
    ULONG Value;
    ULONG Index;
    ULONG GetData;
    UCHAR Data[64];
    ULONG Length;
};
static_assert(sizeof(QN_CAMERA_VENDOR_COMMAND) == 84);
