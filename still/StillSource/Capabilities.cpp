/*
 * Answers an application's TWAIN capability requests and keeps what has been agreed. OnCapability
 * checks the message against a table of allowed operations, then a dispatcher picks the handler,
 * which answers from the shared negotiation state and the source's current indexes. For MSG_SET
 * the handlers read the application's container into a list of 32-bit items and check it before
 * they change any state. Handlers return a condition code, which OnCapability stores and turns
 * into a return code. ResetNegotiation fills the tables of formats, sizes and mechanisms that the
 * handlers walk, so it belongs before the first request.
 */
#include "Capabilities.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "StillSource.h"
#include "win32/memory.h"

namespace {

// These masks say which messages get past OnCapability; MSG_QUERYSUPPORT reports them to the
// application as they are.
constexpr TW_UINT16 kGetBits = TWQC_GET | TWQC_GETDEFAULT | TWQC_GETCURRENT;  // 13
constexpr TW_UINT16 kAllBits = kGetBits | TWQC_SET | TWQC_RESET;              // 31

// The # operator takes the argument before macro expansion, so the text is the constant's name and
// not its number.
#define CAPABILITY(name, bits) {name, #name, bits}
// An entry with 0 is known by name but refused with TWCC_BADCAP, just as an unlisted capability
// is. Giving an entry operations is not enough by itself: it also needs a case in Handle, whose
// default refuses it.
const CapabilityEntry kCapabilityTable[] = {
    CAPABILITY(CAP_XFERCOUNT, kAllBits),
    CAPABILITY(ICAP_COMPRESSION, kGetBits),
    CAPABILITY(ICAP_PIXELTYPE, kAllBits),
    CAPABILITY(ICAP_UNITS, kAllBits),
    CAPABILITY(ICAP_XFERMECH, kAllBits),
    CAPABILITY(CAP_AUTHOR, 0),
    CAPABILITY(CAP_CAPTION, 0),
    CAPABILITY(CAP_FEEDERENABLED, 0),
    CAPABILITY(CAP_FEEDERLOADED, 0),
    CAPABILITY(CAP_TIMEDATE, 0),
    CAPABILITY(CAP_SUPPORTEDCAPS, kGetBits),
    CAPABILITY(CAP_EXTENDEDCAPS, 0),
    CAPABILITY(CAP_AUTOFEED, 0),
    CAPABILITY(CAP_CLEARPAGE, 0),
    CAPABILITY(CAP_FEEDPAGE, 0),
    CAPABILITY(CAP_REWINDPAGE, 0),
    CAPABILITY(CAP_INDICATORS, 0),
    CAPABILITY(CAP_SUPPORTEDCAPSEXT, 0),
    CAPABILITY(CAP_PAPERDETECTABLE, 0),
    CAPABILITY(CAP_UICONTROLLABLE, kGetBits),
    CAPABILITY(CAP_DEVICEONLINE, kGetBits),
    CAPABILITY(CAP_AUTOSCAN, 0),
    CAPABILITY(CAP_THUMBNAILSENABLED, 0),
    CAPABILITY(CAP_DUPLEX, 0),
    CAPABILITY(CAP_DUPLEXENABLED, 0),
    CAPABILITY(CAP_ENABLEDSUIONLY, TWQC_GET),
    CAPABILITY(CAP_CUSTOMDSDATA, 0),
    CAPABILITY(CAP_ENDORSER, 0),
    CAPABILITY(CAP_JOBCONTROL, 0),
    CAPABILITY(CAP_ALARMS, 0),
    CAPABILITY(CAP_ALARMVOLUME, 0),
    CAPABILITY(CAP_AUTOMATICCAPTURE, 0),
    CAPABILITY(CAP_TIMEBEFOREFIRSTCAPTURE, 0),
    CAPABILITY(CAP_TIMEBETWEENCAPTURES, 0),
    CAPABILITY(CAP_CLEARBUFFERS, 0),
    CAPABILITY(CAP_MAXBATCHBUFFERS, 0),
    CAPABILITY(CAP_DEVICETIMEDATE, 0),
    CAPABILITY(CAP_POWERSUPPLY, 0),
    CAPABILITY(CAP_CAMERAPREVIEWUI, 0),
    CAPABILITY(CAP_DEVICEEVENT, 0),
    CAPABILITY(CAP_SERIALNUMBER, 0),
    CAPABILITY(CAP_PRINTER, 0),
    CAPABILITY(CAP_PRINTERENABLED, 0),
    CAPABILITY(CAP_PRINTERINDEX, 0),
    CAPABILITY(CAP_PRINTERMODE, 0),
    CAPABILITY(CAP_PRINTERSTRING, 0),
    CAPABILITY(CAP_PRINTERSUFFIX, 0),
    CAPABILITY(CAP_LANGUAGE, 0),
    CAPABILITY(CAP_FEEDERALIGNMENT, 0),
    CAPABILITY(CAP_FEEDERORDER, 0),
    CAPABILITY(CAP_REACQUIREALLOWED, 0),
    CAPABILITY(CAP_BATTERYMINUTES, 0),
    CAPABILITY(CAP_BATTERYPERCENTAGE, 0),
    CAPABILITY(ICAP_AUTOBRIGHT, 0),
    CAPABILITY(ICAP_BRIGHTNESS, 0),
    CAPABILITY(ICAP_CONTRAST, 0),
    CAPABILITY(ICAP_CUSTHALFTONE, 0),
    CAPABILITY(ICAP_EXPOSURETIME, 0),
    CAPABILITY(ICAP_FILTER, 0),
    CAPABILITY(ICAP_FLASHUSED, 0),
    CAPABILITY(ICAP_GAMMA, 0),
    CAPABILITY(ICAP_HALFTONES, 0),
    CAPABILITY(ICAP_HIGHLIGHT, 0),
    CAPABILITY(ICAP_IMAGEFILEFORMAT, kAllBits),
    CAPABILITY(ICAP_LAMPSTATE, 0),
    CAPABILITY(ICAP_LIGHTSOURCE, 0),
    CAPABILITY(ICAP_ORIENTATION, 0),
    CAPABILITY(ICAP_PHYSICALWIDTH, kGetBits),
    CAPABILITY(ICAP_PHYSICALHEIGHT, kGetBits),
    CAPABILITY(ICAP_SHADOW, 0),
    CAPABILITY(ICAP_FRAMES, 0),
    CAPABILITY(ICAP_XNATIVERESOLUTION, 0),
    CAPABILITY(ICAP_YNATIVERESOLUTION, 0),
    CAPABILITY(ICAP_XRESOLUTION, kAllBits),
    CAPABILITY(ICAP_YRESOLUTION, kAllBits),
    CAPABILITY(ICAP_MAXFRAMES, 0),
    CAPABILITY(ICAP_TILES, 0),
    CAPABILITY(ICAP_BITORDER, kGetBits),
    CAPABILITY(ICAP_CCITTKFACTOR, 0),
    CAPABILITY(ICAP_LIGHTPATH, 0),
    CAPABILITY(ICAP_PIXELFLAVOR, kGetBits),
    CAPABILITY(ICAP_PLANARCHUNKY, kAllBits),
    CAPABILITY(ICAP_ROTATION, 0),
    CAPABILITY(ICAP_SUPPORTEDSIZES, 0),
    CAPABILITY(ICAP_THRESHOLD, 0),
    CAPABILITY(ICAP_XSCALING, 0),
    CAPABILITY(ICAP_YSCALING, 0),
    CAPABILITY(ICAP_BITORDERCODES, 0),
    CAPABILITY(ICAP_PIXELFLAVORCODES, 0),
    CAPABILITY(ICAP_JPEGPIXELTYPE, 0),
    CAPABILITY(ICAP_TIMEFILL, 0),
    CAPABILITY(ICAP_BITDEPTH, kAllBits),
    CAPABILITY(ICAP_BITDEPTHREDUCTION, 0),
    CAPABILITY(ICAP_UNDEFINEDIMAGESIZE, 0),
    CAPABILITY(ICAP_IMAGEDATASET, 0),
    CAPABILITY(ICAP_EXTIMAGEINFO, TWQC_GET | TWQC_SET),
    CAPABILITY(ICAP_MINIMUMHEIGHT, 0),
    CAPABILITY(ICAP_MINIMUMWIDTH, 0),
    CAPABILITY(ICAP_FLIPROTATION, 0),
    CAPABILITY(ICAP_BARCODEDETECTIONENABLED, 0),
    CAPABILITY(ICAP_SUPPORTEDBARCODETYPES, 0),
    CAPABILITY(ICAP_BARCODEMAXSEARCHPRIORITIES, 0),
    CAPABILITY(ICAP_BARCODESEARCHPRIORITIES, 0),
    CAPABILITY(ICAP_BARCODESEARCHMODE, 0),
    CAPABILITY(ICAP_BARCODEMAXRETRIES, 0),
    CAPABILITY(ICAP_BARCODETIMEOUT, 0),
    CAPABILITY(ICAP_ZOOMFACTOR, 0),
    CAPABILITY(ICAP_PATCHCODEDETECTIONENABLED, 0),
    CAPABILITY(ICAP_SUPPORTEDPATCHCODETYPES, 0),
    CAPABILITY(ICAP_PATCHCODEMAXSEARCHPRIORITIES, 0),
    CAPABILITY(ICAP_PATCHCODESEARCHPRIORITIES, 0),
    CAPABILITY(ICAP_PATCHCODESEARCHMODE, 0),
    CAPABILITY(ICAP_PATCHCODEMAXRETRIES, 0),
    CAPABILITY(ICAP_PATCHCODETIMEOUT, 0),
    CAPABILITY(ICAP_FLASHUSED2, 0),
    CAPABILITY(ICAP_IMAGEFILTER, 0),
    CAPABILITY(ICAP_NOISEFILTER, 0),
    CAPABILITY(ICAP_OVERSCAN, 0),
    CAPABILITY(ICAP_AUTOMATICBORDERDETECTION, 0),
    CAPABILITY(ICAP_AUTOMATICDESKEW, 0),
    CAPABILITY(ICAP_AUTOMATICROTATE, 0),
    CAPABILITY(ACAP_AUDIOFILEFORMAT, 0),
    CAPABILITY(ACAP_XFERMECH, 0),
};
#undef CAPABILITY

// This list is kept apart from the table above. It holds the capabilities with allowed operations
// there, except CAP_SUPPORTEDCAPS itself, so a change to one has to be carried over to the other.
const TW_UINT16 kSupportedCaps[] = {
    ICAP_UNITS,        CAP_XFERCOUNT,     CAP_ENABLEDSUIONLY, ICAP_COMPRESSION,  ICAP_IMAGEFILEFORMAT, ICAP_PLANARCHUNKY,
    ICAP_PHYSICALHEIGHT, ICAP_PHYSICALWIDTH, ICAP_PIXELFLAVOR, ICAP_PIXELTYPE,  ICAP_XFERMECH,        ICAP_XRESOLUTION,
    ICAP_YRESOLUTION,  CAP_DEVICEONLINE,  CAP_UICONTROLLABLE, ICAP_BITDEPTH,     ICAP_BITORDER,        ICAP_EXTIMAGEINFO,
};

// The one negotiation of the process, made at the first call. Handlers and outside callers of
// Negotiated share it, so a change by one is seen by the others at once.
Negotiation& State()
{
    static Negotiation negotiation;
    return negotiation;
}

// ---- containers ----

size_t ItemSize(TW_UINT16 type)
{
    // The result is 0 for a type not listed, which makes ReadGiven refuse a list of it. A frame is
    // four 4-byte numbers and does not fit the 32-bit items used here, so ReadGiven refuses lists
    // of frames as well.
    switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8:
        return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
        return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
        return 4;
    case TWTY_FRAME:
        return 16;
    default:
        return 0;
    }
}

// Container fields are packed, with a 4-byte field at offset 2, so values are copied bytewise and
// not stored through a wider pointer.
void Put16(BYTE* at, TW_UINT16 v) { std::memcpy(at, &v, 2); }
void Put32(BYTE* at, TW_UINT32 v) { std::memcpy(at, &v, 4); }

// An answer, laid out as it goes into global memory.
struct Answer {
    TW_UINT16 conType = TWON_ONEVALUE;
    // The length of this vector is also the size asked for the global block, so it has to cover
    // the whole container.
    std::vector<BYTE> bytes;
};

Answer OneValue(TW_UINT16 type, TW_UINT32 item)
{
    // Two bytes of type and four of item. The item takes four bytes even for a 16-bit type.
    Answer a{TWON_ONEVALUE, std::vector<BYTE>(6)};
    Put16(a.bytes.data(), type);
    Put32(a.bytes.data() + 2, item);
    return a;
}

void PutItems(BYTE* at, TW_UINT16 type, const std::vector<TW_UINT32>& items)
{
    // The destination must have room for all items, and the type must be at most 4 bytes wide,
    // since each copy starts at a 32-bit value.
    const size_t size = ItemSize(type);
    for (TW_UINT32 item : items) {
        std::memcpy(at, &item, size);  // little-endian: the low bytes
        at += size;
    }
}

// The fixed part, the items and the spare byte of the declared first item.
Answer Enumeration(TW_UINT16 type, const std::vector<TW_UINT32>& items, TW_UINT32 current, TW_UINT32 defaultIndex)
{
    // The fixed part is 14 bytes, so three 16-bit items give 14 + 1 + 6 = 21. `current` and
    // `defaultIndex` are positions in the list, not values.
    Answer a{TWON_ENUMERATION, std::vector<BYTE>(offsetof(TW_ENUMERATION, ItemList) + 1 + items.size() * ItemSize(type))};
    Put16(a.bytes.data(), type);
    Put32(a.bytes.data() + 2, static_cast<TW_UINT32>(items.size()));
    Put32(a.bytes.data() + 6, current);
    Put32(a.bytes.data() + 10, defaultIndex);
    PutItems(a.bytes.data() + offsetof(TW_ENUMERATION, ItemList), type, items);
    return a;
}

Answer Array(TW_UINT16 type, const std::vector<TW_UINT32>& items)
{
    // The fixed part is 6 bytes here because an array has no current or default index. The 18
    // supported capabilities take 6 + 1 + 36 = 43 bytes.
    Answer a{TWON_ARRAY, std::vector<BYTE>(offsetof(TW_ARRAY, ItemList) + 1 + items.size() * ItemSize(type))};
    Put16(a.bytes.data(), type);
    Put32(a.bytes.data() + 2, static_cast<TW_UINT32>(items.size()));
    PutItems(a.bytes.data() + offsetof(TW_ARRAY, ItemList), type, items);
    return a;
}

// Every operation but MSG_SET answers in a new block; MSG_SET answers in
// the application's own, made larger when the answer does not fit it.
TW_UINT16 Deliver(TW_CAPABILITY& capability, TW_UINT16 msg, const Answer& answer)
{
    HGLOBAL target = nullptr;
    if (msg == MSG_SET) {
        target = capability.hContainer;
        // The block only grows; a shorter answer leaves the application's old bytes behind it.
        // When growing fails, the old block stays valid and the capability still names it.
        if (GlobalSize(target) < answer.bytes.size()) target = GlobalReAlloc(target, answer.bytes.size(), GMEM_MOVEABLE);
    } else {
        target = GlobalAlloc(GMEM_MOVEABLE, answer.bytes.size());
    }
    void* memory = target ? GlobalLock(target) : nullptr;
    if (memory == nullptr) {
        // Only a block allocated here is freed. After MSG_SET it is the application's and must
        // survive the failure.
        if (target && msg != MSG_SET) GlobalFree(target);
        return TWCC_LOWMEMORY;
    }
    std::memcpy(memory, answer.bytes.data(), answer.bytes.size());
    GlobalUnlock(target);
    // Growing may have produced a new handle, so it is stored for MSG_SET too. The container type
    // must follow the answer, because it may differ from the type the application sent.
    capability.hContainer = target;
    capability.ConType = answer.conType;
    return TWCC_SUCCESS;
}

// The container an application gives with MSG_SET, read within its block.
struct Given {
    TW_UINT16 conType = 0;
    TW_UINT16 itemType = 0;
    std::vector<TW_UINT32> items;  // a one value's Item, or the list
    // Must be tested before `items` is used. An empty list counts as readable, so handlers that
    // take a list test for that separately.
    bool readable = false;
};

Given ReadGiven(const TW_CAPABILITY& capability)
{
    Given g;
    g.conType = capability.ConType;
    const SIZE_T size = GlobalSize(capability.hContainer);
    const auto* block = static_cast<const BYTE*>(GlobalLock(capability.hContainer));
    // A handle that cannot be locked gives an unreadable result and not an error; the handler
    // decides what to answer.
    if (block == nullptr) return g;
    if (size >= 2) std::memcpy(&g.itemType, block, 2);
    const size_t itemSize = ItemSize(g.itemType);
    // All four item bytes are taken whatever the type says. For a 16-bit type the upper half may
    // hold anything, which is why handlers mask with 0xFFFF.
    if (g.conType == TWON_ONEVALUE && size >= sizeof(TW_ONEVALUE)) {
        TW_UINT32 item;
        std::memcpy(&item, block + 2, 4);
        g.items.push_back(item);
        g.readable = true;
    } else if ((g.conType == TWON_ENUMERATION || g.conType == TWON_ARRAY) && itemSize > 0 && itemSize <= 4) {
        const size_t front = g.conType == TWON_ENUMERATION ? offsetof(TW_ENUMERATION, ItemList)
                                                           : offsetof(TW_ARRAY, ItemList);
        TW_UINT32 count = 0;
        if (size >= front) std::memcpy(&count, block + 2, 4);
        // The list must lie inside the block the application gave.
        if (size >= front && static_cast<std::uint64_t>(count) * itemSize <= size - front) {
            for (TW_UINT32 i = 0; i < count; ++i) {
                // Starting from zero leaves the upper bytes clear for shorter items. Signed items
                // are not sign-extended: a 16-bit -1 arrives as 0x0000FFFF.
                TW_UINT32 item = 0;
                std::memcpy(&item, block + front + i * itemSize, itemSize);
                g.items.push_back(item);
            }
            g.readable = true;
        }
    }
    GlobalUnlock(capability.hContainer);
    return g;
}

// The whole part sits in the low 16 bits and the fraction in the high 16: 640 is 0x00000280, and
// 640.5 is 0x80000280. The two readers below undo this.
TW_UINT32 Fix32(int whole) { return static_cast<TW_UINT16>(whole); }
int FixWhole(TW_UINT32 item) { return static_cast<TW_INT16>(item & 0xFFFF); }
int FixFraction(TW_UINT32 item) { return static_cast<int>(item >> 16); }

// ---- fixed answers ----

TW_UINT16 OneValueOnly(TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16 type, TW_UINT32 value)
{
    // The same value answers whichever message comes; the capability table decides which messages
    // get this far.
    return Deliver(cap, msg, OneValue(type, value));
}

// A capability with one value that MSG_SET may only set to that value.
TW_UINT16 FixedSettable(TW_CAPABILITY& cap, TW_UINT16 msg, TW_UINT16 type, TW_UINT32 value)
{
    if (msg == MSG_SET) {
        Given g = ReadGiven(cap);
        // The order of the tests matters: a readable one value is known to hold an item, while a
        // readable list may be empty. A refusal leaves the application's container untouched.
        if (!g.readable || g.conType != TWON_ONEVALUE || (g.items[0] & 0xFFFF) != value) return TWCC_BADVALUE;
    }
    return Deliver(cap, msg, OneValue(type, value));
}

TW_UINT16 XferCount(TW_CAPABILITY& cap, TW_UINT16 msg)
{
    // The default and the reset answer 0xFFFF, which is -1 as a signed 16-bit count. The other
    // messages deal in 1, the only count that can be set, and nothing is stored.
    if (msg == MSG_GETDEFAULT || msg == MSG_RESET) return Deliver(cap, msg, OneValue(TWTY_UINT16, 0xFFFF));
    return FixedSettable(cap, msg, TWTY_UINT16, 1);
}

TW_UINT16 SupportedCaps(TW_CAPABILITY& cap, TW_UINT16 msg)
{
    return Deliver(cap, msg, Array(TWTY_UINT16, std::vector<TW_UINT32>(std::begin(kSupportedCaps), std::end(kSupportedCaps))));
}

TW_UINT16 PhysicalSize(TW_CAPABILITY& cap, TW_UINT16 msg, bool width)
{
    // The answer follows the current picture size, so it changes when either resolution is set.
    // With 640 x 480 current, the width is answered as 640 and the height as 480.
    const PictureSizeEntry& size = State().pictureSizes[static_cast<size_t>(Source().pictureSize)];
    return Deliver(cap, msg, OneValue(TWTY_FIX32, Fix32(width ? size.width : size.height)));
}

// ---- transfer mechanism ----

Answer MechanismList()
{
    const Negotiation& n = State();
    std::vector<TW_UINT32> items;
    TW_UINT32 current = 0, native = 0;
    for (TW_UINT16 m = 0; m < kMechanisms; ++m) {
        // Skipped mechanisms take no place in the list, so positions differ from mechanism
        // numbers. If 1 and 2 are allowed and 2 is current, the list is {1, 2} and the current
        // index 1. The default index stays 0 when the native mechanism is not offered.
        if (!n.mechanismAllowed[m]) continue;
        if (m == n.mechanism) current = static_cast<TW_UINT32>(items.size());
        if (m == TWSX_NATIVE) native = static_cast<TW_UINT32>(items.size());
        items.push_back(m);
    }
    return Enumeration(TWTY_UINT16, items, current, native);
}

TW_UINT16 XferMech(TW_CAPABILITY& cap, TW_UINT16 msg)
{
    Negotiation& n = State();
    switch (msg) {
    case MSG_GET:
        return Deliver(cap, msg, MechanismList());
    case MSG_GETCURRENT:
        return Deliver(cap, msg, OneValue(TWTY_UINT16, n.mechanism));
    case MSG_GETDEFAULT:
        return Deliver(cap, msg, OneValue(TWTY_UINT16, TWSX_NATIVE));
    case MSG_RESET:
        // A reset restores both the choice and the list, undoing any narrowing by an earlier
        // enumeration.
        n.mechanism = TWSX_NATIVE;
        n.mechanismAllowed = {1, 1, 1, 0};
        return Deliver(cap, msg, MechanismList());
    default:
        break;
    }
    Given g = ReadGiven(cap);
    if (g.conType == TWON_ONEVALUE) {
        // An unreadable container becomes kMechanisms, one past the last valid number, so the
        // range test below refuses it. That test must also come before the array is indexed. A one
        // value only chooses among the allowed mechanisms and does not shorten the list.
        const TW_UINT32 value = g.readable ? g.items[0] & 0xFFFF : kMechanisms;
        if (value >= kMechanisms || !n.mechanismAllowed[value]) return TWCC_BADVALUE;
        n.mechanism = static_cast<TW_UINT16>(value);
        return Deliver(cap, msg, OneValue(TWTY_UINT16, n.mechanism));
    }
    if (g.conType == TWON_ENUMERATION) {
        // An empty list would leave no way to transfer at all.
        if (!g.readable || g.items.empty()) return TWCC_BADVALUE;
        // The new list is gathered on the side, so a bad item halfway leaves the agreed one as it
        // was. Repeated items just set the same mark again.
        std::array<BYTE, kMechanisms> allowed{};
        for (TW_UINT32 item : g.items) {
            if ((item & 0xFFFF) >= kMechanisms) return TWCC_BADVALUE;
            allowed[item & 0xFFFF] = 1;
        }
        n.mechanismAllowed = allowed;
        // The current mechanism stays one the list offers.
        if (!n.mechanismAllowed[n.mechanism])
            for (TW_UINT16 m = 0; m < kMechanisms; ++m)
                if (n.mechanismAllowed[m]) {
                    n.mechanism = m;
                    break;
                }
        return Deliver(cap, msg, MechanismList());
    }
    // A container of another type changes nothing and is answered with the list as it stands.
    return Deliver(cap, msg, MechanismList());
}

// ---- resolutions: the picture size ----

TW_UINT16 SizeValue(const PictureSizeEntry& e, bool x) { return x ? e.width : e.height; }

Answer ResolutionList(bool x)
{
    const Negotiation& n = State();
    std::vector<TW_UINT32> items;
    TW_UINT32 current = 0;
    // The table ends at the first entry with width 0 or at its full length. The current index
    // counts enabled sizes only: with 640 disabled and 320 current, the list is {320} and the
    // index 0.
    for (int i = 0; i < kPictureSizes && n.pictureSizes[i].width != 0; ++i) {
        if (!n.pictureSizes[i].enabled) continue;
        if (i == Source().pictureSize) current = static_cast<TW_UINT32>(items.size());
        items.push_back(Fix32(SizeValue(n.pictureSizes[i], x)));
    }
    return Enumeration(TWTY_FIX32, items, current, 0);
}

// The entry whose width (height) is `whole`, or -1.
int SizeEntry(int whole, bool x)
{
    // Disabled entries are found too, so MSG_SET can bring back a size that an earlier request
    // switched off. If two sizes share the value, the first one wins.
    const Negotiation& n = State();
    for (int i = 0; i < kPictureSizes && n.pictureSizes[i].width != 0; ++i)
        if (SizeValue(n.pictureSizes[i], x) == whole) return i;
    return -1;
}

TW_UINT16 Resolution(TW_CAPABILITY& cap, TW_UINT16 msg, bool x)
{
    // Width and height are two views of one table and one current size. Setting the X resolution
    // to 320 therefore also makes 240 the only Y resolution on offer.
    Negotiation& n = State();
    StillSourceState& s = Source();
    switch (msg) {
    case MSG_GET:
        return Deliver(cap, msg, ResolutionList(x));
    case MSG_GETCURRENT:
        return Deliver(cap, msg, OneValue(TWTY_FIX32, Fix32(SizeValue(n.pictureSizes[s.pictureSize], x))));
    case MSG_GETDEFAULT:
        return Deliver(cap, msg, OneValue(TWTY_FIX32, Fix32(SizeValue(n.pictureSizes[0], x))));
    case MSG_RESET:
        // Every filled entry is offered again, and the first one becomes current. This resets both
        // axes, whichever one was named.
        for (int i = 0; i < kPictureSizes && n.pictureSizes[i].width != 0; ++i) n.pictureSizes[i].enabled = 1;
        s.pictureSize = 0;
        return Deliver(cap, msg, ResolutionList(x));
    default:
        break;
    }
    Given g = ReadGiven(cap);
    if (g.conType == TWON_ONEVALUE && g.readable) {
        const TW_UINT32 item = g.items[0];
        // Sizes are whole pixels: 320.0 finds the second starting entry, while 320.5 is refused
        // although its whole part matches.
        const int entry = FixFraction(item) == 0 ? SizeEntry(FixWhole(item), x) : -1;
        if (entry < 0) return TWCC_BADVALUE;
        // A one value both chooses the size and withdraws the others, so a later MSG_GET on either
        // axis lists just this one until a reset or a new set.
        for (int i = 0; i < kPictureSizes; ++i) n.pictureSizes[i].enabled = i == entry ? 1 : 0;
        s.pictureSize = entry;
        return Deliver(cap, msg, OneValue(TWTY_FIX32, item));
    }
    if (g.conType == TWON_ENUMERATION && g.readable && !g.items.empty()) {
        // All or nothing: a failed item leaves the table as it was.
        std::array<PictureSizeEntry, kPictureSizes> sizes = n.pictureSizes;
        for (PictureSizeEntry& e : sizes) e.enabled = 0;
        for (TW_UINT32 item : g.items) {
            const int entry = FixWhole(item) >= 1 && FixFraction(item) == 0 ? SizeEntry(FixWhole(item), x) : -1;
            if (entry < 0) return TWCC_BADVALUE;
            sizes[static_cast<size_t>(entry)].enabled = 1;
        }
        n.pictureSizes = sizes;
        // The current size is kept if the new list still has it; otherwise the first enabled entry
        // takes over, so the index does not point at a withdrawn size. The list is not empty here,
        // so one is found.
        if (!n.pictureSizes[s.pictureSize].enabled)
            for (int i = 0; i < kPictureSizes && n.pictureSizes[i].width != 0; ++i)
                if (n.pictureSizes[i].enabled) {
                    s.pictureSize = i;
                    break;
                }
        return Deliver(cap, msg, ResolutionList(x));
    }
    // Another container, or an empty list: it would leave no size to offer.
    return TWCC_BADVALUE;
}

// ---- pixel format: bit depth, pixel type, planar or chunky ----

enum class FormatField { BitDepth, PixelType, Planar };

// Lets one set of code serve three capabilities, which differ only in the column of the format
// table they look at.
TW_UINT16 FieldOf(const PixelFormatEntry& e, FormatField f)
{
    return f == FormatField::BitDepth ? e.bitsPerPixel : f == FormatField::PixelType ? e.pixelType : e.planar;
}

// Each field has its own bit in an entry's flags: 1 for depth, 2 for pixel type, 4 for planar or
// chunky. A format is offered once all three are set, which makes 7.
TW_UINT16 FlagOf(FormatField f) { return f == FormatField::BitDepth ? 1 : f == FormatField::PixelType ? 2 : 4; }
bool Offered(const PixelFormatEntry& e) { return (e.flags & 7) == 7; }

Answer FormatList(FormatField f)
{
    const Negotiation& n = State();
    // In the table's order: 12, 16, 24 bits; YUV, RGB; planar, chunky.
    std::vector<TW_UINT32> items;
    for (const PixelFormatEntry& e : n.pixelFormats) {
        if (!Offered(e)) continue;
        const TW_UINT16 value = FieldOf(e, f);
        // Several formats can share a value, such as 16 bits or RGB, and the application should
        // see it once.
        if (std::find(items.begin(), items.end(), value) == items.end()) items.push_back(value);
    }
    auto position = [&items](TW_UINT32 value) {
        auto it = std::find(items.begin(), items.end(), value);
        // A value that is not in the list gives position 0, so the index stays in range whenever
        // the list has items.
        return it == items.end() ? 0u : static_cast<TW_UINT32>(it - items.begin());
    };
    const TW_UINT32 current = position(FieldOf(n.pixelFormats[static_cast<size_t>(Source().pixelFormat)], f));
    // Entry 3, 24-bit chunky RGB, is the default throughout. The code refers to it by position, so
    // the order of the table in ResetNegotiation must not change.
    const TW_UINT32 defaultIndex = position(FieldOf(n.pixelFormats[3], f));
    return Enumeration(TWTY_INT16, items, current, defaultIndex);
}

TW_UINT16 PixelFormat(TW_CAPABILITY& cap, TW_UINT16 msg, FormatField f)
{
    Negotiation& n = State();
    StillSourceState& s = Source();
    // The one value that MSG_SET accepts for this field: 24, RGB or chunky.
    const TW_UINT16 accepted = FieldOf(n.pixelFormats[3], f);
    // Moves the current format only if it is no longer offered, and then to the first offered
    // entry with the accepted value. If there is none, the index stays as it is.
    auto makeOfferedCurrent = [&] {
        if (Offered(n.pixelFormats[static_cast<size_t>(s.pixelFormat)])) return;
        for (int i = 0; i < kPixelFormats; ++i)
            if (Offered(n.pixelFormats[i]) && FieldOf(n.pixelFormats[i], f) == accepted) {
                s.pixelFormat = i;
                return;
            }
    };
    switch (msg) {
    case MSG_GET:
        return Deliver(cap, msg, FormatList(f));
    case MSG_GETCURRENT:
        return Deliver(cap, msg, OneValue(TWTY_UINT16, FieldOf(n.pixelFormats[static_cast<size_t>(s.pixelFormat)], f)));
    case MSG_GETDEFAULT:
        return Deliver(cap, msg, OneValue(TWTY_UINT16, accepted));
    case MSG_RESET:
        // Only this field's bit is restored, so the format becomes current again only when the
        // other two bits are set as well.
        n.pixelFormats[3].flags |= FlagOf(f);
        if (Offered(n.pixelFormats[3])) s.pixelFormat = 3;
        return Deliver(cap, msg, FormatList(f));
    default:
        break;
    }
    Given g = ReadGiven(cap);
    if (!g.readable || (g.conType != TWON_ONEVALUE && g.conType != TWON_ENUMERATION) || g.items.empty())
        return TWCC_BADVALUE;
    // All items are checked before any flag changes. A list of 16 and 24 bits is refused because
    // of the 16, although 24 alone would pass.
    for (TW_UINT32 item : g.items)
        if ((item & 0xFFFF) != accepted) return TWCC_BADVALUE;
    // The bit goes to each format sharing the value. Setting RGB and then chunky brings the 16-bit
    // RGB entry to 2 + 4 = 6, still short of 7, as its depth is not the accepted one.
    for (PixelFormatEntry& e : n.pixelFormats)
        if (FieldOf(e, f) == accepted) e.flags |= FlagOf(f);
    makeOfferedCurrent();
    if (g.conType == TWON_ONEVALUE)
        return Deliver(cap, msg, OneValue(TWTY_UINT16, FieldOf(n.pixelFormats[static_cast<size_t>(s.pixelFormat)], f)));
    return Deliver(cap, msg, FormatList(f));
}

TW_UINT16 Handle(TW_CAPABILITY& cap, TW_UINT16 msg)
{
    // Expects a message the capability's table entry allows. Handlers treat whatever is not a get
    // or a reset as MSG_SET, so calling this without the check in OnCapability could make them
    // read a container that was not given.
    switch (cap.Cap) {
    case CAP_XFERCOUNT:
        return XferCount(cap, msg);
    case CAP_SUPPORTEDCAPS:
        return SupportedCaps(cap, msg);
    case CAP_DEVICEONLINE:
        return OneValueOnly(cap, msg, TWTY_UINT16, static_cast<TW_UINT32>(Source().online));
    case CAP_UICONTROLLABLE:
        return OneValueOnly(cap, msg, TWTY_UINT16, 0);
    case CAP_ENABLEDSUIONLY:
        return OneValueOnly(cap, msg, TWTY_BOOL, 0);
    case ICAP_COMPRESSION:
        return OneValueOnly(cap, msg, TWTY_UINT16, TWCP_NONE);
    case ICAP_PIXELFLAVOR:
        return OneValueOnly(cap, msg, TWTY_UINT16, TWPF_CHOCOLATE);
    case ICAP_BITORDER:
        return OneValueOnly(cap, msg, TWTY_UINT16, TWBO_MSBFIRST);
    case ICAP_EXTIMAGEINFO:
        // Whatever is set, the source gives extended information.
        return OneValueOnly(cap, msg, TWTY_BOOL, 1);
    case ICAP_UNITS:
        return FixedSettable(cap, msg, TWTY_UINT16, TWUN_PIXELS);
    case ICAP_IMAGEFILEFORMAT:
        return FixedSettable(cap, msg, TWTY_UINT16, TWFF_BMP);
    case ICAP_PHYSICALWIDTH:
        return PhysicalSize(cap, msg, true);
    case ICAP_PHYSICALHEIGHT:
        return PhysicalSize(cap, msg, false);
    case ICAP_XFERMECH:
        return XferMech(cap, msg);
    case ICAP_XRESOLUTION:
        return Resolution(cap, msg, true);
    case ICAP_YRESOLUTION:
        return Resolution(cap, msg, false);
    case ICAP_BITDEPTH:
        return PixelFormat(cap, msg, FormatField::BitDepth);
    case ICAP_PIXELTYPE:
        return PixelFormat(cap, msg, FormatField::PixelType);
    case ICAP_PLANARCHUNKY:
        return PixelFormat(cap, msg, FormatField::Planar);
    default:
        return TWCC_BADCAP;
    }
}

}  // namespace

const CapabilityEntry* LookupCapability(TW_UINT16 capability)
{
    // The pointer leads into the static table and stays valid for the life of the program. Null
    // means the capability is not listed, which differs from an entry with no operations.
    for (const CapabilityEntry& e : kCapabilityTable)
        if (e.capability == capability) return &e;
    return nullptr;
}

// Gives out the live state, not a copy; changes made through it bypass the checks the handlers
// apply.
Negotiation& Negotiated() { return State(); }

void ResetNegotiation()
{
    // The current size and format indexes live in the source's own state and are not touched here,
    // so they have to be set to match these tables separately.
    Negotiation& n = State();
    // Only the last format starts with all three bits and is offered. The others are listed
    // without being offered.
    n.pixelFormats = {{{12, TWPT_YUV, TWPC_PLANAR, 0},
                       {16, TWPT_YUV, TWPC_CHUNKY, 0},
                       {16, TWPT_RGB, TWPC_CHUNKY, 0},
                       {24, TWPT_RGB, TWPC_CHUNKY, 7}}};
    // Clearing first gives the unused entries width 0, which is the mark that ends the walks
    // through the table.
    n.pictureSizes = {};
    n.pictureSizes[0] = {640, 480, 1, 0};
    n.pictureSizes[1] = {320, 240, 1, 0};
    n.mechanismAllowed = {1, 1, 1, 0};
    n.mechanism = TWSX_NATIVE;
}

int EnabledPictureSize(int width, int height)
{
    // Both measures must match the same entry: 320 x 240 gives 1 at the start, but 320 x 480 gives
    // -1. A withdrawn size also gives -1.
    const Negotiation& n = State();
    for (int i = 0; i < kPictureSizes && n.pictureSizes[i].width != 0; ++i)
        if (n.pictureSizes[i].enabled && n.pictureSizes[i].width == width && n.pictureSizes[i].height == height)
            return i;
    return -1;
}

TW_UINT16 OnCapability(TW_UINT16 msg, TW_MEMREF data)
{
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    if (cap == nullptr) return Fail(TWCC_BADVALUE);
    TW_UINT16 bit = 0;
    switch (msg) {
    case MSG_GET:
        bit = TWQC_GET;
        break;
    case MSG_GETCURRENT:
        bit = TWQC_GETCURRENT;
        break;
    case MSG_GETDEFAULT:
        bit = TWQC_GETDEFAULT;
        break;
    case MSG_SET:
        bit = TWQC_SET;
        break;
    case MSG_RESET:
        bit = TWQC_RESET;
        break;
    case MSG_QUERYSUPPORT: {
        // This query skips the permission check, so it succeeds even for an unknown capability and
        // answers 0 for it. Only a lack of memory makes it fail.
        const CapabilityEntry* entry = LookupCapability(cap->Cap);
        TW_UINT16 condition = Deliver(*cap, msg, OneValue(TWTY_INT32, entry ? entry->allowed : 0));
        Source().conditionCode = condition;
        return condition == TWCC_SUCCESS ? TWRC_SUCCESS : TWRC_FAILURE;
    }
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
    const CapabilityEntry* entry = LookupCapability(cap->Cap);
    // Unknown capabilities and known ones without this operation get the same condition code, and
    // no handler runs, so the state and the container stay as they were.
    if (entry == nullptr || (entry->allowed & bit) == 0) return Fail(TWCC_BADCAP);
    const TW_UINT16 condition = Handle(*cap, msg);
    // The code is stored on success too, which replaces the one left by an earlier failure.
    Source().conditionCode = condition;
    return condition == TWCC_SUCCESS ? TWRC_SUCCESS : TWRC_FAILURE;
}
