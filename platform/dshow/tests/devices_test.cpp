// The system device enumerator and the simulated capture devices: what an
// application finds by category, reads from the property bags and binds;
// the formats the devices take, the pictures and sound they make on the
// graph's clock, and what happens when the bridge is unplugged.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "com/live.h"
#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "dshow/capture.h"
#include "dshow/devenum.h"
#include "dshow/graph.h"
#include "dshow/simdevices.h"
#include "dshow/testing/servers.h"
#include "dshow/testing/testfilters.h"
#include "win32/clock.h"
#include "win32/guid.h"
#include "win32/registry.h"
#include "test_graph.h"
#include "win32/strings.h"

namespace {

using com::As;
using com::ComScope;
using namespace dshow::testing;

// Server registration is repeated before each test, so a test that unregisters the devices, as the
// listing test does at its end, does not take them away from the next one. A failed registration
// is fatal in SetUp, and the test body is then not run.
class Devices : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(RegisterServers({"dshow_devices"})); }

    // As a member it is constructed before SetUp runs and destroyed after the test body has
    // returned, so it outlives the smart pointers that a test keeps as locals.
    ComScope com_;
};

// A null return has two meanings: the device enumerator could not be created, or the category gave
// no moniker enumerator. Only in the second case is *result written, so callers that look at it
// preset it to a failure code.
com::ComPtr<IEnumMoniker> Enumerate(REFCLSID category, HRESULT* result = nullptr)
{
    com::ComPtr<ICreateDevEnum> devEnum;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one. The null test below does the early exit instead.
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                               devEnum.PutVoid()),
              S_OK);
    com::ComPtr<IEnumMoniker> monikers;
    if (!devEnum) return monikers;
    HRESULT hr = devEnum->CreateClassEnumerator(category, monikers.Put(), 0);
    if (result != nullptr) *result = hr;
    return monikers;
}

// Collects the category in enumeration order. An empty category, for which Enumerate returns null,
// becomes an empty vector, so callers can loop over the result without a check.
std::vector<com::ComPtr<IMoniker>> Monikers(REFCLSID category)
{
    std::vector<com::ComPtr<IMoniker>> all;
    com::ComPtr<IEnumMoniker> e = Enumerate(category);
    if (!e) return all;
    // Next hands over one reference with each moniker. Attach takes that reference without adding
    // another, so the vector's release is the last one owed. The fetched count may be null only
    // because one item is asked for at a time.
    IMoniker* m = nullptr;
    while (e->Next(1, &m, nullptr) == S_OK) all.push_back(com::ComPtr<IMoniker>::Attach(m));
    return all;
}

// A property as text, or "<failed>".
std::u16string Read(IMoniker* moniker, const char16_t* name)
{
    // The two failure texts differ so that a failed comparison shows whether the moniker gave no
    // bag at all or the bag had no such value.
    com::ComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()))) return u"<no bag>";
    VARIANT v;
    VariantInit(&v);
    // The type set before the call is the type asked for: the bag has to deliver text. Leaving
    // VT_EMPTY would let the bag choose, and bstrVal could then not be relied on.
    v.vt = VT_BSTR;
    if (FAILED(bag->Read(name, &v, nullptr))) return u"<failed>";
    // The text is copied out before VariantClear frees the BSTR. The length comes from the BSTR's
    // own prefix, not from a search for a terminator.
    std::u16string text(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
    return text;
}

// Returns the first moniker whose FriendlyName matches exactly, or null. An entry without a
// readable name yields one of Read's marker texts and so is simply passed over.
com::ComPtr<IMoniker> FindDevice(REFCLSID category, const char16_t* name)
{
    for (auto& m : Monikers(category))
        if (Read(m.Get(), u"FriendlyName") == name) return m;
    return {};
}

// The HRESULT is dropped: null stands both for a name that is not listed and for a bind that was
// refused. The unplugging test relies on this and only asks whether a filter came back.
com::ComPtr<IBaseFilter> Bind(REFCLSID category, const char16_t* name)
{
    com::ComPtr<IBaseFilter> filter;
    com::ComPtr<IMoniker> m = FindDevice(category, name);
    if (m) m->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid());
    return filter;
}

// An entry of a category written by hand, as another vendor's installer
// would leave it.
void AddEntry(REFCLSID category, const std::string& instance, const std::map<std::string, std::string>& texts,
              const std::map<std::string, DWORD>& numbers = {})
{
    // The instance name becomes the key's name, which decides the entry's place in the enumeration
    // and the tail of its display name. FriendlyName is only a value inside the key.
    std::string path = "CLSID\\" + win32::GuidToString(category) + "\\Instance\\" + instance;
    HKEY key;
    // A key that already exists is opened, not emptied, so a second call with the same instance
    // adds to its values. ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // REG_SZ sizes count the terminating zero, hence the + 1: "42" is stored as 3 bytes.
    for (const auto& [name, text] : texts)
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    for (const auto& [name, number] : numbers)
        RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
}

com::ComPtr<IPin> Pin(IBaseFilter* filter, PIN_DIRECTION dir) { return dshow::FindPinByDirection(filter, dir); }

// Durations are in units of 100 ns: 400000 is 40 ms, or 25 frames a second. The subtype and the
// bit count may disagree here, since 24 is written for each subtype.
CMediaType VideoFormat(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME duration)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    // Zeroed first, so biSizeImage and biPlanes stay 0. For YUY2 at 720x576 the device is expected
    // to turn the 24 bits given here into 16 and to report an image size of 829440.
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = duration;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    // Deliberately left as a careless caller leaves them: the device works
    // the layout fields out itself.
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biCompression = BI_RGB;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
    return mt;
}

CMediaType AudioFormat(WORD channels, DWORD rate, WORD bits)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    // nBlockAlign and nAvgBytesPerSec stay 0 for the device to work out: mono, 48000 Hz and 16
    // bits must come back as 2 and 96000.
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.wBitsPerSample = bits;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx);
    return mt;
}

// The bridge's select lines driven so that camera `index` (0-3) feeds it.
void SelectCamera(int index)
{
    using devices::LineRegister;
    // Masks of the four lines across the register's words: bits 0 to 2 of the second word and bit
    // 3 of the third. The same masks set up mode and direction, and serve as the level with no
    // camera selected.
    devices::LineWords all{0, 0x0007, 0x0008};  // the four select lines
    devices::PresetLineRegister(LineRegister::Mode, all);
    devices::PresetLineRegister(LineRegister::Direction, all);
    devices::LineWords level = all;  // active low
    // Which bit of the second word each camera pulls low. The order is not the bit order, and the
    // 0 for index 1 is only a placeholder, since that camera's line is in the third word. Index 3
    // gives 0x0007 & ~0x0002 = 0x0005, with the third word left at 0x0008.
    const WORD second[] = {0x0004, 0, 0x0001, 0x0002};
    if (index == 1)
        level.third = 0;
    else
        level.second = static_cast<WORD>(level.second & ~second[index]);
    devices::PresetLineRegister(LineRegister::Level, level);
    // Reads the selection back through the bridge's own decoding, so a wrong line pattern shows
    // here and not later as an unexpected background colour.
    ASSERT_EQ(devices::SelectedCamera(), index);
}

using Graph = dshow::test::TestGraph;

// Decodes a studio-range BT.601 colour, for comparing against the RGB the
// device meant.
struct Rgb {
    // Plain ints, not bytes: FromYuv does not clamp, so a decoded channel can lie a little below 0
    // or above 255 and still be compared within a tolerance.
    int r, g, b;
};
Rgb FromYuv(int y, int u, int v)
{
    // Luma runs from 16 to 235 and chroma is centred on 128. White, y = 235 with u = v = 128,
    // gives 1.164 * 219 = 254.9, which rounds to 255 in all three channels.
    double c = 1.164 * (y - 16), d = u - 128, e = v - 128;
    return {static_cast<int>(std::lround(c + 1.596 * e)), static_cast<int>(std::lround(c - 0.392 * d - 0.813 * e)),
            static_cast<int>(std::lround(c + 2.017 * d))};
}

// The colour of pixel (x, y) counted from the picture's top-left corner.
Rgb PixelAt(const GUID& subtype, const std::vector<BYTE>& frame, int width, int height, int x, int y)
{
    // RGB rows are stored bottom-up, padded to 4 bytes, with blue first. In a picture 48 high, y =
    // 47 is therefore the first row in the buffer; a width of 350 has 1050 bytes of pixels and a
    // stride of 1052.
    if (subtype == MEDIASUBTYPE_RGB24) {
        size_t stride = ((static_cast<size_t>(width) * 3 + 3) / 4) * 4;
        const BYTE* p = frame.data() + static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x);
        return {p[2], p[1], p[0]};
    }
    // Two neighbouring pixels share 4 bytes: Y0 U Y1 V, rows top-down. For x = 5 the pair starts
    // at byte 8 of the row and the luma is its byte 2, while U and V are bytes 1 and 3 for both
    // pixels.
    if (subtype == MEDIASUBTYPE_YUY2) {
        const BYTE* pair = frame.data() + static_cast<size_t>(y) * width * 2 + (x / 2) * 4;
        return FromYuv(pair[(x % 2) * 2], pair[1], pair[3]);
    }
    // Whatever is neither RGB24 nor YUY2 is read as I420: a full Y plane, then U, then V, each of
    // the latter at half size both ways. At 64x48, U starts at byte 3072 and V at 3840; the
    // bottom-right pixel has c = 23 * 32 + 31 = 767, the last byte of each chroma plane.
    size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    BYTE yv = frame[static_cast<size_t>(y) * w + static_cast<size_t>(x)];
    size_t c = static_cast<size_t>(y / 2) * (w / 2) + static_cast<size_t>(x / 2);
    return FromYuv(yv, frame[w * h + c], frame[w * h + (w / 2) * (h / 2) + c]);
}

// The tolerance of 4 absorbs the rounding of a colour that went to 8-bit YUV and back, so one set
// of expected values serves all three subtypes.
void ExpectColour(Rgb got, int r, int g, int b, const std::string& what)
{
    EXPECT_NEAR(got.r, r, 4) << what;
    EXPECT_NEAR(got.g, g, 4) << what;
    EXPECT_NEAR(got.b, b, 4) << what;
}

// ---- The device enumerator -----------------------------------------------

// An empty category is "nothing found", not an enumerator that finds nothing.
TEST_F(Devices, EmptyCategoryAnswersSFalseWithoutEnumerator)
{
    // Preset to a failure, so that S_FALSE can only have come from CreateClassEnumerator.
    HRESULT hr = E_FAIL;
    com::ComPtr<IEnumMoniker> e = Enumerate(CLSID_AudioCompressorCategory, &hr);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_FALSE(e);
}

TEST_F(Devices, SimulatedDevicesAreListedUnderTheNamesTheHostLooksFor)
{
    struct Case {
        const CLSID* category;
        const char16_t* name;
        const char16_t* path;
        const CLSID* clsid;
    };
    for (const Case& c : {Case{&CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName,
                               dshow::sim::kVideoDevicePath, &CLSID_SimVideoCapture},
                          Case{&CLSID_AudioInputDeviceCategory, dshow::sim::kAudioDeviceName,
                               dshow::sim::kAudioDevicePath, &CLSID_SimAudioCapture}}) {
        std::vector<com::ComPtr<IMoniker>> all = Monikers(*c.category);
        // Exactly one device per category, neither missing nor listed twice. It has to be fatal,
        // because the next line takes the first element.
        ASSERT_EQ(all.size(), 1u);
        IMoniker* m = all[0].Get();
        EXPECT_EQ(Read(m, u"FriendlyName"), c.name);
        EXPECT_EQ(Read(m, u"DevicePath"), c.path);
        EXPECT_EQ(win32::ToUtf8(Read(m, u"GUID")), win32::GuidToString(*c.clsid));
        EXPECT_EQ(Read(m, u"WaveInID"), u"<failed>");  // a value the entry does not have

        com::ComPtr<IBaseFilter> filter;
        ASSERT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid()), S_OK);
        // GetClassID's result is not checked; a failure would leave the zeroed value, which then
        // fails the comparison.
        CLSID clsid{};
        filter->GetClassID(&clsid);
        EXPECT_EQ(clsid, *c.clsid);
        // The output pin has to name its category itself: capture graph builders ask for this
        // property to tell a capture pin from a preview pin.
        com::ComPtr<IKsPropertySet> props = As<IKsPropertySet>(Pin(filter.Get(), PINDIR_OUTPUT).Get(), IID_IKsPropertySet);
        ASSERT_TRUE(props);
        GUID category{};
        DWORD got = 0;
        ASSERT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &got), S_OK);
        EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);
    }

    // Unregistering takes them off the lists.
    ASSERT_EQ(RunRegsvr(ServerPath("dshow_devices"), true), 0);
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(Enumerate(CLSID_VideoInputDeviceCategory, &hr));
    EXPECT_EQ(hr, S_FALSE);
}

// Entries come in key order; a bag reads what the key holds, converts on
// request and fails on what it does not hold; a bind needs a class that
// exists.
TEST_F(Devices, BagsAndBindsFollowTheEntries)
{
    // B is written before A so that the order found below can only come from the key names, not
    // from the order of creation. B and C cover two ways for a bind to fail: a CLSID that does not
    // parse and no CLSID at all.
    AddEntry(CLSID_VideoCompressorCategory, "B codec", {{"FriendlyName", "Second"}, {"CLSID", "{not a class}"}});
    AddEntry(CLSID_VideoCompressorCategory, "A codec",
             {{"FriendlyName", "First"}, {"CLSID", win32::GuidToString(CLSID_SimVideoCapture)}, {"Number", "42"}},
             {{"FccHandler", 0x34504D46}});
    AddEntry(CLSID_VideoCompressorCategory, "C codec", {{"FriendlyName", "Third"}});

    com::ComPtr<IEnumMoniker> e = Enumerate(CLSID_VideoCompressorCategory);
    ASSERT_TRUE(e);
    // Asking for 4 where 3 exist must give a partial result: S_FALSE together with a count of 3.
    // The monikers are taken over by smart pointers straight after, before the checks that follow.
    IMoniker* got[4] = {};
    ULONG fetched = 0;
    EXPECT_EQ(e->Next(4, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    std::vector<com::ComPtr<IMoniker>> m;
    for (ULONG i = 0; i < fetched; ++i) m.push_back(com::ComPtr<IMoniker>::Attach(got[i]));
    EXPECT_EQ(Read(m[0].Get(), u"FriendlyName"), u"First");
    EXPECT_EQ(Read(m[1].Get(), u"FriendlyName"), u"Second");
    EXPECT_EQ(Read(m[2].Get(), u"FriendlyName"), u"Third");

    com::ComPtr<IPropertyBag> bag;
    ASSERT_EQ(m[0]->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()), S_OK);
    VARIANT v;
    // An empty variant leaves the type to the bag, so a REG_DWORD must come back as VT_I4. From
    // here on the variant holds only numbers, and nothing in it needs clearing.
    VariantInit(&v);
    ASSERT_EQ(bag->Read(u"FccHandler", &v, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 0x34504D46);
    v.vt = VT_I4;
    ASSERT_EQ(bag->Read(u"Number", &v, nullptr), S_OK);  // text asked for as a number
    EXPECT_EQ(v.lVal, 42);
    // "First" cannot be converted to a number. The 7 is a marker: it would be lost if the bag
    // wrote to the variant before finding that out.
    v.vt = VT_I4;
    v.lVal = 7;
    EXPECT_TRUE(FAILED(bag->Read(u"FriendlyName", &v, nullptr)));
    EXPECT_EQ(v.lVal, 7) << "a failed read leaves the variant alone";
    EXPECT_TRUE(FAILED(bag->Read(u"Missing", &v, nullptr)));

    com::ComPtr<IBaseFilter> filter;
    // The bind goes by the entry's CLSID alone, so a video capture filter can be made from an
    // entry in the compressor category.
    EXPECT_EQ(m[0]->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid()), S_OK);
    com::ComPtr<IBaseFilter> none;
    EXPECT_TRUE(FAILED(m[1]->BindToObject(nullptr, nullptr, IID_IBaseFilter, none.PutVoid())));
    EXPECT_FALSE(none);
    EXPECT_TRUE(FAILED(m[2]->BindToObject(nullptr, nullptr, IID_IBaseFilter, none.PutVoid())));

    LPOLESTR display = nullptr;
    // The name is built from the category and the key's name, so it ends in "C codec" and not in
    // the friendly name "Third". The caller owns the string and frees it with CoTaskMemFree.
    ASSERT_EQ(m[2]->GetDisplayName(nullptr, nullptr, &display), S_OK);
    EXPECT_EQ(win32::ToUtf8(display), "@device:sw:" + win32::GuidToString(CLSID_VideoCompressorCategory) + "\\C codec");
    CoTaskMemFree(display);

    // Walking again, skipping, and a copy that goes on from where it was.
    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(2), S_OK);
    com::ComPtr<IEnumMoniker> copy;
    ASSERT_EQ(e->Clone(copy.Put()), S_OK);
    // A raw pointer this time, so the reference from Next is released by hand below. That was the
    // last entry, and the copy's further Skip has to answer S_FALSE.
    IMoniker* last = nullptr;
    ASSERT_EQ(copy->Next(1, &last, nullptr), S_OK);
    EXPECT_EQ(Read(last, u"FriendlyName"), u"Third");
    last->Release();
    EXPECT_EQ(copy->Skip(1), S_FALSE);
}

// ---- The simulated video source --------------------------------------------

TEST_F(Devices, VideoFormatsAreTakenWithinTheDevicesRange)
{
    com::ComPtr<IBaseFilter> video = Bind(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName);
    ASSERT_TRUE(video);
    com::ComPtr<IAMStreamConfig> config = As<IAMStreamConfig>(Pin(video.Get(), PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    ASSERT_TRUE(config);

    // GetFormat allocates a new media type on each call, and the caller frees it with
    // DeleteMediaType. The pointer is used again for each accepted format below.
    AM_MEDIA_TYPE* current = nullptr;
    ASSERT_EQ(config->GetFormat(&current), S_OK);
    EXPECT_EQ(current->subtype, MEDIASUBTYPE_YUY2);
    EXPECT_EQ(VideoInfo(*current)->bmiHeader.biWidth, 352);
    EXPECT_EQ(VideoInfo(*current)->AvgTimePerFrame, 400000);
    DeleteMediaType(current);

    // bits and imageSize are what the device must report after taking the format; they are only
    // looked at where S_OK is expected, so refused rows leave them 0.
    struct Case {
        GUID subtype;
        LONG width, height;
        REFERENCE_TIME duration;
        HRESULT expected;
        WORD bits;
        DWORD imageSize;
    };
    const Case cases[] = {
        {MEDIASUBTYPE_YUY2, 720, 576, 400000, S_OK, 16, 720 * 576 * 2},
        {MEDIASUBTYPE_RGB24, 350, 288, 333333, S_OK, 24, 1052 * 288},  // rows padded to 4 bytes
        {MEDIASUBTYPE_I420, 176, 144, 0, S_OK, 12, 176 * 144 * 3 / 2},  // 0 keeps the frame duration
        {MEDIASUBTYPE_IYUV, 176, 144, 400000, VFW_E_INVALIDMEDIATYPE, 0, 0},  // not I420's identifier
        {MEDIASUBTYPE_YUY2, 353, 288, 400000, VFW_E_INVALIDMEDIATYPE, 0, 0},  // odd width
        {MEDIASUBTYPE_I420, 176, 145, 400000, VFW_E_INVALIDMEDIATYPE, 0, 0},  // odd height for 4:2:0
        {MEDIASUBTYPE_RGB24, 8, 8, 400000, VFW_E_INVALIDMEDIATYPE, 0, 0},
        {MEDIASUBTYPE_RGB24, 4098, 480, 400000, VFW_E_INVALIDMEDIATYPE, 0, 0},
        {MEDIASUBTYPE_RGB24, 640, -480, 400000, VFW_E_INVALIDMEDIATYPE, 0, 0},
        {MEDIASUBTYPE_YUY2, 640, 480, 50000, VFW_E_INVALIDMEDIATYPE, 0, 0},  // 200 frames a second
        {MEDIASUBTYPE_MJPG, 640, 480, 400000, VFW_E_INVALIDMEDIATYPE, 0, 0},
    };
    // The duration the device should hold at present, which makes the order of the rows matter:
    // the I420 row asks for 0 and must still report the 333333 of the RGB24 row before it.
    REFERENCE_TIME lastDuration = 400000;
    for (const Case& c : cases) {
        std::string what = win32::GuidToString(c.subtype) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        CMediaType wanted = VideoFormat(c.subtype, c.width, c.height, c.duration);
        EXPECT_EQ(config->SetFormat(&wanted), c.expected) << what;
        if (c.expected != S_OK) continue;
        if (c.duration != 0) lastDuration = c.duration;
        ASSERT_EQ(config->GetFormat(&current), S_OK);
        const VIDEOINFOHEADER* vih = VideoInfo(*current);
        EXPECT_EQ(current->subtype, c.subtype) << what;
        EXPECT_EQ(vih->bmiHeader.biWidth, c.width) << what;
        EXPECT_EQ(vih->bmiHeader.biHeight, c.height) << what;
        EXPECT_EQ(vih->bmiHeader.biBitCount, c.bits) << what;
        EXPECT_EQ(vih->bmiHeader.biSizeImage, c.imageSize) << what;
        EXPECT_EQ(current->lSampleSize, c.imageSize) << what;
        EXPECT_EQ(vih->AvgTimePerFrame, lastDuration) << what;
        DeleteMediaType(current);
    }
    CMediaType audio = AudioFormat(2, 44100, 16);
    EXPECT_EQ(config->SetFormat(&audio), VFW_E_INVALIDMEDIATYPE);

    // The size tells a caller how large a buffer GetStreamCaps fills. The device-wide limits, the
    // largest side and the shortest frame, are expected in each of the three entries.
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
    for (int i = 0; i < count; ++i) {
        VIDEO_STREAM_CONFIG_CAPS caps{};
        AM_MEDIA_TYPE* type = nullptr;
        ASSERT_EQ(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
        EXPECT_EQ(caps.MaxOutputSize.cx, dshow::sim::kMaxVideoSide);
        EXPECT_EQ(caps.MinFrameInterval, dshow::sim::kMinFrameDuration);
        DeleteMediaType(type);
    }
}

// Frames come on the graph's clock with stream times, show the camera the
// bridge selects, and move.
TEST_F(Devices, FramesFollowTheClockAndShowTheSelectedCamera)
{
    const GUID subtypes[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_I420};
    for (const GUID& subtype : subtypes) {
        SCOPED_TRACE(win32::GuidToString(subtype));
        // The clock is declared before the graph and so is destroyed after it: the graph and its
        // filters are taken down while the manual clock is still in use. A new one for each
        // subtype starts the timing afresh.
        win32::ManualClock clock;
        win32::ScopedClock use(clock);
        // Indexes count from 0 and camera numbers from 1, so this is camera 2. It is selected
        // before Run so that frame 0 already shows it.
        SelectCamera(1);
        const int width = 64, height = 48;
        Graph g;
        com::ComPtr<IBaseFilter> video = Bind(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName);
        ASSERT_TRUE(video);
        auto sink = CTestSink::Create();
        ASSERT_EQ(g.builder->AddFilter(video.Get(), u"Video Campture"), S_OK);
        ASSERT_EQ(g.builder->AddFilter(sink->Filter(), u"Sink"), S_OK);
        com::ComPtr<IAMStreamConfig> config =
            As<IAMStreamConfig>(Pin(video.Get(), PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
        CMediaType wanted = VideoFormat(subtype, width, height, 400000);
        ASSERT_EQ(config->SetFormat(&wanted), S_OK);
        ASSERT_EQ(g.Link(video.Get(), sink->Filter()), S_OK);
        EXPECT_EQ(*sink->ConnectedType().Subtype(), subtype);

        // Stream time 0 lies 10 ms after Run. The first 5 ms must therefore bring nothing, and the
        // next 5 bring frame 0; after that one frame is due every 40 ms.
        ASSERT_EQ(g.control->Run(), S_OK);
        clock.Advance(5);
        EXPECT_EQ(sink->Count(), 0u) << "nothing before the stream starts";
        clock.Advance(5);  // stream time 0: frame 0
        ASSERT_TRUE(sink->WaitForCount(1));
        clock.Advance(40);
        ASSERT_TRUE(sink->WaitForCount(2));
        // The switch waits until frame 1 has arrived. Made earlier, it could reach frame 1 as
        // well, and the check for camera 2's green in that frame would fail.
        SelectCamera(3);
        clock.Advance(40);
        ASSERT_TRUE(sink->WaitForCount(3));
        ASSERT_EQ(g.control->Stop(), S_OK);

        std::vector<ReceivedSample> got = sink->Samples();
        ASSERT_EQ(got.size(), 3u);
        for (size_t k = 0; k < got.size(); ++k) {
            // Sample times are in 100 ns units, so frame 2 runs from 800000 to 1200000. The media
            // time counts frames instead.
            EXPECT_EQ(got[k].start, static_cast<REFERENCE_TIME>(k) * 400000) << k;
            EXPECT_EQ(got[k].stop, static_cast<REFERENCE_TIME>(k + 1) * 400000) << k;
            EXPECT_EQ(got[k].mediaStart, static_cast<LONGLONG>(k)) << k;
            EXPECT_EQ(got[k].actualLength, static_cast<LONG>(VideoInfo(sink->ConnectedType())->bmiHeader.biSizeImage));
            EXPECT_TRUE(got[k].syncPoint);
        }
        // The corner shows the camera's background: green for camera 2,
        // purple for camera 4 after the switch.
        ExpectColour(PixelAt(subtype, got[0].data, width, height, width - 1, height - 1), 16, 128, 48, "camera 2");
        ExpectColour(PixelAt(subtype, got[2].data, width, height, width - 1, height - 1), 112, 32, 144, "camera 4");
        // The bar moves 4 pixels a frame from the left edge.
        ExpectColour(PixelAt(subtype, got[0].data, width, height, 1, height - 1), 255, 255, 255, "bar in frame 0");
        // In frame 1 the bar starts at x = 4, so x = 5 is inside it and x = 1 shows background
        // again. Steps of 4 keep the edge on a chroma pair, and no pixel mixes two colours in the
        // subsampled formats.
        ExpectColour(PixelAt(subtype, got[1].data, width, height, 5, height - 1), 255, 255, 255, "bar in frame 1");
        ExpectColour(PixelAt(subtype, got[1].data, width, height, 1, height - 1), 16, 128, 48, "bar gone");
        // The camera's number stands in the middle.
        bool figure = false;
        // The whole middle row is searched because the place of the strokes is not fixed here. One
        // pixel near (255, 224, 0) is enough; the shape of the digit is not checked.
        for (int x = 0; x < width; ++x) {
            Rgb c = PixelAt(subtype, got[0].data, width, height, x, height / 2);
            if (std::abs(c.r - 255) < 6 && std::abs(c.g - 224) < 6 && c.b < 10) figure = true;
        }
        EXPECT_TRUE(figure);
    }
}

// The picture follows the sensor's controls, in every format, from the
// next frame: brightness lightens or darkens it, contrast 0 leaves no
// luma (the white bar turns black), saturation 0 leaves grey, half a turn
// of hue turns the blue background yellowish. Back at the defaults the
// picture is as designed.
TEST_F(Devices, FramesFollowThePictureControls)
{
    const GUID subtypes[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_I420};
    struct Case {
        const char* what;
        // The one control that departs from its default in this case; the loop below puts the
        // others back first.
        LONG property, value;
        std::function<void(Rgb background, Rgb bar)> check;
    } cases[] = {
        {"designed", VideoProcAmp_Brightness, 128,
         [](Rgb bg, Rgb bar) {
             ExpectColour(bg, 16, 48, 160, "background");
             ExpectColour(bar, 255, 255, 255, "bar");
         }},
        {"brighter", VideoProcAmp_Brightness, 200,
         [](Rgb bg, Rgb) { EXPECT_TRUE(bg.r > 90 && bg.g > 120 && bg.b > 230) << bg.r << "," << bg.g << "," << bg.b; }},
        {"darker", VideoProcAmp_Brightness, 60,
         [](Rgb bg, Rgb bar) {
             EXPECT_TRUE(bg.r < 5 && bg.g < 5 && bg.b < 130) << bg.r << "," << bg.g << "," << bg.b;
             EXPECT_LT(bar.g, 190);
         }},
        {"no contrast", VideoProcAmp_Contrast, 0, [](Rgb, Rgb bar) { ExpectColour(bar, 0, 0, 0, "bar"); }},
        {"more contrast", VideoProcAmp_Contrast, 200,
         [](Rgb bg, Rgb) { EXPECT_GT(bg.g, 60) << bg.r << "," << bg.g << "," << bg.b; }},
        {"grey", VideoProcAmp_Saturation, 0,
         [](Rgb bg, Rgb) {
             // Grey is tested as equal channels, whatever the brightness, since removing the
             // colour leaves a luma that need not be spelled out.
             EXPECT_NEAR(bg.r, bg.g, 3);
             EXPECT_NEAR(bg.g, bg.b, 3);
         }},
        {"half a turn", VideoProcAmp_Hue, 128,
         [](Rgb bg, Rgb) { EXPECT_TRUE(bg.r > bg.b + 40 && bg.g > bg.b) << bg.r << "," << bg.g << "," << bg.b; }},
    };
    // One filter serves all the cases, so its control settings carry over from one to the next,
    // unlike the graph and the sink, which are made anew each time.
    com::ComPtr<IBaseFilter> video = Bind(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName);
    ASSERT_TRUE(video);
    com::ComPtr<IAMVideoProcAmp> amp = As<IAMVideoProcAmp>(video.Get(), IID_IAMVideoProcAmp);
    ASSERT_TRUE(amp);
    for (const GUID& subtype : subtypes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(win32::GuidToString(subtype) + " " + c.what);
            win32::ManualClock clock;
            win32::ScopedClock use(clock);
            // Index 0 is camera 1, whose blue background the expected colours assume.
            SelectCamera(0);
            for (LONG p : {VideoProcAmp_Brightness, VideoProcAmp_Contrast, VideoProcAmp_Saturation})
                ASSERT_EQ(amp->Set(p, 128, VideoProcAmp_Flags_Manual), S_OK);
            // Hue rests at 0 where the other three rest at 128. All four are reset before the
            // case's own value is set; otherwise "no contrast" would spoil each case after it.
            ASSERT_EQ(amp->Set(VideoProcAmp_Hue, 0, VideoProcAmp_Flags_Manual), S_OK);
            ASSERT_EQ(amp->Set(c.property, c.value, VideoProcAmp_Flags_Manual), S_OK);
            const int width = 64, height = 48;
            Graph g;
            auto sink = CTestSink::Create();
            ASSERT_EQ(g.builder->AddFilter(video.Get(), u"Video Campture"), S_OK);
            ASSERT_EQ(g.builder->AddFilter(sink->Filter(), u"Sink"), S_OK);
            com::ComPtr<IAMStreamConfig> config =
                As<IAMStreamConfig>(Pin(video.Get(), PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
            CMediaType wanted = VideoFormat(subtype, width, height, 400000);
            ASSERT_EQ(config->SetFormat(&wanted), S_OK);
            ASSERT_EQ(g.Link(video.Get(), sink->Filter()), S_OK);
            ASSERT_EQ(g.control->Run(), S_OK);
            clock.Advance(10);
            ASSERT_TRUE(sink->WaitForCount(1));
            ASSERT_EQ(g.control->Stop(), S_OK);
            // The filter outlives this graph and joins the next one, so it has to leave before the
            // graph goes out of scope.
            g.builder->RemoveFilter(video.Get());
            const std::vector<BYTE> frame = sink->Samples().at(0).data;
            // The bottom-right corner is plain background, and x = 1 lies inside the bar, which
            // starts at the left edge in frame 0.
            c.check(PixelAt(subtype, frame, width, height, width - 1, height - 1),
                    PixelAt(subtype, frame, width, height, 1, height - 1));
        }
    }
}

// A camera does not wait for a slow graph: of the frames taken while the
// graph holds one, its driver keeps the newest eight, delivered at once with
// their own times, the first marking the break; the older ones are lost. A
// short hold loses nothing.
TEST_F(Devices, FramesLateForASlowGraphAreLost)
{
    // Frame 1 is taken at 40 ms of stream time. A hold of 130 ms ends at 170, with frames 2 to 4
    // taken meanwhile. A hold of 480 ms ends at 520, with frames 2 to 13 taken: 12 frames, of
    // which the newest eight are 6 to 13 and the four from 2 to 5 are lost. Frame 6 is then at
    // index 2.
    struct Case {
        const char* name;
        int holdMs;  // how long the graph holds frame 1
        std::vector<LONGLONG> frames;  // delivered, in order
        size_t breakAt;  // the index of the frame after the loss (0: none)
    } const cases[] = {
        {"short hold", 130, {0, 1, 2, 3, 4}, 0},
        {"long hold", 480, {0, 1, 6, 7, 8, 9, 10, 11, 12, 13}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win32::ManualClock clock;
        win32::ScopedClock use(clock);
        Graph g;
        com::ComPtr<IBaseFilter> video = Bind(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName);
        ASSERT_TRUE(video);
        auto sink = CTestSink::Create();
        ASSERT_EQ(g.builder->AddFilter(video.Get(), u"Video Capture"), S_OK);
        ASSERT_EQ(g.builder->AddFilter(sink->Filter(), u"Sink"), S_OK);
        com::ComPtr<IAMStreamConfig> config =
            As<IAMStreamConfig>(Pin(video.Get(), PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
        CMediaType wanted = VideoFormat(MEDIASUBTYPE_YUY2, 64, 48, 400000);
        ASSERT_EQ(config->SetFormat(&wanted), S_OK);
        ASSERT_EQ(g.Link(video.Get(), sink->Filter()), S_OK);

        // The second frame is held until released, as a slow encoder would.
        std::mutex mu;
        std::condition_variable cv;
        int received = 0;
        bool held = false, released = false;
        // Runs on the thread that delivers the samples, and blocks it inside the second one while
        // the test thread moves the clock. The counters and flags are shared by the two threads
        // and are touched only under mu.
        sink->SetOnReceive([&](IMediaSample*) {
            std::unique_lock lock(mu);
            if (++received != 2) return;
            held = true;
            cv.notify_all();
            // The predicate makes the wait end only on release, not on a spurious wake-up, and
            // keeps it from hanging if the release came first.
            cv.wait(lock, [&] { return released; });
        });
        ASSERT_EQ(g.control->Run(), S_OK);
        clock.Advance(10);  // stream time 0: frame 0
        ASSERT_TRUE(sink->WaitForCount(1));
        clock.Advance(40);  // frame 1, held
        {
            std::unique_lock lock(mu);
            // The clock may move on only once frame 1 is really being held; otherwise the frames
            // of the hold could be delivered in the ordinary way. The limit is in real time, not
            // the manual clock's, and turns a hang into a failure.
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
        }
        // All the frames of the hold come due before the release below, so what is delivered
        // depends on the length of the hold and not on thread timing.
        clock.Advance(c.holdMs);
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
        ASSERT_TRUE(sink->WaitForCount(c.frames.size()));
        ASSERT_EQ(g.control->Stop(), S_OK);

        std::vector<ReceivedSample> got = sink->Samples();
        ASSERT_EQ(got.size(), c.frames.size());
        for (size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(got[k].mediaStart, c.frames[k]);
            EXPECT_EQ(got[k].start, c.frames[k] * 400000);
            EXPECT_EQ(got[k].stop, (c.frames[k] + 1) * 400000);
            // The first sample of a run is marked as a break too. That is why breakAt 0 can mean
            // no loss: it adds nothing to the k == 0 case.
            EXPECT_EQ(got[k].discontinuity, k == 0 || k == c.breakAt);
        }
    }
}

// The clock is never advanced: the refusal depends on the graph's state alone, not on whether a
// frame has been delivered.
TEST_F(Devices, FormatCannotChangeWhileTheGraphRuns)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    Graph g;
    com::ComPtr<IBaseFilter> video = Bind(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName);
    auto sink = CTestSink::Create();
    g.builder->AddFilter(video.Get(), u"Video");
    g.builder->AddFilter(sink->Filter(), u"Sink");
    ASSERT_EQ(g.Link(video.Get(), sink->Filter()), S_OK);
    com::ComPtr<IAMStreamConfig> config = As<IAMStreamConfig>(Pin(video.Get(), PINDIR_OUTPUT).Get(), IID_IAMStreamConfig);
    ASSERT_EQ(g.control->Run(), S_OK);
    CMediaType wanted = VideoFormat(MEDIASUBTYPE_RGB24, 320, 240, 400000);
    EXPECT_EQ(config->SetFormat(&wanted), VFW_E_NOT_STOPPED);
    ASSERT_EQ(g.control->Stop(), S_OK);
    // Stopped, a connected pin takes it and reconnects with it.
    EXPECT_EQ(config->SetFormat(&wanted), S_OK);
    // The sink is asked without linking again, so the new type can only have reached it through
    // the reconnection made by SetFormat.
    EXPECT_EQ(*sink->ConnectedType().Subtype(), MEDIASUBTYPE_RGB24);
    EXPECT_EQ(VideoInfo(sink->ConnectedType())->bmiHeader.biWidth, 320);
}

// ---- The simulated audio source --------------------------------------------

TEST_F(Devices, AudioBuffersCountSamplesOnTheClock)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    Graph g;
    com::ComPtr<IBaseFilter> audio = Bind(CLSID_AudioInputDeviceCategory, dshow::sim::kAudioDeviceName);
    ASSERT_TRUE(audio);
    com::ComPtr<IPin> out = Pin(audio.Get(), PINDIR_OUTPUT);
    com::ComPtr<IAMStreamConfig> config = As<IAMStreamConfig>(out.Get(), IID_IAMStreamConfig);
    com::ComPtr<IAMBufferNegotiation> buffers = As<IAMBufferNegotiation>(out.Get(), IID_IAMBufferNegotiation);
    ASSERT_TRUE(config && buffers);

    // Each refused format has one value out of range: 8-bit samples, three channels, 96000 Hz and
    // no channels at all.
    for (CMediaType bad : {AudioFormat(2, 44100, 8), AudioFormat(3, 44100, 16), AudioFormat(1, 96000, 16),
                           AudioFormat(0, 8000, 16)})
        EXPECT_EQ(config->SetFormat(&bad), VFW_E_INVALIDMEDIATYPE);
    CMediaType mono = AudioFormat(1, 48000, 16);
    ASSERT_EQ(config->SetFormat(&mono), S_OK);
    AM_MEDIA_TYPE* current = nullptr;
    ASSERT_EQ(config->GetFormat(&current), S_OK);
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(current->pbFormat);
    // One channel of 16 bits makes a block of 2 bytes, and 48000 blocks a second make 96000 bytes,
    // although AudioFormat left both fields 0.
    EXPECT_EQ(wfx->nBlockAlign, 2);
    EXPECT_EQ(wfx->nAvgBytesPerSec, 96000u);
    DeleteMediaType(current);

    // A twentieth of a second per buffer, as the preview asks.
    ALLOCATOR_PROPERTIES props{16, 48000 * 2 / 20, 1, 0};
    // Suggested before the pins are linked, since the allocator's properties are settled during
    // the connection. 4800 bytes are 2400 mono samples, or 50 ms.
    ASSERT_EQ(buffers->SuggestAllocatorProperties(&props), S_OK);
    auto sink = CTestSink::Create();
    g.builder->AddFilter(audio.Get(), u"Audio Campture");
    g.builder->AddFilter(sink->Filter(), u"Sink");
    ASSERT_EQ(g.Link(audio.Get(), sink->Filter()), S_OK);
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(buffers->GetAllocatorProperties(&actual), S_OK);
    EXPECT_EQ(actual.cBuffers, 16);
    EXPECT_EQ(actual.cbBuffer, 4800);

    ASSERT_EQ(g.control->Run(), S_OK);
    // 10 ms until the stream starts and 49 ms of sound: 2352 of the 2400 samples. The next
    // millisecond completes the first buffer.
    clock.Advance(10 + 49);
    EXPECT_EQ(sink->Count(), 0u) << "a buffer comes once its last sample was heard";
    clock.Advance(1);
    ASSERT_TRUE(sink->WaitForCount(1));
    clock.Advance(50);
    ASSERT_TRUE(sink->WaitForCount(2));
    ASSERT_EQ(g.control->Stop(), S_OK);
    std::vector<ReceivedSample> got = sink->Samples();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].actualLength, 4800);
    EXPECT_EQ(got[0].start, 0);
    EXPECT_EQ(got[0].stop, 500000);
    // Media times count samples, not bytes: 4800 bytes are 2400 samples, and the second buffer
    // starts where the first stopped, without a gap.
    EXPECT_EQ(got[0].mediaStart, 0);
    EXPECT_EQ(got[0].mediaStop, 2400);
    EXPECT_EQ(got[1].start, 500000);
    EXPECT_EQ(got[1].mediaStart, 2400);
    EXPECT_EQ(got[1].mediaStop, 4800);
    // A 440 Hz tone: 22 cycles in 2400 samples at 48 kHz, so sign changes.
    const auto* samples = reinterpret_cast<const SHORT*>(got[0].data.data());
    // Each cycle changes sign twice, so 22 cycles give 44 changes. The allowance of 2 covers
    // changes that fall on the buffer's ends, where only one side is seen.
    int crossings = 0;
    for (int i = 1; i < 2400; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    EXPECT_NEAR(crossings, 44, 2);
}

// ---- Unplugging -------------------------------------------------------------

// The graph hears of the loss once, with the device itself; nothing more
// comes; an unplugged device cannot be bound.
TEST_F(Devices, UnpluggingTheBridgeReportsDeviceLossOnce)
{
    win32::ManualClock clock;
    win32::ScopedClock use(clock);
    {
        // The block ends the life of the graph, the sink and the filters before the live objects
        // are counted below; the clock stays in use until after that.
        Graph g;
        com::ComPtr<IBaseFilter> video = Bind(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName);
        ASSERT_TRUE(video);
        auto sink = CTestSink::Create();
        g.builder->AddFilter(video.Get(), u"Video");
        g.builder->AddFilter(sink->Filter(), u"Sink");
        ASSERT_EQ(g.Link(video.Get(), sink->Filter()), S_OK);
        ASSERT_EQ(g.control->Run(), S_OK);
        clock.Advance(10);
        ASSERT_TRUE(sink->WaitForCount(1));

        devices::AttachBridge(false);
        // The time of the next frame: the device has to report the loss now instead of delivering
        // frame 1.
        clock.Advance(40);
        LONG code = 0;
        // p2 starts at -1 so that the 0 checked below must have been written by the event.
        LONG_PTR p1 = 0, p2 = -1;
        ASSERT_EQ(g.events->GetEvent(&code, &p1, &p2, 5000), S_OK);
        EXPECT_EQ(code, EC_DEVICE_LOST);
        // Two interface pointers to one object may differ, but COM guarantees that asking for
        // IUnknown gives the same pointer each time, so identity is compared on that. The result
        // holds its own reference, apart from the one FreeEventParams gives back.
        com::ComPtr<IUnknown> lost = As<IUnknown>(reinterpret_cast<IUnknown*>(p1), IID_IUnknown);
        com::ComPtr<IUnknown> ours = As<IUnknown>(video.Get(), IID_IUnknown);
        EXPECT_EQ(lost.Get(), ours.Get()) << "the event names the device";
        EXPECT_EQ(p2, 0) << "0: removed";
        g.events->FreeEventParams(code, p1, p2);
        // Ten frame periods, long enough for further frames or a second event to show. With a
        // timeout of 0, GetEvent answers E_ABORT at once when the queue is empty.
        clock.Advance(400);
        EXPECT_EQ(sink->Count(), 1u);
        EXPECT_EQ(g.events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << "told once";
        ASSERT_EQ(g.control->Stop(), S_OK);

        EXPECT_FALSE(Bind(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName));
        EXPECT_FALSE(Bind(CLSID_AudioInputDeviceCategory, dshow::sim::kAudioDeviceName));
        // Plugging in again makes the device bindable without a new registration. It also puts
        // back a state that belongs to the bridge and not to the fixture, whose SetUp does not
        // restore it.
        devices::AttachBridge(true);
        EXPECT_TRUE(Bind(CLSID_VideoInputDeviceCategory, dshow::sim::kVideoDeviceName));
    }
    // Counts the filters still alive after everything above was released, including any that the
    // refused binds might have left behind.
    EXPECT_EQ(com::LiveObjects::Count("CBaseFilter"), 0) << com::LiveObjects::Report();
}

}  // namespace
