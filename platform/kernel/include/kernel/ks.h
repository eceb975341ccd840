// Kernel streaming: the shapes a streaming driver and its client share.
// Identifiers of properties, events and mediums; data formats and ranges;
// stream headers; allocator framing; the property and event tables a driver
// declares (with the members lists behind basic support); topology; and the
// standard sets, categories and pin names. GUID values and layouts are the
// published ones; records that hold pointers keep this platform's pointer
// size, so code sizes them with sizeof.
#pragma once

#include "kernel/io.h"
#include "kernel/types.h"
#include "win32/kscommon.h"  // KSIDENTIFIER, KSPROPERTY, KSPIN_MEDIUM, KSMULTIPLE_ITEM
#include "win32/vartype.h"   // VT_I4 and the other value types


// Each request type is a bit of its own, so one flags word can carry several, as the AccessFlags
// of a property description do for get and set.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSPROPERTY_TYPE_RELATIONS = 0x00000400;
inline constexpr ULONG KSPROPERTY_TYPE_DEFAULTVALUES = 0x00010000;

inline constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
inline constexpr ULONG KSEVENT_TYPE_BASICSUPPORT = 0x00000200;


// ---- formats ----

union KSDATAFORMAT {
    struct {
        // Counts the whole format: these 64 bytes plus the block that Specifier announces behind
        // them. A reader should check it before touching that block.
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    // Never read as a value; it gives the record eight-byte alignment, so a format block placed
    // right behind it starts aligned as well.
    LONGLONG Alignment;
};
// Four ULONGs make 16 bytes and three GUIDs 48. The specifier's block starts at this offset, so a
// change in size would shift every format.
static_assert(sizeof(KSDATAFORMAT) == 64);
using PKSDATAFORMAT = KSDATAFORMAT*;
using KSDATARANGE = KSDATAFORMAT;
using PKSDATARANGE = KSDATARANGE*;

// Says that a list of attributes follows the format, so the format alone is not the whole record.
inline constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x00000002;
inline constexpr ULONG KSDATAFORMAT_TEMPORAL_COMPRESSION = 0x00000001;

// The values are in order of activity. A stream goes up and down one step at a time, so code may
// compare states to tell which way a change goes.
enum KSSTATE { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
using PKSSTATE = KSSTATE*;

// Seen from the filter: IN is data flowing into it through the pin, OUT is data leaving it.
enum KSPIN_DATAFLOW { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };

// ---- stream headers ----

struct KSTIME {
    // The time in 100 ns units is Time x Numerator / Denominator. A 90 kHz clock uses 1000 / 9:
    // 90000 ticks x 1000 / 9 = 10,000,000, one second. A zero Denominator therefore makes the time
    // unusable.
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
};

struct KSSTREAM_HEADER {
    ULONG Size;  // this header plus the media-specific extension behind it
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    // The capacity of the buffer at Data, in bytes. DataUsed says how many of them hold data and
    // must not exceed it.
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
};
using PKSSTREAM_HEADER = KSSTREAM_HEADER*;

inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT = 0x00000001;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_PREROLL = 0x00000002;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TYPECHANGED = 0x00000008;
// PresentationTime means something only when this bit is set; DURATIONVALID does the same for
// Duration. Without the bits a reader must not take a zero there for a real time.
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY = 0x00000040;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE = 0x00000080;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DURATIONVALID = 0x00000100;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

struct KSALLOCATOR_FRAMING {
    // One word under two names: options when an allocator is created, requirements when a pin
    // states what it needs.
    union {
        ULONG OptionsFlags;
        ULONG RequirementsFlags;
    };
    ULONG PoolType;
    ULONG Frames;
    ULONG FrameSize;
    // An alignment mask, one less than the alignment: 7 asks for frames on eight-byte boundaries.
    ULONG FileAlignment;
    ULONG Reserved;
};
// The union counts once, so there are six ULONGs of four bytes.
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER = 0x00000001;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY = 0x00000004;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE = 0x00000008;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;

// ---- property tables ----

struct KSPROPERTY_MEMBERSHEADER {
    ULONG MembersFlags;  // KSPROPERTY_MEMBER_*
    ULONG MembersSize;   // bytes of one member
    ULONG MembersCount;
    ULONG Flags;         // KSPROPERTY_MEMBER_FLAG_*
};
inline constexpr ULONG KSPROPERTY_MEMBER_RANGES = 0x00000001;
inline constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 0x00000002;
// These kinds are numbers, not bits: 3 is also RANGES | STEPPEDRANGES, so compare the whole value
// instead of testing single bits.
inline constexpr ULONG KSPROPERTY_MEMBER_VALUES = 0x00000003;
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_DEFAULT = 0x00000001;

struct KSPROPERTY_MEMBERSLIST {
    KSPROPERTY_MEMBERSHEADER MembersHeader;
    // Untyped, so the header alone describes the array: it must hold MembersCount entries of
    // MembersSize bytes, in the shape MembersFlags names. The compiler cannot check that they
    // agree.
    const VOID* Members;
};

struct KSPROPERTY_VALUES {
    KSIDENTIFIER PropTypeSet;  // KSPROPTYPESETID_General and a variant type (VT_I4 ...)
    // Counts lists, not members: a range and a default value are two lists with one member each.
    ULONG MembersListCount;
    const KSPROPERTY_MEMBERSLIST* MembersList;
};
using PKSPROPERTY_VALUES = KSPROPERTY_VALUES*;


struct KSPROPERTY_BOUNDS_LONG {
    // Both views share the same eight bytes, and the property's variant type decides which one
    // applies. A signed minimum of -1 reads as 4294967295 through the unsigned view.
    union {
        struct {
            LONG SignedMinimum;
            LONG SignedMaximum;
        };
        struct {
            ULONG UnsignedMinimum;
            ULONG UnsignedMaximum;
        };
    };
};

struct KSPROPERTY_STEPPING_LONG {
    // The distance between neighbouring valid values, counted from the minimum: bounds 0 to 255
    // with a delta of 5 allow 0, 5, 10 and so on up to 255.
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
};

// The answer to a basic-support request: followed (DescriptionSize bytes in
// all) by MembersListCount headers, each followed by its members.
struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    // For one stepped range this is 40 + 16 for the header + 16 for the range = 72. Adding a
    // default list with one LONG brings 16 + 4 more, 92 in all. A client can ask for the
    // description alone first and then size its buffer from this field.
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};
// The identifier takes 24 bytes and the four ULONGs 16; the first list header starts right behind
// them.
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

struct IRP;
using PFNKSHANDLER = NTSTATUS (*)(IRP* irp, KSIDENTIFIER* request, VOID* data);

// A driver's declaration of one property. Stream-class drivers fill the
// handler fields with a yes/no (GetSupported, SetSupported): the class
// checks them and the minimum sizes, then passes the request on.
struct KSPROPERTY_ITEM {
    ULONG PropertyId;
    // The flag lies over the first byte of the pointer, so a table must be read in the form it was
    // filled in. Read as a flag, a handler address means nothing.
    union {
        PFNKSHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    // The smallest request the property accepts, in bytes. A property whose request carries more
    // than the plain KSPROPERTY gives the size of its larger record here, so that the extra fields
    // can be read.
    ULONG MinProperty;
    ULONG MinData;
    union {
        PFNKSHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    const KSPROPERTY_VALUES* Values;
    ULONG RelationsCount;
    const KSPROPERTY* Relations;
    PFNKSHANDLER SupportHandler;
    ULONG SerializedSize;
};
using PKSPROPERTY_ITEM = KSPROPERTY_ITEM*;

// Only pointers to this type are used here, so the declaration is enough.
struct KSFASTPROPERTY_ITEM;

struct KSPROPERTY_SET {
    const GUID* Set;
    // Must match the length of the array at PropertyItem; a larger count would make a search by
    // PropertyId run past its end.
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const KSFASTPROPERTY_ITEM* FastIoTable;
};
using PKSPROPERTY_SET = KSPROPERTY_SET*;

struct KSMETHOD_SET;
using PKSMETHOD_SET = KSMETHOD_SET*;

// ---- events ----

inline constexpr ULONG KSEVENTF_EVENT_HANDLE = 0x00000001;
inline constexpr ULONG KSEVENTF_SEMAPHORE_HANDLE = 0x00000002;
inline constexpr ULONG KSEVENTF_EVENT_OBJECT = 0x00000004;
inline constexpr ULONG KSEVENTF_DPC = 0x00000010;

struct KSEVENTDATA {
    ULONG NotificationType;
    // NotificationType picks the member: EventHandle for KSEVENTF_EVENT_HANDLE, EventObject for
    // KSEVENTF_EVENT_OBJECT. Reading the other one would take a handle for a pointer or the
    // reverse.
    union {
        struct {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            PVOID Event;
            // The priority boost for the threads that the signal wakes.
            KPRIORITY Increment;
            ULONG_PTR Reserved;
        } EventObject;
    };
};
using PKSEVENTDATA = KSEVENTDATA*;

// Declared ahead because the handler types below name it, while its definition needs KSEVENT_ITEM,
// which in turn holds those handlers.
struct KSEVENT_ENTRY;
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;
using PFNKSADDEVENT = NTSTATUS (*)(IRP* irp, PKSEVENTDATA eventData, KSEVENT_ENTRY* eventEntry);
using PFNKSREMOVEEVENT = VOID (*)(PFILE_OBJECT fileObject, KSEVENT_ENTRY* eventEntry);

struct KSEVENT_ITEM {
    ULONG EventId;
    ULONG DataInput;       // minimum size of the client's KSEVENTDATA
    ULONG ExtraEntryData;  // bytes the driver wants behind the entry
    PFNKSADDEVENT AddHandler;
    PFNKSREMOVEEVENT RemoveHandler;
    PFNKSHANDLER SupportHandler;
};

struct KSEVENT_SET {
    const GUID* Set;
    ULONG EventsCount;
    const KSEVENT_ITEM* EventItem;
};
using PKSEVENT_SET = KSEVENT_SET*;

// An enabled event, as the class hands it to the driver. The driver keeps
// the pointer and names it when it signals; ExtraEntryData bytes follow.
struct KSEVENT_ENTRY {
    // Links the entry into a list of enabled events. An entry must be unlinked before its memory
    // goes, or its neighbours would point at freed memory.
    LIST_ENTRY ListEntry;
    PVOID Object;
    PKSEVENTDATA EventData;
    ULONG NotificationType;
    // This and EventItem are pointers into event tables, not copies, so the tables must outlive
    // every enabled event.
    const KSEVENT_SET* EventSet;
    const KSEVENT_ITEM* EventItem;
    PFILE_OBJECT FileObject;
    ULONG SemaphoreAdjustment;
    ULONG Reserved;
    ULONG Flags;
};

// ---- topology ----

struct KSTOPOLOGY_CONNECTION {
    // A node number is an index into the TopologyNodes array. The value (ULONG)-1 stands for the
    // filter itself, and the pin beside it is then one of the filter's own pins.
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

struct KSTOPOLOGY {
    ULONG CategoriesCount;
    const GUID* Categories;
    ULONG TopologyNodesCount;
    const GUID* TopologyNodes;
    ULONG TopologyConnectionsCount;
    const KSTOPOLOGY_CONNECTION* TopologyConnections;
    // Runs parallel to TopologyNodes: entry i names node i, so both arrays need TopologyNodesCount
    // entries.
    const GUID* TopologyNodesNames;
    ULONG Reserved;
};
using PKSTOPOLOGY = KSTOPOLOGY*;

// ---- standard identifiers ----

inline constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;

DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

// Major types
DEFINE_GUID(KSDATAFORMAT_TYPE_VIDEO, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_TYPE_ANALOGVIDEO, 0x0482DDE1, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);
DEFINE_GUID(KSDATAFORMAT_TYPE_ANALOGAUDIO, 0x0482DEE1, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65);
DEFINE_GUID(KSDATAFORMAT_TYPE_VBI, 0xF72A76E1, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);

// Subtypes
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x6DBA3190, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_RAW8, 0xCA20D9A0, 0x3E3E, 0x11D1, 0x9B, 0xF9, 0x00, 0xC0, 0x4F, 0xBB, 0xDE, 0xBF);
// The RGB subtypes have GUIDs of their own and do not follow the FOURCC pattern, so
// KsFourccSubtype cannot produce them.
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_RGB24, 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_RGB555, 0xE436EB7C, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_RGB565, 0xE436EB7B, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);

// The subtype of a FOURCC ("YUY2", "I420", "MJPG" ...):
// {XXXXXXXX-0000-0010-8000-00AA00389B71}.
constexpr GUID KsFourccSubtype(DWORD fourcc)
{
    // The first character is in the lowest byte: "YUY2" is 0x32595559 and gives
    // {32595559-0000-0010-8000-00AA00389B71}.
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// Format specifiers
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// A specifier tells which structure lies behind the KSDATAFORMAT. Check it, and FormatSize, before
// casting: VIDEOINFO and VIDEOINFO2 headers are laid out differently.
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO, 0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO2, 0xF72A76A0, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59,
            0x5A);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_ANALOGVIDEO, 0x0482DDE0, 0x7817, 0x11CF, 0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB,
            0x65);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_VBI, 0xF72A76E0, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);

// Filter categories (the device interfaces a filter is found by)
DEFINE_GUID(KSCATEGORY_VIDEO, 0x6994AD05, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_STILL, 0xFB6C428A, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
DEFINE_GUID(KSCATEGORY_TVTUNER, 0xA799A800, 0xA46D, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4);
DEFINE_GUID(KSCATEGORY_CROSSBAR, 0xA799A801, 0xA46D, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4);
DEFINE_GUID(KSCATEGORY_TVAUDIO, 0xA799A802, 0xA46D, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4);

// Pin names (and categories)
DEFINE_GUID(PINNAME_VIDEO_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
DEFINE_GUID(PINNAME_VIDEO_PREVIEW, 0xFB6C4282, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
DEFINE_GUID(PINNAME_VIDEO_ANALOGVIDEOIN, 0xFB6C4283, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
DEFINE_GUID(PINNAME_VIDEO_VBI, 0xFB6C4284, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
// The same GUID as KSCATEGORY_STILL, so the value alone does not tell a pin name from a category;
// the place it is used in does.
DEFINE_GUID(PINNAME_VIDEO_STILL, 0xFB6C428A, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);

// Stream and pin property sets
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
// A second spelling of the same set, so both names compare equal.
#define PROPSETID_CONNECTION KSPROPSETID_Connection
DEFINE_GUID(KSPROPSETID_Stream, 0x65AABA60, 0x98AE, 0x11CF, 0xA1, 0x0D, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);
DEFINE_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);

// An id has a meaning only together with its set: 1 is the priority here but the latency in
// KSPROPERTY_AUDIO. Match the set's GUID before the id.
enum KSPROPERTY_CONNECTION {
    KSPROPERTY_CONNECTION_STATE = 0,
    KSPROPERTY_CONNECTION_PRIORITY = 1,
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4,
    KSPROPERTY_CONNECTION_ACQUIREORDERING = 5,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6,
    KSPROPERTY_CONNECTION_STARTAT = 7,
};

enum KSPROPERTY_AUDIO {
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_POSITION = 5,
};

struct KSAUDIO_POSITION {
    // Offsets count bytes, and 64 bits keep them from wrapping: at 192,000 bytes a second (48 kHz,
    // stereo, 16 bits) a ULONG would wrap after about 6.2 hours.
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
