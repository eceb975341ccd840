// The capabilities: which operations each allows, their containers byte for
// byte, and the negotiation of the transfer mechanism, the picture size and
// the pixel format.
#include <cstring>
#include <vector>

#include "Capabilities.h"
#include "StillSource.h"
#include "source_fixture.h"
#include "win32/memory.h"

using stillsource_test::DirectSource;
using stillsource_test::StillSourceTest;
using stillsource_test::Value;

namespace {

// A container as it lies in its block.
struct Container {
    // Kept beside the bytes because the block itself does not say which container it is. Item
    // needs it to find where the values begin.
    TW_UINT16 conType = 0;
    // The whole block, sized by GlobalSize, so that tests can compare both its length and its
    // contents.
    std::vector<BYTE> bytes;

    // Copies instead of casting, since the fields lie packed: the four-byte count at offset 2, for
    // one, is not aligned. Nothing checks the range, so the caller must know that the block
    // reaches past the field.
    TW_UINT16 U16(size_t at) const
    {
        TW_UINT16 v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    }
    TW_UINT32 U32(size_t at) const
    {
        TW_UINT32 v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    TW_UINT16 ItemType() const { return U16(0); }
    // Holds for lists only. In a one value container the bytes at offset 2 are the item itself.
    TW_UINT32 Count() const { return U32(2); }
    // One value's item, or the list's.
    TW_UINT32 Item(size_t index = 0) const
    {
        // A one value always has four bytes for its item, whatever its type, so the index and the
        // item size play no part here.
        if (conType == TWON_ONEVALUE) return U32(2);
        // An enumeration has a type (2 bytes), a count (4), a current index (4) and a default
        // index (4) before its items, 14 in all; an array has only type and count, 6. Item 1 of a
        // TWTY_FIX32 enumeration is thus read at 14 + 1 * 4 = 18.
        const size_t front = conType == TWON_ENUMERATION ? 14 : 6;
        const size_t size = ItemType() == TWTY_FIX32 || ItemType() == TWTY_INT32 ? 4 : 2;
        // Starts at zero because a two-byte item fills only the low half. Such items are not
        // sign-extended: a 16-bit -1 comes out of a list as 0xFFFF.
        TW_UINT32 v = 0;
        std::memcpy(&v, bytes.data() + front + index * size, size);
        return v;
    }
    std::vector<TW_UINT32> Items() const
    {
        std::vector<TW_UINT32> out;
        for (TW_UINT32 i = 0; i < Count(); ++i) out.push_back(Item(i));
        return out;
    }
};

// Copies the block out and unlocks it, but does not free it: the handle stays the caller's, and
// the copy outlives it.
Container Read(HGLOBAL handle, TW_UINT16 conType)
{
    Container c{conType, std::vector<BYTE>(GlobalSize(handle))};
    std::memcpy(c.bytes.data(), GlobalLock(handle), c.bytes.size());
    GlobalUnlock(handle);
    return c;
}

// The operation on the capability; the answer, when there is one.
TW_UINT16 Ask(DirectSource& source, TW_UINT16 msg, TW_UINT16 cap, Container* answer)
{
    // The application passes no container for these operations; the source chooses the type and
    // allocates the block, which then belongs to the caller.
    TW_CAPABILITY capability{cap, TWON_DONTCARE16, nullptr};
    TW_UINT16 rc = source.Call(DG_CONTROL, DAT_CAPABILITY, msg, &capability);
    // Frees the block even when the caller wants no answer. Without a container `answer` keeps its
    // old contents, so a test that reuses one must check the return code first.
    if (capability.hContainer) {
        if (answer) *answer = Read(capability.hContainer, capability.ConType);
        GlobalFree(capability.hContainer);
    }
    return rc;
}

// Makes a global block holding exactly these bytes, which the caller must free. The flags let a
// test choose between a movable block and a fixed one.
HGLOBAL Block(const std::vector<BYTE>& bytes, UINT flags = GMEM_MOVEABLE)
{
    HGLOBAL h = GlobalAlloc(flags, bytes.size());
    std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

// Builds the 6-byte one value container: two bytes of type, then the item widened to four. A
// TWTY_UINT16 of 24 becomes the type followed by 18 00 00 00 in hex.
std::vector<BYTE> OneValueBytes(TW_UINT16 type, TW_UINT32 item)
{
    std::vector<BYTE> b(6);
    std::memcpy(b.data(), &type, 2);
    std::memcpy(b.data() + 2, &item, 4);
    return b;
}

// Builds an enumeration whose current and default indexes, at offsets 6 and 10, stay zero.
// `claimed` replaces the true count, so that a test can send a list that says it is longer than it
// is; its default, ~0u, means the true count.
std::vector<BYTE> EnumerationBytes(TW_UINT16 type, const std::vector<TW_UINT32>& items, TW_UINT32 claimed = ~0u)
{
    const size_t size = type == TWTY_FIX32 ? 4 : 2;
    // The items start at 14, yet the size is 15 plus the items, because the published structure
    // ends in a one-byte item array that its size includes. Two TWTY_FIX32 items make 15 + 2 * 4 =
    // 23 bytes.
    std::vector<BYTE> b(15 + items.size() * size, 0);
    const TW_UINT32 count = claimed == ~0u ? static_cast<TW_UINT32>(items.size()) : claimed;
    std::memcpy(b.data(), &type, 2);
    std::memcpy(b.data() + 2, &count, 4);
    for (size_t i = 0; i < items.size(); ++i) std::memcpy(b.data() + 14 + i * size, &items[i], size);
    return b;
}

// MSG_SET with the application's container; the answer left in it.
TW_UINT16 Set(DirectSource& source, TW_UINT16 cap, TW_UINT16 conType, const std::vector<BYTE>& bytes,
              Container* answer = nullptr, UINT flags = GMEM_MOVEABLE)
{
    TW_CAPABILITY capability{cap, conType, Block(bytes, flags)};
    TW_UINT16 rc = source.Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    // Reads and frees the handle and type found in the structure after the call, not the ones
    // sent: the source may answer with another container type and in a larger block.
    if (answer) *answer = Read(capability.hContainer, capability.ConType);
    GlobalFree(capability.hContainer);
    return rc;
}

// A TW_FIX32 as the 32-bit number its bytes form: the whole part in the low half, the fraction in
// 65536ths in the high half. Fix(320) is 0x00000140 and Fix(320, 0x8000), which is 320.5, is
// 0x80000140. The cast keeps a negative whole part from spilling into the fraction.
TW_UINT32 Fix(int whole, int fraction = 0) { return static_cast<TW_UINT16>(whole) | (static_cast<TW_UINT32>(fraction) << 16); }

// Gives each test a new source, already brought to state 400, which the tests then drive through
// Ask and Set.
class Capabilities : public StillSourceTest {
protected:
    void SetUp() override
    {
        StillSourceTest::SetUp();
        source_ = std::make_unique<DirectSource>();
        source_->GoTo(400);
    }
    void TearDown() override { source_.reset(); }
    std::unique_ptr<DirectSource> source_;
};

}  // namespace

TEST_F(Capabilities, QuerySupportAnswersEachCapabilitysOperations)
{
    // The bits are TWAIN's operation flags: get 1, set 2, get default 4, get current 8, reset 16.
    // So 31 is all five, 13 (1 + 4 + 8) is read-only, 3 is get and set, 1 is get alone, and 0 is a
    // capability the source does not have.
    const struct {
        TW_UINT16 cap;
        TW_INT32 bits;
    } table[] = {
        {CAP_XFERCOUNT, 31},      {CAP_SUPPORTEDCAPS, 13},    {CAP_DEVICEONLINE, 13},  {CAP_UICONTROLLABLE, 13},
        {CAP_ENABLEDSUIONLY, 1},  {ICAP_BITDEPTH, 31},        {ICAP_BITORDER, 13},     {ICAP_COMPRESSION, 13},
        {ICAP_IMAGEFILEFORMAT, 31}, {ICAP_PHYSICALHEIGHT, 13}, {ICAP_PHYSICALWIDTH, 13}, {ICAP_PIXELFLAVOR, 13},
        {ICAP_PIXELTYPE, 31},     {ICAP_PLANARCHUNKY, 31},    {ICAP_UNITS, 31},        {ICAP_XFERMECH, 31},
        {ICAP_XRESOLUTION, 31},   {ICAP_YRESOLUTION, 31},     {ICAP_EXTIMAGEINFO, 3},  {CAP_AUTHOR, 0},
        {ACAP_XFERMECH, 0},       {0x7777, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.cap);
        Container answer;
        // The query succeeds for unknown capabilities too and answers 0; only a real operation on
        // one fails, as CAP_AUTHOR shows below.
        ASSERT_EQ(Ask(*source_, MSG_QUERYSUPPORT, row.cap, &answer), TWRC_SUCCESS);
        EXPECT_EQ(answer.conType, TWON_ONEVALUE);
        EXPECT_EQ(answer.bytes.size(), 6u);
        EXPECT_EQ(answer.ItemType(), TWTY_INT32);
        EXPECT_EQ(static_cast<TW_INT32>(answer.Item()), row.bits);
    }
    EXPECT_EQ(Ask(*source_, MSG_GET, CAP_AUTHOR, nullptr), TWRC_FAILURE);
    EXPECT_EQ(source_->Condition(), TWCC_BADCAP);
    // A known capability that lacks the operation gives the same condition as an unknown
    // capability. A message that is no capability operation here, MSG_GETFIRST, gives
    // TWCC_BADPROTOCOL instead.
    EXPECT_EQ(Ask(*source_, MSG_RESET, ICAP_COMPRESSION, nullptr), TWRC_FAILURE);
    EXPECT_EQ(source_->Condition(), TWCC_BADCAP);
    EXPECT_EQ(Ask(*source_, MSG_GETFIRST, ICAP_XFERMECH, nullptr), TWRC_FAILURE);
    EXPECT_EQ(source_->Condition(), TWCC_BADPROTOCOL);
}

// The containers byte for byte: a one value is 6 bytes, an enumeration 15
// plus its items, an array 7 plus its items.
TEST_F(Capabilities, ContainersHaveThePublishedLayouts)
{
    Container count;
    ASSERT_EQ(Ask(*source_, MSG_GET, CAP_XFERCOUNT, &count), TWRC_SUCCESS);
    EXPECT_EQ(count.bytes, OneValueBytes(TWTY_UINT16, 1));

    Container supported;
    ASSERT_EQ(Ask(*source_, MSG_GET, CAP_SUPPORTEDCAPS, &supported), TWRC_SUCCESS);
    EXPECT_EQ(supported.conType, TWON_ARRAY);
    // Eighteen capabilities of two bytes each are 36, after the 7 bytes of an array's front: type,
    // count and the one byte of its declared item array.
    EXPECT_EQ(supported.bytes.size(), 7u + 36u);
    EXPECT_EQ(supported.ItemType(), TWTY_UINT16);
    // The order counts in this comparison. The list is the capabilities with nonzero bits in the
    // query table above, less CAP_SUPPORTEDCAPS itself.
    EXPECT_EQ(supported.Items(),
              (std::vector<TW_UINT32>{ICAP_UNITS, CAP_XFERCOUNT, CAP_ENABLEDSUIONLY, ICAP_COMPRESSION,
                                      ICAP_IMAGEFILEFORMAT, ICAP_PLANARCHUNKY, ICAP_PHYSICALHEIGHT, ICAP_PHYSICALWIDTH,
                                      ICAP_PIXELFLAVOR, ICAP_PIXELTYPE, ICAP_XFERMECH, ICAP_XRESOLUTION,
                                      ICAP_YRESOLUTION, CAP_DEVICEONLINE, CAP_UICONTROLLABLE, ICAP_BITDEPTH,
                                      ICAP_BITORDER, ICAP_EXTIMAGEINFO}));

    Container sizes;
    ASSERT_EQ(Ask(*source_, MSG_GET, ICAP_XRESOLUTION, &sizes), TWRC_SUCCESS);
    EXPECT_EQ(sizes.conType, TWON_ENUMERATION);
    EXPECT_EQ(sizes.bytes.size(), 23u);
    EXPECT_EQ(sizes.ItemType(), TWTY_FIX32);
    EXPECT_EQ(sizes.Items(), (std::vector<TW_UINT32>{Fix(640), Fix(320)}));
    // These two fields are indexes into the list, not values: 0 points at 640.
    EXPECT_EQ(sizes.U32(6), 0u) << "current";
    EXPECT_EQ(sizes.U32(10), 0u) << "default";

    Container width;
    ASSERT_EQ(Ask(*source_, MSG_GETCURRENT, ICAP_PHYSICALWIDTH, &width), TWRC_SUCCESS);
    EXPECT_EQ(width.bytes, OneValueBytes(TWTY_FIX32, Fix(640)));
    Container units;
    ASSERT_EQ(Ask(*source_, MSG_GETDEFAULT, ICAP_UNITS, &units), TWRC_SUCCESS);
    EXPECT_EQ(units.bytes, OneValueBytes(TWTY_UINT16, TWUN_PIXELS));
    Container online;
    ASSERT_EQ(Ask(*source_, MSG_GET, CAP_DEVICEONLINE, &online), TWRC_SUCCESS);
    EXPECT_EQ(online.Item(), 0u) << "pictures from the cache, not the camera";
}

TEST_F(Capabilities, FixedValuesTakeOnlyThemselves)
{
    const struct {
        TW_UINT16 cap;
        TW_UINT32 good;
        TW_UINT32 bad;
    } table[] = {
        {CAP_XFERCOUNT, 1, 0xFFFF},
        {ICAP_UNITS, TWUN_PIXELS, TWUN_INCHES},
        {ICAP_IMAGEFILEFORMAT, TWFF_BMP, TWFF_TIFF},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.cap);
        Container answer;
        // The refused value goes first, so the good one after it also shows that a failed set does
        // not block the next.
        EXPECT_EQ(Set(*source_, row.cap, TWON_ONEVALUE, OneValueBytes(TWTY_UINT16, row.bad)), TWRC_FAILURE);
        EXPECT_EQ(source_->Condition(), TWCC_BADVALUE);
        EXPECT_EQ(Set(*source_, row.cap, TWON_ONEVALUE, OneValueBytes(TWTY_UINT16, row.good), &answer), TWRC_SUCCESS);
        EXPECT_EQ(answer.Item(), row.good);
    }
    Container count;
    ASSERT_EQ(Ask(*source_, MSG_RESET, CAP_XFERCOUNT, &count), TWRC_SUCCESS);
    // The cast takes the low 16 bits as signed, since Item returns them unsigned. A reset answers
    // -1, the same count that a set refuses above as 0xFFFF.
    EXPECT_EQ(static_cast<TW_INT16>(count.Item()), -1);
}

// Choosing a resolution chooses the picture size: the physical size and the
// layout follow, and only that size is offered until a reset.
TEST_F(Capabilities, ResolutionsChooseThePictureSize)
{
    Container answer;
    ASSERT_EQ(Set(*source_, ICAP_XRESOLUTION, TWON_ONEVALUE, OneValueBytes(TWTY_FIX32, Fix(320)), &answer),
              TWRC_SUCCESS);
    EXPECT_EQ(answer.Item(), Fix(320));
    Container width;
    ASSERT_EQ(Ask(*source_, MSG_GET, ICAP_PHYSICALWIDTH, &width), TWRC_SUCCESS);
    EXPECT_EQ(width.Item(), Fix(320));
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(source_->Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
    // The chosen width brings its height along: 320 selects the whole 320 by 240 size.
    EXPECT_EQ(Value(layout.Frame.Right.Whole), 320);
    EXPECT_EQ(Value(layout.Frame.Bottom.Whole), 240);
    Container list;
    ASSERT_EQ(Ask(*source_, MSG_GET, ICAP_XRESOLUTION, &list), TWRC_SUCCESS);
    EXPECT_EQ(list.Items(), std::vector<TW_UINT32>{Fix(320)});
    // Both resolutions describe one list of sizes, so narrowing the horizontal one has narrowed
    // the vertical one too.
    ASSERT_EQ(Ask(*source_, MSG_GET, ICAP_YRESOLUTION, &list), TWRC_SUCCESS);
    EXPECT_EQ(list.Items(), std::vector<TW_UINT32>{Fix(240)});

    ASSERT_EQ(Ask(*source_, MSG_RESET, ICAP_XRESOLUTION, &list), TWRC_SUCCESS);
    EXPECT_EQ(list.Items(), (std::vector<TW_UINT32>{Fix(640), Fix(320)}));
    EXPECT_EQ(list.U32(6), 0u);

    // A size the source does not have, by fraction or by value.
    EXPECT_EQ(Set(*source_, ICAP_XRESOLUTION, TWON_ONEVALUE, OneValueBytes(TWTY_FIX32, Fix(320, 0x8000))),
              TWRC_FAILURE);
    EXPECT_EQ(source_->Condition(), TWCC_BADVALUE);
    // The choice works from the other axis as well: a height of 240 selects the same small size.
    ASSERT_EQ(Set(*source_, ICAP_YRESOLUTION, TWON_ONEVALUE, OneValueBytes(TWTY_FIX32, Fix(240))), TWRC_SUCCESS);
    ASSERT_EQ(Ask(*source_, MSG_GETCURRENT, ICAP_PHYSICALHEIGHT, &answer), TWRC_SUCCESS);
    EXPECT_EQ(answer.Item(), Fix(240));
}

// A list sets the offered sizes all at once or not at all; an empty list
// would leave no size to send and is refused.
TEST_F(Capabilities, ResolutionListsAreAllOrNothing)
{
    Container answer;
    ASSERT_EQ(Set(*source_, ICAP_XRESOLUTION, TWON_ENUMERATION, EnumerationBytes(TWTY_FIX32, {Fix(320), Fix(640)}),
                  &answer),
              TWRC_SUCCESS);
    EXPECT_EQ(answer.bytes.size(), 23u);
    // Sent as 320, 640 and answered as 640, 320: the answer keeps the source's own order, not the
    // application's.
    EXPECT_EQ(answer.Items(), (std::vector<TW_UINT32>{Fix(640), Fix(320)}));

    // Narrows the offer to one size first, so that the check for "unchanged" below can tell an
    // untouched list from one put back to its full default.
    ASSERT_EQ(Set(*source_, ICAP_XRESOLUTION, TWON_ONEVALUE, OneValueBytes(TWTY_FIX32, Fix(320))), TWRC_SUCCESS);
    // The first list puts a real size before an unknown one: a set that applied items as it read
    // them could leave 640 behind.
    for (const std::vector<TW_UINT32>& items :
         {std::vector<TW_UINT32>{Fix(640), Fix(999)}, std::vector<TW_UINT32>{}, std::vector<TW_UINT32>{Fix(0)}}) {
        EXPECT_EQ(Set(*source_, ICAP_XRESOLUTION, TWON_ENUMERATION, EnumerationBytes(TWTY_FIX32, items)),
                  TWRC_FAILURE);
        EXPECT_EQ(source_->Condition(), TWCC_BADVALUE);
        Container list;
        ASSERT_EQ(Ask(*source_, MSG_GET, ICAP_XRESOLUTION, &list), TWRC_SUCCESS);
        EXPECT_EQ(list.Items(), std::vector<TW_UINT32>{Fix(320)}) << "unchanged";
    }
    // A list that says it is longer than its block is not read past it.
    EXPECT_EQ(Set(*source_, ICAP_XRESOLUTION, TWON_ENUMERATION, EnumerationBytes(TWTY_FIX32, {Fix(640)}, 100000)),
              TWRC_FAILURE);
    EXPECT_EQ(source_->Condition(), TWCC_BADVALUE);
}

TEST_F(Capabilities, PixelFormatsTakeOnlyTwentyFourBitRgb)
{
    Container answer;
    ASSERT_EQ(Set(*source_, ICAP_BITDEPTH, TWON_ONEVALUE, OneValueBytes(TWTY_UINT16, 24), &answer), TWRC_SUCCESS);
    EXPECT_EQ(answer.Item(), 24u);
    EXPECT_EQ(Set(*source_, ICAP_BITDEPTH, TWON_ONEVALUE, OneValueBytes(TWTY_UINT16, 16)), TWRC_FAILURE);
    EXPECT_EQ(source_->Condition(), TWCC_BADVALUE);
    // One format that the source does not take is enough to refuse the whole list, even beside
    // TWPT_RGB.
    EXPECT_EQ(Set(*source_, ICAP_PIXELTYPE, TWON_ENUMERATION, EnumerationBytes(TWTY_UINT16, {TWPT_RGB, TWPT_YUV})),
              TWRC_FAILURE);

    const struct {
        TW_UINT16 cap;
        TW_UINT32 value;
    } table[] = {{ICAP_BITDEPTH, 24}, {ICAP_PIXELTYPE, TWPT_RGB}, {ICAP_PLANARCHUNKY, TWPC_CHUNKY}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.cap);
        Container list;
        ASSERT_EQ(Ask(*source_, MSG_GET, row.cap, &list), TWRC_SUCCESS);
        EXPECT_EQ(list.conType, TWON_ENUMERATION);
        // The lists are typed TWTY_INT16, although the sets above are accepted with TWTY_UINT16
        // items.
        EXPECT_EQ(list.ItemType(), TWTY_INT16);
        EXPECT_EQ(list.Items(), std::vector<TW_UINT32>{row.value});
        ASSERT_EQ(Ask(*source_, MSG_GETCURRENT, row.cap, &list), TWRC_SUCCESS);
        EXPECT_EQ(list.Item(), row.value);
        ASSERT_EQ(Ask(*source_, MSG_RESET, row.cap, &list), TWRC_SUCCESS);
        EXPECT_EQ(list.Items(), std::vector<TW_UINT32>{row.value});
    }
}

// A list of mechanisms always leaves the current one among them, so a
// later MSG_GET's current index points into its list.
TEST_F(Capabilities, TheTransferMechanismStaysOneTheListOffers)
{
    Container answer;
    ASSERT_EQ(Set(*source_, ICAP_XFERMECH, TWON_ONEVALUE, OneValueBytes(TWTY_UINT16, TWSX_MEMORY)), TWRC_SUCCESS);
    ASSERT_EQ(Ask(*source_, MSG_GETCURRENT, ICAP_XFERMECH, &answer), TWRC_SUCCESS);
    EXPECT_EQ(answer.Item(), TWSX_MEMORY);

    // The current mechanism is memory, which this list leaves out, so the source must move the
    // current one to file.
    ASSERT_EQ(Set(*source_, ICAP_XFERMECH, TWON_ENUMERATION, EnumerationBytes(TWTY_UINT16, {TWSX_FILE})), TWRC_SUCCESS);
    ASSERT_EQ(Ask(*source_, MSG_GET, ICAP_XFERMECH, &answer), TWRC_SUCCESS);
    EXPECT_EQ(answer.Items(), std::vector<TW_UINT32>{TWSX_FILE});
    // With a single item left, the index has to be 0.
    EXPECT_LT(answer.U32(6), answer.Count()) << "current index";
    ASSERT_EQ(Ask(*source_, MSG_GETCURRENT, ICAP_XFERMECH, &answer), TWRC_SUCCESS);
    EXPECT_EQ(answer.Item(), TWSX_FILE);

    // An unknown mechanism beside a good one, then no mechanism at all; both are refused whole.
    for (const std::vector<TW_UINT32>& items : {std::vector<TW_UINT32>{TWSX_NATIVE, 4}, std::vector<TW_UINT32>{}}) {
        EXPECT_EQ(Set(*source_, ICAP_XFERMECH, TWON_ENUMERATION, EnumerationBytes(TWTY_UINT16, items)), TWRC_FAILURE);
        EXPECT_EQ(source_->Condition(), TWCC_BADVALUE);
    }
    // A single value must be among those still offered. Native comes back only with the reset
    // below.
    EXPECT_EQ(Set(*source_, ICAP_XFERMECH, TWON_ONEVALUE, OneValueBytes(TWTY_UINT16, TWSX_NATIVE)), TWRC_FAILURE)
        << "no longer offered";

    ASSERT_EQ(Ask(*source_, MSG_RESET, ICAP_XFERMECH, &answer), TWRC_SUCCESS);
    EXPECT_EQ(answer.Items(), (std::vector<TW_UINT32>{TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}));
    EXPECT_EQ(answer.U32(6), 0u);
}

// An answer larger than the container the application gave goes into a
// block made large enough for it, never past the application's.
TEST_F(Capabilities, ASetAnswerLargerThanTheGivenContainerGetsRoom)
{
    // Both kinds of block matter: a fixed block's handle is its address, so one that has to grow
    // may come back under another handle.
    for (UINT flags : {static_cast<UINT>(GMEM_MOVEABLE), static_cast<UINT>(GMEM_FIXED)}) {
        SCOPED_TRACE(flags);
        // An empty array: type, a zero count and the one byte of the declared item array. The
        // answer needs 15 + 3 * 2 = 21 bytes, three times as many.
        std::vector<BYTE> emptyArray(7, 0);
        const TW_UINT16 type = TWTY_UINT16;
        std::memcpy(emptyArray.data(), &type, 2);
        Container answer;
        // An empty array is accepted and answered with the full list, unlike the empty
        // enumeration, which is refused with TWCC_BADVALUE.
        ASSERT_EQ(Set(*source_, ICAP_XFERMECH, TWON_ARRAY, emptyArray, &answer, flags), TWRC_SUCCESS);
        EXPECT_EQ(answer.conType, TWON_ENUMERATION);
        EXPECT_EQ(answer.Items(), (std::vector<TW_UINT32>{TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}));
    }
}

// Image information describes the current picture in the current pixel
// format: resolution -1 (pixels, no resolution), three samples per pixel,
// the format's bits per sample (5 for 16-bit RGB, else 8; the other four
// 0), bits per pixel, pixel type and planar field, no compression. A bit
// depth SET, which takes only 24, leaves the description at 24-bit RGB;
// the other formats are those of the format table the negotiation never
// offers.
TEST(ImageInfo, DescribesThePictureInTheCurrentPixelFormat)
{
    struct Case {
        const char* name;
        int format;            // the current pixel format, or -1: what the negotiation leaves
        TW_UINT32 bitDepthSet;  // a MSG_SET of ICAP_BITDEPTH before (0: none)
        // Checked only when a bit depth is set; the 0 in the other rows is a filler.
        TW_UINT16 setResult;
        TW_INT16 bitsPerPixel;
        TW_INT16 pixelType;
        TW_UINT16 planar;
        TW_INT16 bitsPerSample;
    } const cases[] = {
        {"12-bit planar YUV", 0, 0, 0, 12, TWPT_YUV, TWPC_PLANAR, 8},
        {"16-bit chunky YUV", 1, 0, 0, 16, TWPT_YUV, TWPC_CHUNKY, 8},
        {"16-bit RGB", 2, 0, 0, 16, TWPT_RGB, TWPC_CHUNKY, 5},
        {"24-bit RGB", 3, 0, 0, 24, TWPT_RGB, TWPC_CHUNKY, 8},
        {"after a bit depth SET of 24", -1, 24, TWRC_SUCCESS, 24, TWPT_RGB, TWPC_CHUNKY, 8},
        {"after a refused bit depth SET of 16", -1, 16, TWRC_FAILURE, 24, TWPT_RGB, TWPC_CHUNKY, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetNegotiation();
        // A reference to the state that the handlers themselves read. The test fills it in by hand
        // and calls them directly, with no DirectSource and no picture loaded from the cache.
        StillSourceState& s = Source();
        s.state = 600;
        s.pictureLoaded = 1;
        s.width = 320;
        s.height = 240;
        // Starts from 24-bit RGB, so the rows with format -1 show whether the set, accepted or
        // refused, left it there.
        s.pixelFormat = 3;
        if (c.bitDepthSet != 0) {
            TW_CAPABILITY cap{ICAP_BITDEPTH, TWON_ONEVALUE, Block(OneValueBytes(TWTY_UINT16, c.bitDepthSet))};
            EXPECT_EQ(OnCapability(MSG_SET, &cap), c.setResult);
            GlobalFree(cap.hContainer);
        }
        // Comes after the set, so that a row's explicit format has the last word.
        if (c.format >= 0) s.pixelFormat = c.format;
        TW_IMAGEINFO info;
        // Fills the structure with a nonzero pattern, so that a field the handler fails to write
        // cannot pass for one of the expected zeros.
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(OnImageInfo(MSG_GET, &info), TWRC_SUCCESS);
        EXPECT_EQ(Value(info.XResolution.Whole), -1);
        EXPECT_EQ(Value(info.XResolution.Frac), 0);
        EXPECT_EQ(Value(info.YResolution.Whole), -1);
        EXPECT_EQ(Value(info.YResolution.Frac), 0);
        EXPECT_EQ(Value(info.ImageWidth), 320);
        EXPECT_EQ(Value(info.ImageLength), 240);
        EXPECT_EQ(Value(info.SamplesPerPixel), 3);
        // The first four entries carry the format's bits although there are three samples; the
        // last four must be written as 0.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(Value(info.BitsPerSample[i]), i < 4 ? c.bitsPerSample : 0) << i;
        EXPECT_EQ(Value(info.BitsPerPixel), c.bitsPerPixel);
        EXPECT_EQ(Value(info.Planar), c.planar);
        EXPECT_EQ(Value(info.PixelType), c.pixelType);
        EXPECT_EQ(Value(info.Compression), TWCP_NONE);
    }
    // The state outlives this test, so it is put back; otherwise later tests in the same process
    // would start with a loaded picture in state 600.
    Source() = StillSourceState{};
    ResetNegotiation();
}
