// The kernel-streaming names that user mode and kernel mode share: the
// identifier of a property, method, event or medium, the counted list, and
// the tuner property set with its status record. A capture proxy sees both
// sides in one source, so each name is defined once, here; kernel/ks.h,
// kernel/ks_media.h and dshow/ks.h take them from this header.
#pragma once

#include "win32/guid.h"
#include "win32/types.h"

// A property, method or event: its set, its id within the set and flags.
// The union gives it the 8-byte alignment the published records rely on.
union KSIDENTIFIER {
    struct {
        GUID Set;
        ULONG Id;
        ULONG Flags;
    };
    LONGLONG Alignment;
};
static_assert(sizeof(KSIDENTIFIER) == 24);
using PKSIDENTIFIER = KSIDENTIFIER*;
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using KSMETHOD = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using PKSEVENT = KSEVENT*;
// A medium: pins of different filters that share one are wired together in
// the device (same set, same id); flags do not take part in the match.
using KSPIN_MEDIUM = KSIDENTIFIER;
using PKSPIN_MEDIUM = KSPIN_MEDIUM*;

// A counted list: the header, then Count items, Size bytes in all.
struct KSMULTIPLE_ITEM {
    ULONG Size;
    ULONG Count;
};
using PKSMULTIPLE_ITEM = KSMULTIPLE_ITEM*;

// The tuner property set.
DEFINE_GUID(PROPSETID_TUNER, 0x6A2E0605, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);

enum KSPROPERTY_TUNER {
    KSPROPERTY_TUNER_CAPS = 0,
    KSPROPERTY_TUNER_MODE_CAPS = 1,
    KSPROPERTY_TUNER_MODE = 2,
    KSPROPERTY_TUNER_STANDARD = 3,
    KSPROPERTY_TUNER_FREQUENCY = 4,
    KSPROPERTY_TUNER_INPUT = 5,
    KSPROPERTY_TUNER_STATUS = 6,
    KSPROPERTY_TUNER_IF_MEDIUM = 7,
};

// The status record (40 bytes; a user-mode caller's instance data is what
// follows the header, 16 bytes).
struct KSPROPERTY_TUNER_STATUS_S {
    KSPROPERTY Property;
    ULONG CurrentFrequency;  // Hz
    ULONG PLLOffset;
    ULONG SignalStrength;
    ULONG Busy;
};
static_assert(sizeof(KSPROPERTY_TUNER_STATUS_S) == 40);
