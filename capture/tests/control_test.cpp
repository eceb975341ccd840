// MediaPilot as its hosts meet it: an in-process server registered with the
// regsvr tool and created by class id, driven only through IDispatch, its
// events reaching sinks advised on its connection point.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MediaPilot/MediaPilot.h"
#include "com/connection.h"
#include "com/live.h"
#include "com/objbase.h"
#include "com/proppage.h"
#include "com/typeinfo.h"
#include "devices/bridge_lines.h"
#include "dshow/simdevices.h"
#include "dshow/uuids.h"
#include "dshow/testing/servers.h"
#include "win32/guid.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/strings.h"
#include "win32/window.h"

namespace {

namespace fs = std::filesystem;
using namespace mediapilot;
using com::Arg;
using com::ComPtr;
using com::ComScope;

// Gives the path of the module under test. The fixture, the registration test and the unload check
// all go through it, so they speak of the same file.
fs::path Server() { return dshow::testing::ServerPath("MediaPilot"); }

class Control : public ::testing::Test {
protected:
    // Runs before each test, so a test that unregisters the server leaves nothing broken for the
    // next one. A failed assertion here is fatal, and the test body is then skipped.
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_devices", "MediaPilot"}));
        // The tests look for files such as dslog.log and still.bmp in the folder that stands for
        // drive C, so it has to exist before a control runs.
        fs::create_directories(win32::DriveFolder('c'));
    }

    // Creates a control the way a script host would, by class id and as a bare IDispatch. It has
    // to return a value, so it can only use the non-fatal EXPECT. On failure the test carries on
    // with an empty pointer, and for that reason several callers assert the result before using
    // it.
    static ComPtr<IDispatch> Create()
    {
        ComPtr<IDispatch> control;
        EXPECT_EQ(CoCreateInstance(CLSID_MediaPilot, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.PutVoid()),
                  S_OK);
        return control;
    }

    // Reads one registry value as text, the key's default value unless a name is given. The
    // markers keep three cases apart: "<missing>" when the key cannot be opened, "<no value>" when
    // the key is there but the value cannot be read, and an empty string for a value that exists
    // and is empty.
    static std::string ReadText(HKEY root, const std::string& path, const char* value = "")
    {
        HKEY key;
        if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
        char text[1024] = {};
        DWORD size = sizeof text, type = 0;
        LONG rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return "<no value>";
        // Numbers come back in decimal, so callers compare every value as a string: a DWORD of 640
        // reads as "640".
        if (type == REG_DWORD) return std::to_string(*reinterpret_cast<DWORD*>(text));
        return text;
    }

    // A member outlives the test body, so interface pointers held in a test's local variables are
    // released before this goes.
    ComScope com_;
};

// ---- Registration ----------------------------------------------------------------

TEST_F(Control, RegistrationWritesTheIdentityAndRemovesExactlyIt)
{
    const std::string control = "CLSID\\" + win32::GuidToString(CLSID_MediaPilot);
    const std::string page = "CLSID\\" + win32::GuidToString(CLSID_MediaPilotPropPage);
    const std::string lib = "TypeLib\\" + win32::GuidToString(LIBID_MEDIAPILOTLib) + "\\1.0";
    // Paths are compared as plain text, so links and relative parts are resolved first. canonical
    // throws if the file does not exist.
    const std::string path = fs::canonical(Server()).string();
    // Maps each key under HKEY_CLASSES_ROOT to its default value. The same map serves twice: the
    // values are compared after registration, and the keys must be gone after unregistration.
    const std::map<std::string, std::string> expected = {
        {control, "MediaPilot Control"},
        {control + "\\InprocServer32", path},
        {control + "\\ProgID", "MEDIAPILOT.MediaPilotCtrl.1"},
        {control + "\\TypeLib", win32::GuidToString(LIBID_MEDIAPILOTLib)},
        {control + "\\Version", "1.0"},
        {control + "\\MiscStatus\\1", "132497"},
        {control + "\\Control", ""},
        {page, "MediaPilot Property Page"},
        {page + "\\ProgID", "MEDIAPILOT.MediaPilotPropPage.1"},
        {"MEDIAPILOT.MediaPilotCtrl.1\\CLSID", win32::GuidToString(CLSID_MediaPilot)},
        {lib, "MediaPilot ActiveX Control module"},
        {lib + "\\0\\win32", path},
        {"Interface\\" + win32::GuidToString(DIID__DMediaPilot), "_DMediaPilot"},
        {"Interface\\" + win32::GuidToString(DIID__DMediaPilotEvents), "_DMediaPilotEvents"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, key), value) << key;
    // ThreadingModel is a named value beside the default one, so the map's loop does not cover it.
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, control + "\\InprocServer32", "ThreadingModel"), "Apartment");
    CLSID byName{};
    EXPECT_EQ(CLSIDFromProgID(u"MEDIAPILOT.MediaPilotCtrl.1", &byName), S_OK);
    EXPECT_EQ(byName, CLSID_MediaPilot);

    // With true the tool unregisters, as the loop after this line shows.
    ASSERT_EQ(dshow::testing::RunRegsvr(Server(), true), 0);
    // "<missing>" means that the key itself is gone. A key left behind with its value deleted
    // would read "<no value>" and fail here.
    for (const auto& [key, value] : expected) EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, key), "<missing>") << key;
    ComPtr<IDispatch> none;
    // Creation has to fail for lack of registration. The library file is still on disk, so only
    // the removed keys can make the difference.
    EXPECT_EQ(CoCreateInstance(CLSID_MediaPilot, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, none.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

// A property frame's site for one page.
struct PageSite final : IPropertyPageSite {
    // Answers for its two interfaces only. As COM requires, a successful query adds a reference
    // and a refused one clears the caller's pointer.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
            AddRef();
            *ppv = static_cast<IPropertyPageSite*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count is only kept, never acted on: the site lives on the test's stack, so Release must
    // not delete it when the count falls.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP OnStatusChange(DWORD) override { return S_OK; }
    STDMETHODIMP GetLocaleID(LCID* locale) override
    {
        *locale = 0x0409;
        return S_OK;
    }
    // The out pointer is cleared even though the call fails, so a page that ignores the result
    // does not use a stray pointer.
    STDMETHODIMP GetPageContainer(IUnknown** container) override
    {
        *container = nullptr;
        return E_NOTIMPL;
    }
    // S_FALSE tells the page that the frame did not take the key.
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }
    // Starts at 1 for the test's own hold. Whatever the page adds it must give back, so the count
    // has to be 1 again once the site is withdrawn.
    ULONG refs = 1;
};

// A host that asks the control for its pages gets a page that works in its
// frame.
TEST_F(Control, AnswersItsInterfacesAndNamesItsPropertyPage)
{
    ComPtr<IDispatch> control = Create();
    ASSERT_TRUE(control);
    ComPtr<IUnknown> asDispatch, asItself;
    EXPECT_EQ(control->QueryInterface(DIID__DMediaPilot, asDispatch.PutVoid()), S_OK);
    ComPtr<ISpecifyPropertyPages> pages;
    ASSERT_EQ(control->QueryInterface(IID_ISpecifyPropertyPages, pages.PutVoid()), S_OK);
    CAUUID ids{};
    ASSERT_EQ(pages->GetPages(&ids), S_OK);
    // Fatal, because the next line reads the first element of the array.
    ASSERT_EQ(ids.cElems, 1u);
    EXPECT_EQ(ids.pElems[0], CLSID_MediaPilotPropPage);
    // GetPages allocates the array and hands it to the caller, who frees it with the task
    // allocator.
    CoTaskMemFree(ids.pElems);
    ComPtr<IPropertyPage> page;
    ASSERT_EQ(
        CoCreateInstance(CLSID_MediaPilotPropPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.PutVoid()),
        S_OK);

    // A frame's round with the page: site, objects, info, the page in the
    // frame's window, shown, applied, taken down again.
    PageSite site;
    ASSERT_EQ(page->SetPageSite(&site), S_OK);
    // The refused call must not keep a reference either: an extra one would show up in the final
    // check of site.refs.
    EXPECT_EQ(page->SetPageSite(&site), E_UNEXPECTED) << "one site at a time";
    IUnknown* objects[] = {control.Get()};
    ASSERT_EQ(page->SetObjects(1, objects), S_OK);
    IUnknown* none[] = {nullptr};
    // The count is valid but the entry is null, so the page has to look at each pointer and not
    // just at the array.
    EXPECT_EQ(page->SetObjects(1, none), E_POINTER);
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(win32::ToUtf8(info.pszTitle), "General");
    // The title string belongs to the caller once GetPageInfo returns.
    CoTaskMemFree(info.pszTitle);
    HWND frame = CreateWindowExA(0, "STATIC", "Frame", WS_POPUP | WS_VISIBLE, 0, 0, 500, 300, nullptr, nullptr,
                                 nullptr, nullptr);
    // Sizes the page by its own wish, 5 pixels in from the frame's corner. A page of 200 by 100
    // would get the rectangle 5, 5, 205, 105, as right and bottom are edges and not lengths.
    const RECT place{5, 5, 5 + info.size.cx, 5 + info.size.cy};
    ASSERT_EQ(page->Activate(frame, &place, TRUE), S_OK);
    EXPECT_EQ(page->Show(SW_SHOW), S_OK);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    EXPECT_EQ(page->Apply(), S_OK);
    // An all-zero message is no keystroke for the page, so it must pass it back with S_FALSE.
    MSG key{};
    EXPECT_EQ(page->TranslateAccelerator(&key), S_FALSE);
    EXPECT_EQ(page->Deactivate(), S_OK);
    // The page is taken down in the reverse order of its set-up: window, objects, then site. A
    // count of zero makes it drop the control; a null site makes it drop the frame.
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
    // Catches both a reference the page forgot to release and one it released twice.
    EXPECT_EQ(site.refs, 1) << "the page let go of its site";
    DestroyWindow(frame);

    // Released, the library goes when unused libraries are freed.
    control.Reset();
    // Each of these pointers keeps an object of the server alive. All of them must go before the
    // libraries are freed, because COM unloads a library only when it reports that it can go.
    asDispatch.Reset();
    pages.Reset();
    page.Reset();
    CoFreeUnusedLibraries();
    // The server is looked up by the same resolved path that registration writes to
    // InprocServer32.
    EXPECT_FALSE(com::IsServerLoaded(fs::canonical(Server()).string()));
}

// ---- All 68 methods on a control without a graph ---------------------------------

// One argument of a call and, for out-parameters, what it must hold after.
struct Param {
    // I4, Bool, Bstr and R8 go by value, and the kinds ending in Out go as a pointer to a variable
    // that is checked after the call. Empty goes as a null pointer to a long.
    enum Kind { I4, Bool, Bstr, R8, I4Out, I2Out, BoolOut, R8Out, Empty } kind;
    // A double holds any 32-bit long exactly, so this one field serves integers, flags and real
    // numbers alike.
    double in = 0;                 // the value passed (or the out-parameter's sentinel)
    std::u16string text;           // for Bstr
    double out = 0;                // expected after the call (out-parameters)
};

Param In(LONG v) { return {Param::I4, static_cast<double>(v), {}, 0}; }
// Holds plain 1 or 0 here. InvokeRow turns it into VARIANT_TRUE, which is -1, or VARIANT_FALSE.
Param InBool(bool v) { return {Param::Bool, v ? 1.0 : 0.0, {}, 0}; }
Param InText(std::u16string t) { return {Param::Bstr, 0, std::move(t), 0}; }
Param InR8(double v) { return {Param::R8, v, {}, 0}; }
Param None() { return {Param::Empty, 0, {}, 0}; }
// Small enough for a SHORT, so it survives the casts for the 16-bit out-parameters unchanged.
// Expecting this value back proves that the call wrote nothing there.
constexpr double kUntouched = 12345;  // sentinel left alone by the call
// The variable starts at the sentinel and must end at the expected value. Out(0) therefore passes
// only if the method really wrote a zero, while Out(kUntouched) passes only if it left the
// variable alone.
Param Out(double expected) { return {Param::I4Out, kUntouched, {}, expected}; }
Param OutShort(double expected) { return {Param::I2Out, kUntouched, {}, expected}; }
// The expected value is compared as the raw 16-bit VARIANT_BOOL, so a true result would have to be
// given as -1 and not as 1.
Param OutBool(double expected) { return {Param::BoolOut, kUntouched, {}, expected}; }
Param OutR8(double expected) { return {Param::R8Out, kUntouched, {}, expected}; }

struct Row {
    DISPID id;
    // Looked up through the control and compared with the id, so a row ties a method's name,
    // number and arguments together.
    const char16_t* name;
    // In the order of the method's declaration; InvokeRow does the reversing.
    std::vector<Param> params;
};

// Invokes with typed arguments in COM's reverse order; gives the result and
// checks every out-parameter.
HRESULT InvokeRow(IDispatch* d, const Row& row)
{
    size_t n = row.params.size();
    // The arguments point into these arrays, so they are given their full size here and must not
    // grow afterwards: a reallocation would leave the pointers dangling. Each has a slot for every
    // parameter, which lets one index serve all of them.
    std::vector<LONG> longs(n);
    std::vector<SHORT> shorts(n);
    std::vector<VARIANT_BOOL> bools(n);
    std::vector<DOUBLE> doubles(n);
    std::vector<VARIANT> args(n);
    for (size_t i = 0; i < n; ++i) {
        const Param& p = row.params[i];
        // COM expects the last argument first. With three parameters the first goes to args[2],
        // the second to args[1] and the third to args[0].
        VARIANT& v = args[n - 1 - i];
        VariantInit(&v);
        switch (p.kind) {
        case Param::I4: v.vt = VT_I4, v.lVal = static_cast<LONG>(p.in); break;
        case Param::Bool: v.vt = VT_BOOL, v.boolVal = p.in != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
        // The text is copied into a BSTR with its length, which the argument then owns until
        // VariantClear frees it after the call.
        case Param::Bstr: v.vt = VT_BSTR, v.bstrVal = SysAllocStringLen(p.text.data(), static_cast<UINT>(p.text.size())); break;
        case Param::R8: v.vt = VT_R8, v.dblVal = p.in; break;
        case Param::I4Out: longs[i] = static_cast<LONG>(p.in), v.vt = VT_I4 | VT_BYREF, v.plVal = &longs[i]; break;
        case Param::I2Out: shorts[i] = static_cast<SHORT>(p.in), v.vt = VT_I2 | VT_BYREF, v.piVal = &shorts[i]; break;
        case Param::BoolOut: bools[i] = static_cast<VARIANT_BOOL>(p.in), v.vt = VT_BOOL | VT_BYREF, v.pboolVal = &bools[i]; break;
        case Param::R8Out: doubles[i] = p.in, v.vt = VT_R8 | VT_BYREF, v.pdblVal = &doubles[i]; break;
        case Param::Empty: v.vt = VT_I4 | VT_BYREF, v.plVal = nullptr; break;  // "no GUID"
        }
    }
    // All arguments are positional, hence no named ones. A method without parameters, such as
    // ToPaint, passes a count of 0.
    DISPPARAMS dp{args.data(), nullptr, static_cast<UINT>(n), 0};
    HRESULT hr = d->Invoke(row.id, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
    // The out-parameters are checked whatever the call returned, so a failing call cannot hide a
    // wrong write.
    for (size_t i = 0; i < n; ++i) {
        const Param& p = row.params[i];
        // Counts arguments from 1 in declared order, so a failure message can be read against the
        // method's signature.
        std::string what = win32::ToUtf8(row.name) + " argument " + std::to_string(i + 1);
        switch (p.kind) {
        case Param::I4Out: EXPECT_EQ(longs[i], static_cast<LONG>(p.out)) << what; break;
        case Param::I2Out: EXPECT_EQ(shorts[i], static_cast<SHORT>(p.out)) << what; break;
        case Param::BoolOut: EXPECT_EQ(bools[i], static_cast<VARIANT_BOOL>(p.out)) << what; break;
        case Param::R8Out: EXPECT_DOUBLE_EQ(doubles[i], p.out) << what; break;
        default: break;
        }
        // Frees the strings made above. For a by-reference argument it only empties the VARIANT
        // and leaves the variable it points to alone, as the arrays own that.
        VariantClear(&args[n - 1 - i]);
    }
    return hr;
}

// Each method at its DISPID, under its name, with its arguments in the
// documented order and types, answering as the engine does with no graph
// (after initDShow: the defaults, "Default USB Camera" as the device).
TEST_F(Control, EveryMethodAnswersAtItsDispidWithoutAGraph)
{
    ComPtr<IDispatch> control = Create();
    ASSERT_TRUE(control);
    const double U = kUntouched;
    // The rows run in this order on one control, so state carries from row to row. initDShow comes
    // first although its number is 33, and putAudioEnable(false) comes before the row that reads
    // the flag back as 0. In most rows the last out-parameter is the method's own status, with 1
    // for success and -1 for failure.
    const Row rows[] = {
        {kInitDShow, u"initDShow", {In(0), In(0), Out(1)}},
        {kGetChnnlMaxMin, u"getChnnlMaxMin", {Out(U), Out(U), Out(-1)}},
        {kGetChnl, u"getChnl", {Out(0), Out(-1)}},
        {kGetCountryCode, u"getCountryCode", {Out(U), Out(-1)}},
        {kSetChnl, u"setChnl", {In(5), Out(-1)}},
        {kPutCountryCode, u"putCountryCode", {In(1), Out(-1)}},
        {kPutAudioMono, u"putAudioMono", {InBool(true), Out(-1)}},
        {kGetAudioMono, u"getAudioMono", {OutBool(U), Out(-1)}},
        {kPutAudioEnable, u"putAudioEnable", {InBool(false), Out(-1)}},
        {kGetAudioEnable, u"getAudioEnable", {OutBool(0), Out(1)}},
        {kInitPrvFilter, u"initPrvFilter", {InBool(true), Out(-1)}},  // no "Default USB Camera" here
        {kInitDsRec, u"initDsRec", {InText(u"C:\\rec.avi"), Out(-1)}},
        {kInitDsPlayFile, u"initDsPlayFile", {InText(u"C:\\none.avi"), Out(-1)}},
        {kPlayDsFile, u"playDsFile", {Out(-1)}},
        {kPauseFilePlay, u"pauseFilePlay", {Out(-1)}},
        {kStopFilePlay, u"stopFilePlay", {Out(-1)}},
        {kRunFilePlay, u"runFilePlay", {Out(-1)}},
        {kGetAvailableTVFormat, u"getAvailableTVFormat", {Out(U), Out(U)}},
        {kGetTVFormat, u"getTVFormat", {Out(0), Out(-1)}},
        {kPutTVFormat, u"putTVFormat", {In(0), Out(-1)}},
        {kGetXbarPinCnt, u"getXbarPinCnt", {Out(U), Out(U), Out(-1)}},
        {kRouteXbarPin, u"routeXbarPin", {In(1), In(0), Out(-1)}},
        {kShowVideoWND, u"showVideoWND", {In(0), Out(-1)}},
        {kEnableOSDMenu, u"enableOSDMenu", {Out(1)}},
        {kReleaseDS, u"ReleaseDS", {}},
        {kResizeWindow, u"ResizeWindow", {In(320), In(240)}},
        {kToPaint, u"ToPaint", {}},
        {kEnableRecProc, u"enableRecProc", {InBool(true), Out(-1)}},  // no encoder object: nothing prepared
        {kGetDisplayVideoSize, u"getDisplayVideoSize", {Out(0), Out(0), Out(-1)}},
        {kGetRecShowSize, u"getRecShowSize", {Out(0), Out(0), Out(-1)}},
        {kPutCompressQuality, u"putCompressQuality", {In(3000), Out(1)}},
        {kPutDisplayVideoSize, u"putDisplayVideoSize", {In(320), In(240), Out(-1)}},
        {kPutRecShowSize, u"putRecShowSize", {In(640), In(480), Out(1)}},
        {kGetRecMixLevel, u"getRecMixLevel", {OutR8(U), Out(-1)}},
        {kPutRecMixLevel, u"putRecMixLevel", {InR8(0.5), Out(-1)}},
        {kGetPlyFlDurTime, u"getPlyFlDurTime", {Out(U), Out(-1)}},
        {kGetCurtPlyFlyPosTime, u"getCurtPlyFlyPosTime", {Out(U), Out(-1)}},
        {kPutPlyFlPosTime, u"putPlyFlPosTime", {In(3), Out(-1)}},
        {kStillTapToDisk, u"stillTapToDisk", {InText(u"C:\\still.bmp"), Out(-1)}},
        {kGetVideoSourceSize, u"getVideoSourceSize", {Out(0), Out(0), Out(-1)}},
        {kGetVideoQualityRange, u"getVideoQualityRange", {In(0), Out(U), Out(U), Out(U), Out(U), Out(-1)}},
        {kSetVideoQuality, u"setVideoQuality", {In(0), In(5), Out(-1)}},
        {kGetVideoQuality, u"getVideoQuality", {In(0), Out(U), Out(-1)}},
        {kDisableOSDMenu, u"disableOSDMenu", {Out(1)}},
        {kSetCompressionFormat, u"setCompressionFormat", {In(3), Out(1)}},
        {kSetTextOverlay, u"setTextOverlay", {In(1), Out(-1)}},
        {kEnumVideoDevice, u"enumVideoDevice", {Out(1)}},
        {kEnumAudioDevice, u"enumAudioDevice", {Out(1)}},
        {kEnumVideoEncoder, u"enumVideoEncoder", {Out(-1)}},  // no compressor installed
        {kEnumAudioEncoder, u"enumAudioEncoder", {Out(-1)}},
        {kSetVideoDevice, u"setVideoDevice", {InText(u"usbqn740 Wireless Camera"), None(), In(0)}},
        {kSetAudioDevice, u"setAudioDevice", {InText(u"Wireless Camera"), None(), In(0)}},
        {kSetVideoEncoder, u"setVideoEncoder", {InText(u""), Out(U), In(16)}},
        {kSetAudioEncoder, u"setAudioEncoder", {InText(u"MPEG Layer-3"), None(), In(0)}},
        {kSetCapVideoFormat, u"setCapVideoFormat", {In(720), In(576), In(0)}},
        {kSetCapAudioFormat, u"setCapAudioFormat", {In(48000), In(1)}},
        {kAddEffect, u"AddEffect", {InBool(true), Out(-1)}},
        {kAttachText, u"AttachText", {InBool(true), In(0), InText(u"12:00:00"), In(0x00FF00), In(1), Out(0)}},
        {kSetPosition, u"SetPosition", {InBool(true), In(0), In(660), In(10), Out(0)}},
        {kShowEffect, u"ShowEffect", {InBool(true), In(0), Out(-1)}},
        {kHideEffect, u"HideEffect", {InBool(true), In(0), Out(-1)}},
        {kSetAudioBitRate, u"setAudioBitRate", {In(64)}},
        {kSetVideoIFrameInterval, u"setVideoIFrameInterval", {In(100)}},
        {kIsSignalChnl, u"isSignalChnl", {In(3), Out(-1)}},
        {kGetAVIVideoSourceSize, u"getAVIVideoSourceSize", {InText(u"C:\\none.avi"), Out(0), Out(0), Out(-1)}},
        {kDropExtraAudio, u"dropExtraAudio", {InBool(false), Out(1)}},
        {kSetDefaultColorSpace, u"SetDefaultColorSpace", {OutShort(U), OutShort(U), OutShort(U), OutShort(U), Out(-1)}},
        {kSetRecFrameRate, u"setRecFrameRate", {In(15), Out(1)}},
    };
    // A map keeps its keys sorted, which makes its first and last entries the lowest and highest
    // DISPID used.
    std::map<DISPID, int> seen;
    for (const Row& row : rows) {
        SCOPED_TRACE(win32::ToUtf8(row.name));
        ++seen[row.id];
        DISPID byName = 0;
        EXPECT_EQ(com::GetDispId(control.Get(), row.name, &byName), S_OK);
        EXPECT_EQ(byName, row.id);
        // S_OK only says that the call was delivered. Whether the method succeeded stands in its
        // status argument: setChnl(5) returns S_OK here while its status is -1.
        EXPECT_EQ(InvokeRow(control.Get(), row), S_OK);
    }
    // Together the three checks prove full coverage: 68 different whole numbers, none below 1 and
    // none above 68, must be every number from 1 to 68. A row entered twice would not make up for
    // one left out.
    ASSERT_EQ(seen.size(), 68u);
    EXPECT_EQ(seen.begin()->first, 1);
    EXPECT_EQ(seen.rbegin()->first, 68);

    // What the storing methods stored reaches the compressor's settings.
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Software\\GNU\\ffdshow\\ffdshowenc", "resizeDx"), "640");
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Software\\GNU\\ffdshow\\ffdshowenc", "resizeDy"), "480");
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, "Software\\GNU\\ffdshow_enc", "codecId"), "10");
    // stillTapToDisk answered -1 for this path, and a failed grab must not leave a file behind.
    EXPECT_FALSE(fs::exists(win32::DriveFolder('c') / "still.bmp"));
}

// Calls that do not fit a method are refused before it runs.
TEST_F(Control, MisfittingCallsAreRefused)
{
    ComPtr<IDispatch> control = Create();
    // An arbitrary mark. It is passed to each of the refused calls below and must still be 7 after
    // them.
    LONG status = 7;
    // setChnl takes a channel and a status, so a single argument is one too few.
    EXPECT_EQ(com::CallMethod(control.Get(), kSetChnl, {Arg(&status)}), DISP_E_BADPARAMCOUNT);
    // Set to a number that cannot be an index into two arguments, so the check below proves that
    // Invoke filled it in.
    UINT bad = 99;
    EXPECT_EQ(com::CallMethod(control.Get(), kSetChnl, {Arg(u"five"), Arg(&status)}, nullptr, &bad),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(bad, 1u) << "the first argument (COM counts from the last)";
    // One past the highest DISPID of the control.
    EXPECT_EQ(com::CallMethod(control.Get(), 69, {}), DISP_E_MEMBERNOTFOUND);
    // The first out-pointer is good and only the second is null. The call must be refused before
    // anything is written, so the good one may not be touched either.
    EXPECT_EQ(com::CallMethod(control.Get(), kGetChnl, {Arg(&status), Arg(static_cast<LONG*>(nullptr))}), E_POINTER);
    EXPECT_EQ(status, 7);
    // A class id reference may be missing; the name is stored all the same.
    EXPECT_EQ(com::CallMethod(control.Get(), kSetVideoDevice, {Arg(u"x"), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})}),
              S_OK);
}

// ---- Type information --------------------------------------------------------------

// A member as its type information gives it: "name(param, param)", each
// parameter as "[out ]type name" with "long" left out, the way the method
// table writes them.
std::string TypeName(const TYPEDESC& t)
{
    switch (t.vt) {
    // A long is the default type and has no name in the text, so a plain long parameter shows just
    // its own name and a pointer to long shows a lone star.
    case VT_I4: return "";
    case VT_I2: return "short";
    case VT_R8: return "double";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_BSTR: return "BSTR";
    // Works inwards through the pointer: a pointer to VT_I2 gives "short*".
    case VT_PTR: return TypeName(*t.lptdesc) + "*";
    // An unforeseen type appears by number, so the comparison with the table fails and shows which
    // type it was.
    default: return "vt" + std::to_string(t.vt);
    }
}

std::string Member(ITypeInfo* info, const FUNCDESC& f)
{
    // Room for the member's own name and up to 15 parameters; the longest methods in the table
    // have six.
    BSTR names[16] = {};
    UINT count = 0;
    EXPECT_EQ(info->GetNames(f.memid, names, 16, &count), S_OK);
    // GetNames puts the member's name first and its parameters after it, hence one more than the
    // parameter count. The loop below relies on this when it takes names[i + 1] for parameter i.
    EXPECT_EQ(count, static_cast<UINT>(f.cParams) + 1);
    std::string text = win32::ToUtf8(names[0]) + "(";
    for (SHORT i = 0; i < f.cParams; ++i) {
        const ELEMDESC& e = f.lprgelemdescParam[i];
        const bool out = (e.paramdesc.wParamFlags & PARAMFLAG_FOUT) != 0;
        // An out-parameter is a pointer to the type named.
        std::string type = TypeName(out && e.tdesc.vt == VT_PTR ? *e.tdesc.lptdesc : e.tdesc);
        // A parameter marked neither in nor out gets a question mark. No table row contains one,
        // so a missing direction flag makes the comparison fail.
        if (!out && !(e.paramdesc.wParamFlags & PARAMFLAG_FIN)) type = "?" + type;
        // A blank follows the type only if there is one. An out long gives "out lRetCode", an out
        // flag "out VARIANT_BOOL fMono" and a plain long just "lChannel".
        text += std::string(i ? ", " : "") + (out ? "out " : "") + (type.empty() ? "" : type + " ") +
                win32::ToUtf8(names[i + 1]);
    }
    // The strings from GetNames belong to the caller, and each is freed by itself.
    for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
    return text + ")";
}

// Every member of an interface in the library's order, as "DISPID name(...)".
std::vector<std::string> Members(ITypeInfo* info, std::u16string* help)
{
    TYPEATTR* attr = nullptr;
    EXPECT_EQ(info->GetTypeAttr(&attr), S_OK);
    // EXPECT does not stop the function, so it leaves here before reading through a null pointer.
    // The caller's help text then stays as it was.
    if (attr == nullptr) return {};
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    std::vector<std::string> members;
    // The index follows the order of the library and not the DISPIDs. That is why the method table
    // has 16 standing after 63.
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        EXPECT_EQ(info->GetFuncDesc(i, &f), S_OK);
        if (f == nullptr) break;
        EXPECT_EQ(f->funckind, FUNC_DISPATCH);
        EXPECT_EQ(f->invkind, INVOKE_FUNC);
        EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_VOID) << "every method returns nothing";
        members.push_back(std::to_string(f->memid) + " " + Member(info, *f));
        // The description belongs to the type information and must be handed back to it, after
        // Member has finished reading it.
        info->ReleaseFuncDesc(f);
    }
    info->ReleaseTypeAttr(attr);
    BSTR doc = nullptr;
    // MEMBERID_NIL asks about the interface itself instead of one of its members. A null doc is a
    // valid answer and is taken as empty text.
    EXPECT_EQ(info->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr), S_OK);
    *help = doc ? doc : u"";
    SysFreeString(doc);
    return members;
}

// The method table: DISPID, name and parameters as written there ("long"
// named or not), in the type library's order.
const std::vector<std::string> kMethodTable = {
    "1 getChnnlMaxMin(out plgChnlMax, out plgChnnlMin, out lRetCode)",
    "2 getChnl(out plChnl, out lRetCode)",
    "3 getCountryCode(out plCountryCode, out lRetCode)",
    "4 setChnl(lChannel, out lRetCode)",
    "5 putCountryCode(lCountryCode, out lRetCode)",
    "6 putAudioMono(VARIANT_BOOL fMono, out lRetCode)",
    "7 getAudioMono(out VARIANT_BOOL fMono, out lRetCode)",
    "8 putAudioEnable(VARIANT_BOOL fEnable, out lRetCode)",
    "9 getAudioEnable(out VARIANT_BOOL fEnable, out lRetCode)",
    "10 initPrvFilter(VARIANT_BOOL fRecOverlayText, out lRetCode)",
    "11 initDsRec(BSTR szRecFileName, out lRetCode)",
    "12 initDsPlayFile(BSTR szPlayFileName, out lRetCode)",
    "13 playDsFile(out lRetCode)",
    "14 pauseFilePlay(out lRetCode)",
    "15 stopFilePlay(out lRetCode)",
    "17 getAvailableTVFormat(out lAnalogAvailableFormat, out lRetCode)",
    "18 getTVFormat(out lTVFormat, out lRetCode)",
    "19 putTVFormat(lPutTVFormat, out lRetCode)",
    "20 getXbarPinCnt(out lOutputCnt, out lInputCnt, out lRetCode)",
    "21 routeXbarPin(lOutputIndex, lInputIndex, out lRetCode)",
    "22 showVideoWND(long hWnd, out lRetCode)",
    "23 enableOSDMenu(out lRetCode)",
    "24 ReleaseDS()",
    "25 ResizeWindow(Width, Height)",
    "26 ToPaint()",
    "27 enableRecProc(VARIANT_BOOL pfEnableRec, out lRetCode)",
    "28 getDisplayVideoSize(out plVideoWidth, out plVideoHeigh, out lRetCode)",
    "29 getRecShowSize(out plWidth, out plHeigh, out lRetCode)",
    "30 putCompressQuality(lQualityLevel, out lRetCode)",
    "31 putDisplayVideoSize(lVideoWidth, lVideoHeigh, out lRetCode)",
    "32 putRecShowSize(lWidth, lHeight, out lRetCode)",
    "33 initDShow(long hWnd, long Index, out lRetCode)",
    "34 getRecMixLevel(out double dbLevel, out lRetCode)",
    "35 putRecMixLevel(double dbLevel, out lRetCode)",
    "36 getPlyFlDurTime(out lDurTim, out lRetCode)",
    "37 getCurtPlyFlyPosTime(out lCurTime, out lRetCode)",
    "38 putPlyFlPosTime(lTimPos, out lRetCode)",
    "39 stillTapToDisk(BSTR szGrabPath, out lRetCode)",
    "40 getVideoSourceSize(out lVideoWidth, out lVideoHeight, out lRetCode)",
    "41 getVideoQualityRange(Property, out pMin, out pMax, out pSteppingDelta, out pDefault, out lRetCode)",
    "42 setVideoQuality(Property, lValue, out lRetCode)",
    "43 getVideoQuality(Property, out lValue, out lRetCode)",
    "44 disableOSDMenu(out lRetCode)",
    "45 setCompressionFormat(lgFomateID, out lRetCode)",
    "46 setTextOverlay(lgID, out lRetCode)",
    "47 enumVideoDevice(out lRetCode)",
    "48 enumAudioDevice(out lRetCode)",
    "49 enumVideoEncoder(out lRetCode)",
    "50 enumAudioEncoder(out lRetCode)",
    "51 setVideoDevice(BSTR szVideoDevice, out guidVideoDevice, long guidSize)",
    "52 setAudioDevice(BSTR szAudioDevice, out guidAudioDevice, long guidSize)",
    "53 setVideoEncoder(BSTR szVideoEncoder, out guidVideoEncoder, long guidSize)",
    "54 setAudioEncoder(BSTR szAudioEncoder, out guidAudioEncoder, long guidSize)",
    "55 setCapVideoFormat(lWidth, lHeight, lMediaType)",
    "56 setCapAudioFormat(lSampleRate, lChannels)",
    "57 AddEffect(VARIANT_BOOL bCapture, out lRetValue)",
    "58 AttachText(VARIANT_BOOL bCapture, iID, BSTR szTextcontent, crColor, hFont, out lRetValue)",
    "59 SetPosition(VARIANT_BOOL bCapture, iID, dwLeft, dwTop, out lRetValue)",
    "60 ShowEffect(VARIANT_BOOL bCapture, iID, out lRetCode)",
    "61 HideEffect(VARIANT_BOOL bCapture, iID, out lRetCode)",
    "62 setAudioBitRate(lBitRate)",
    "63 setVideoIFrameInterval(lInterval)",
    "16 runFilePlay(out lRetCode)",
    "64 isSignalChnl(lChnl, out lRetCode)",
    "65 getAVIVideoSourceSize(BSTR szAVIFile, out lWidth, out lHeight, out lRetCode)",
    "66 dropExtraAudio(VARIANT_BOOL bDrop, out lRetCode)",
    "67 SetDefaultColorSpace(out short iBrightness, out short iHue, out short iContrast, out short iSaturation, "
    "out lRetCode)",
    "68 setRecFrameRate(lFrameRate, out lRetCode)",
};

// The class id goes out as "long*" without "out", because the sink only reads it. Sink picks its
// arguments by their position in these rows, so PID is argument 3 and VID is argument 4, counted
// from 0.
const std::vector<std::string> kEventTable = {
    "1 OnEnumVideoDevice(BSTR szVideoDevice, long* guidVideoDevice, long guidSize, BSTR szPID, BSTR szVID)",
    "2 OnEnumAudioDevice(BSTR szAudioDevice, long* guidAudioDevice, long guidSize, BSTR szPID, BSTR szVID)",
    "3 OnEnumVideoEncoder(BSTR szVideoEncoder, long* guidVideoEncoder, long guidSize)",
    "4 OnEnumAudioEncoder(BSTR szAudioEncoder, long* guidAudioEncoder, long guidSize)",
    "5 OnVideoCaptureError(BSTR szVideoDevice, long* guidVideoDevice, long guidSize)",
};

// The table's "long" is the default type: left out, as Members leaves it.
std::vector<std::string> WithoutLong(std::vector<std::string> rows)
{
    // The rows are a copy passed by value, so the constant tables keep their wording.
    for (std::string& row : rows) {
        // Removes the word with its blank: "initDShow(long hWnd, long Index" becomes
        // "initDShow(hWnd, Index".
        for (size_t at; (at = row.find("long ")) != std::string::npos;) row.erase(at, 5);
        // Only the four letters go and the star stays, giving "* guidVideoDevice" as TypeName and
        // Member write it. Without its word the star no longer matches, so the loop ends.
        for (size_t at; (at = row.find("long*")) != std::string::npos;) row.erase(at, 4);
    }
    return rows;
}

// The library registered with the module, read back whole through ITypeLib
// and ITypeInfo: its identity, the two interfaces member by member against
// the method and event tables, and the class with its default interfaces.
TEST_F(Control, RegisteredTypeLibraryDescribesTheWholeInterface)
{
    ComPtr<ITypeLib> lib;
    // Finds the library through the registry by its id and version 1.0, so it tests what
    // registration wrote and not just the file.
    ASSERT_EQ(LoadRegTypeLib(LIBID_MEDIAPILOTLib, 1, 0, 0, lib.Put()), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_MEDIAPILOTLib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, help = nullptr, file = nullptr;
    // Index -1 asks for the texts of the library itself.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &help, nullptr, &file), S_OK);
    EXPECT_EQ(win32::ToUtf8(name), "MEDIAPILOTLib");
    EXPECT_EQ(win32::ToUtf8(help), "MediaPilot ActiveX Control module");
    EXPECT_EQ(win32::ToUtf8(file), "MediaPilot.hlp");
    SysFreeString(name), SysFreeString(help), SysFreeString(file);

    ComPtr<ITypeInfo> methods, events, coclass;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID__DMediaPilot, methods.Put()), S_OK);
    ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID__DMediaPilotEvents, events.Put()), S_OK);
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_MediaPilot, coclass.Put()), S_OK);
    std::u16string methodsHelp, eventsHelp;
    // Comparing whole vectors checks the order and the number of the members as well as their
    // text.
    EXPECT_EQ(Members(methods.Get(), &methodsHelp), WithoutLong(kMethodTable));
    EXPECT_EQ(win32::ToUtf8(methodsHelp), "Dispatch interface for MediaPilot Control");
    EXPECT_EQ(Members(events.Get(), &eventsHelp), WithoutLong(kEventTable));
    EXPECT_EQ(win32::ToUtf8(eventsHelp), "Event interface for MediaPilot Control");

    TYPEATTR* type = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&type), S_OK);
    EXPECT_EQ(type->typekind, TKIND_COCLASS);
    // Fatal, because the loop below asks for exactly two interfaces.
    ASSERT_EQ(type->cImplTypes, 2);
    coclass->ReleaseTypeAttr(type);
    BSTR className = nullptr, classHelp = nullptr;
    ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, &className, &classHelp, nullptr, nullptr), S_OK);
    EXPECT_EQ(win32::ToUtf8(className), "MediaPilot");
    EXPECT_EQ(win32::ToUtf8(classHelp), "MediaPilot Control");
    SysFreeString(className), SysFreeString(classHelp);
    // The index in this array is the index in the class. The source flag marks the second
    // interface as one that the control calls on its sinks and does not implement itself.
    const std::pair<IID, INT> implemented[] = {{DIID__DMediaPilot, IMPLTYPEFLAG_FDEFAULT},
                                               {DIID__DMediaPilotEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
    for (UINT i = 0; i < 2; ++i) {
        HREFTYPE ref = 0;
        INT flags = 0;
        ComPtr<ITypeInfo> itf;
        ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &ref), S_OK);
        // The reference number has a meaning only within the type information that gave it, so the
        // same coclass has to resolve it.
        ASSERT_EQ(coclass->GetRefTypeInfo(ref, itf.Put()), S_OK);
        ASSERT_EQ(itf->GetTypeAttr(&type), S_OK);
        EXPECT_EQ(type->guid, implemented[i].first);
        // The attributes go back to the interface they came from, before the variable is used
        // again in the next round.
        itf->ReleaseTypeAttr(type);
        EXPECT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
        EXPECT_EQ(flags, implemented[i].second);
    }
}

// A control hands out the same description, and names and calls go through
// it: parameter names have their positions, and a call may name its
// arguments in any order.
TEST_F(Control, TypeInformationOfAControlNamesAndCallsItsMethods)
{
    ComPtr<IDispatch> control = Create();
    ASSERT_TRUE(control);
    UINT count = 0;
    EXPECT_EQ(control->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(control->GetTypeInfo(0, 0, info.Put()), S_OK);
    std::u16string help;
    // The description taken from a live control must equal the one in the registered library, so
    // both are held against one table.
    EXPECT_EQ(Members(info.Get(), &help), WithoutLong(kMethodTable));

    // The first name is the method and the others are its parameters. Two of them have the wrong
    // case on purpose, since names are matched without regard to it. LPOLESTR is not const, so the
    // texts need writable storage.
    std::u16string texts[] = {u"PUTCOMPRESSQUALITY", u"lretcode", u"lQualityLevel"};
    LPOLESTR names[] = {texts[0].data(), texts[1].data(), texts[2].data()};
    DISPID ids[3] = {};
    ASSERT_EQ(control->GetIDsOfNames(IID_NULL, names, 3, 0, ids), S_OK);
    EXPECT_EQ(ids[0], kPutCompressQuality);
    // A parameter's id is its position counted from 0 in declared order. lRetCode is the second
    // parameter of putCompressQuality, so it gets 1, and lQualityLevel gets 0.
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);

    // putCompressQuality(lRetCode := &status, lQualityLevel := 2500)
    LONG status = 0;
    VARIANT args[2];
    VariantInit(&args[0]), VariantInit(&args[1]);
    args[0].vt = VT_I4 | VT_BYREF, args[0].plVal = &status;
    args[1].vt = VT_I4, args[1].lVal = 2500;
    // Each id names the argument at the same index: args[0] is parameter 1, the status, and
    // args[1] is parameter 0, the quality. The two arrays must be kept in step.
    DISPID named[2] = {ids[1], ids[2]};
    // Both counts are 2, so every argument is named and none is left to its position.
    DISPPARAMS params{args, named, 2, 2};
    EXPECT_EQ(control->Invoke(kPutCompressQuality, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(status, 1);
}

// Out-of-range values and bad names get a failure status or a log line,
// never a crash.
TEST_F(Control, BadInputIsRefusedWithALogLine)
{
    ComPtr<IDispatch> control = Create();
    LONG status = 0;
    ASSERT_EQ(com::CallMethod(control.Get(), kInitDShow, {Arg(LONG{0}), Arg(LONG{0}), Arg(&status)}), S_OK);
    // setCapVideoFormat has no status argument, so the call returns S_OK even for a bad type. The
    // refusal can be seen only in the log, which is read at the end.
    for (LONG type : {3L, -1L, 0x7FFFFFFFL})
        EXPECT_EQ(com::CallMethod(control.Get(), kSetCapVideoFormat, {Arg(LONG{720}), Arg(LONG{576}), Arg(type)}), S_OK);
    // Format 3 is accepted in the test of all methods, so 4 tries the value right after it.
    for (LONG format : {4L, -1L}) {
        // Reset in each round, so that the -1 of the round before cannot pass for this one's
        // answer.
        status = 0;
        EXPECT_EQ(com::CallMethod(control.Get(), kSetCompressionFormat, {Arg(format), Arg(&status)}), S_OK);
        EXPECT_EQ(status, -1) << format;
    }
    // The method gives no status for such a name; the test asks only that the call comes back in
    // order.
    std::u16string huge(5000, u'z');
    EXPECT_EQ(com::CallMethod(control.Get(), kSetVideoDevice, {Arg(huge), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})}),
              S_OK);
    // In COM a null BSTR stands for an empty string, so a host may well pass one.
    EXPECT_EQ(com::CallMethod(control.Get(), kSetAudioDevice, {Arg::FromBstr(nullptr), Arg(static_cast<LONG*>(nullptr)), Arg(LONG{0})}),
              S_OK);
    // NaN needs a case of its own: every comparison with it is false, so a check that only asks
    // "below the minimum or above the maximum" would let it through.
    for (double level : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
        status = 0;
        EXPECT_EQ(com::CallMethod(control.Get(), kPutRecMixLevel, {Arg(level), Arg(&status)}), S_OK);
        EXPECT_EQ(status, -1);
    }
    // The control is still alive here, so its lines must already be in the file and cannot wait
    // for its release. If the file is missing, the text is empty and the searches below fail.
    std::ifstream in(win32::DriveFolder('c') / "dslog.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    // Decimal forms of the three types passed above; 0x7FFFFFFF is 2147483647. The line break is
    // part of the search, so a longer number that merely starts with the same digits does not
    // match.
    for (const char* line : {"Invalid Capture Media Type 3\n", "Invalid Capture Media Type -1\n",
                             "Invalid Capture Media Type 2147483647\n"})
        EXPECT_NE(log.find(line), std::string::npos) << log;
}

// ---- Events ---------------------------------------------------------------------------

struct Event {
    DISPID id;
    std::u16string name;
    // A copy of the id, as the memory the event points to is not kept.
    GUID clsid;
    LONG size;
    // Empty both when the event gave no text and when it has no such argument, as with the encoder
    // events.
    std::u16string pid, vid;
    bool insideCall;  // fired while the enumerating call ran
};

// Listens to one control as a host would and records what it hears. It takes no reference on the
// control, so the control must outlive it: the destructor still has to unadvise. It must not be
// copied either, since its handlers hold the address of the original and a copy would unadvise the
// same cookie again.
class Sink {
public:
    explicit Sink(IDispatch* control) : control_(control)
    {
        com::DispatchTable table;
        // Builds the handler for a device event; the video and audio ones differ only in number
        // and name. The handler keeps its own copy of the id, because this function has long
        // returned when the event arrives.
        auto device = [this](DISPID id) {
            return com::DispatchMethod{id, id == kOnEnumVideoDevice ? u"OnEnumVideoDevice" : u"OnEnumAudioDevice",
                                       {VT_BSTR, VT_I4 | VT_BYREF, VT_I4, VT_BSTR, VT_BSTR},
                                       [this, id](com::DispatchCall& c) {
                                           // Arguments are taken by position in the declared
                                           // order, which is that of the event table.
                                           Record(id, c.Bstr(0), c.I4Ref(1), c.I4(2), c.Bstr(3), c.Bstr(4));
                                           return S_OK;
                                       }};
        };
        // Encoder events carry three arguments and have no PID or VID, so Record gets null for
        // both.
        auto encoder = [this](DISPID id) {
            return com::DispatchMethod{id, id == kOnEnumVideoEncoder ? u"OnEnumVideoEncoder" : u"OnEnumAudioEncoder",
                                       {VT_BSTR, VT_I4 | VT_BYREF, VT_I4}, [this, id](com::DispatchCall& c) {
                                           Record(id, c.Bstr(0), c.I4Ref(1), c.I4(2), nullptr, nullptr);
                                           return S_OK;
                                       }};
        };
        table.Add(device(kOnEnumVideoDevice));
        table.Add(device(kOnEnumAudioDevice));
        table.Add(encoder(kOnEnumVideoEncoder));
        table.Add(encoder(kOnEnumAudioEncoder));
        // The table is handed over and must not be used after this line, so all handlers have to
        // be added before it.
        EXPECT_EQ(com::EventSink::Create(DIID__DMediaPilotEvents, std::move(table), sink_.Put()), S_OK);
        // From here on the control's events reach this object. The cookie identifies the
        // connection and is what the destructor needs to end it.
        EXPECT_EQ(com::Advise(control_, DIID__DMediaPilotEvents, sink_.Get(), &cookie_), S_OK);
    }
    ~Sink() { com::Unadvise(control_, DIID__DMediaPilotEvents, cookie_); }

    // Calls an enumeration; gives its status.
    LONG Enumerate(DISPID id)
    {
        LONG status = 0;
        // Raised just around the call, so an event records true only if it fires before the call
        // returns. One delivered later would record false.
        calling_ = true;
        // Non-fatal, so a failed call still gets to the line that lowers the flag again.
        EXPECT_EQ(com::CallMethod(control_, id, {Arg(&status)}), S_OK);
        calling_ = false;
        return status;
    }

    std::vector<Event> events;

private:
    void Record(DISPID id, BSTR name, LONG* clsid, LONG size, BSTR pid, BSTR vid)
    {
        // PID and VID may be null, and a string cannot be built from a null pointer, so they
        // become empty texts here.
        Event e{id, name, {}, size, pid != nullptr ? pid : u"", vid != nullptr ? vid : u"", calling_};
        // The pointer is declared as a long but leads to a whole class id: 16 bytes, or four
        // longs. All of them are copied, whatever size the event stated.
        std::memcpy(&e.clsid, clsid, sizeof e.clsid);  // valid while the event runs
        events.push_back(e);
    }

    // Borrowed and not counted; see the lifetime rule of the class.
    IDispatch* control_;
    ComPtr<IDispatch> sink_;
    DWORD cookie_ = 0;
    bool calling_ = false;
};

// Registers a device or compressor by hand under a category. The instance name becomes the key
// name, and the texts become the values the enumeration reads. It has to run before the
// enumeration that is meant to find the entry.
void AddEntry(REFCLSID category, const std::string& instance, const std::map<std::string, std::string>& texts)
{
    std::string path = "CLSID\\" + win32::GuidToString(category) + "\\Instance\\" + instance;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The stored size counts the closing zero, as REG_SZ data requires: "Plain Camera" has 12
    // characters and is written as 13 bytes.
    for (const auto& [name, text] : texts)
        RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

// The host's start-up walk: one event per device and compressor, fired
// inside the call, in enumeration order, with names, class ids, PID and VID.
TEST_F(Control, EnumerationFiresTheEventsInsideTheCall)
{
    const std::string simVideo = win32::GuidToString(CLSID_SimVideoCapture);
    // This entry has a GUID value that differs from its CLSID, so the event shows which of the two
    // is reported.
    AddEntry(CLSID_VideoInputDeviceCategory, "0 plain",
             {{"FriendlyName", "Plain Camera"}, {"CLSID", simVideo}, {"GUID", "{11111111-2222-3333-4444-555555555555}"}});
    // No FriendlyName: the entry could be made, but there is no name to report, so no event is
    // expected.
    AddEntry(CLSID_VideoInputDeviceCategory, "1 nameless", {{"CLSID", simVideo}});
    // This one has a name, but its class is not registered and the device cannot be made. It must
    // be left out as well.
    AddEntry(CLSID_VideoInputDeviceCategory, "2 unmakeable",
             {{"FriendlyName", "Ghost Camera"}, {"CLSID", "{00000000-0000-0000-0000-000000000001}"}});
    // The compressors have a CLSID but no GUID value, which leads to the all-zero id checked
    // below.
    AddEntry(CLSID_VideoCompressorCategory, "a", {{"FriendlyName", "Quentar MPEG-4 Video Encoder"}, {"CLSID", simVideo}});
    AddEntry(CLSID_VideoCompressorCategory, "b", {{"FriendlyName", "Quentar Mpeg4 Encoder"}, {"CLSID", simVideo}});

    ComPtr<IDispatch> control = Create();
    LONG status = 0;
    ASSERT_EQ(com::CallMethod(control.Get(), kInitDShow, {Arg(LONG{0}), Arg(LONG{0}), Arg(&status)}), S_OK);
    // Advised before the first enumeration, because events fired without a listener are lost.
    Sink sink(control.Get());

    EXPECT_EQ(sink.Enumerate(kEnumVideoDevice), 1);
    // Two events from at least four entries: the plain camera and the simulated one. The nameless
    // and the unmakeable entries are passed over without failing the call. The size is asserted
    // because both elements are read next.
    ASSERT_EQ(sink.events.size(), 2u);
    const Event& plain = sink.events[0];
    EXPECT_EQ(plain.id, kOnEnumVideoDevice);
    EXPECT_EQ(plain.name, u"Plain Camera");
    // The id comes from the entry's GUID value and not from its CLSID, which was that of the
    // simulated camera.
    EXPECT_EQ(win32::GuidToString(plain.clsid), "{11111111-2222-3333-4444-555555555555}");
    // The size of a class id in bytes, which tells the host how much it may read behind the
    // pointer.
    EXPECT_EQ(plain.size, 16);
    EXPECT_EQ(plain.pid, u"");
    EXPECT_EQ(plain.vid, u"");
    const Event& sim = sink.events[1];
    EXPECT_EQ(sim.name, dshow::sim::kVideoDeviceName);
    EXPECT_EQ(sim.clsid, CLSID_SimVideoCapture);
    EXPECT_EQ(sim.pid, u"0740");
    EXPECT_EQ(sim.vid, u"3274");
    for (const Event& e : sink.events) EXPECT_TRUE(e.insideCall);

    // The sink keeps adding to its list, so it is emptied before each enumeration to let the
    // counts stand for one call.
    sink.events.clear();
    EXPECT_EQ(sink.Enumerate(kEnumAudioDevice), 1);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].id, kOnEnumAudioDevice);
    EXPECT_EQ(sink.events[0].name, dshow::sim::kAudioDeviceName);
    EXPECT_EQ(sink.events[0].clsid, CLSID_SimAudioCapture);
    EXPECT_EQ(sink.events[0].pid, u"0740");

    sink.events.clear();
    EXPECT_EQ(sink.Enumerate(kEnumVideoEncoder), 1);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].id, kOnEnumVideoEncoder);
    EXPECT_EQ(sink.events[0].name, u"Quentar MPEG-4 Video Encoder");
    EXPECT_EQ(sink.events[1].name, u"Quentar Mpeg4 Encoder");
    // Without a GUID value the event still carries a full 16 bytes, all zero. A host has to tell
    // these encoders apart by name.
    EXPECT_EQ(sink.events[1].clsid, GUID{});
    EXPECT_EQ(sink.events[1].size, 16);

    // An empty category: failure, and no event.
    sink.events.clear();
    EXPECT_EQ(sink.Enumerate(kEnumAudioEncoder), -1);
    EXPECT_TRUE(sink.events.empty());

    // With the bridge unplugged its devices cannot be made: none is reported.
    devices::AttachBridge(false);
    // The status stays 1 although nothing is reported: the category still has its entry, only the
    // device cannot be made. The empty category above gave -1, so a host cannot take 1 to mean
    // that at least one event came.
    EXPECT_EQ(sink.Enumerate(kEnumAudioDevice), 1);
    EXPECT_TRUE(sink.events.empty());
}

// Two controls share the engine, but each hears its own enumerations, and
// one that goes does not silence the other.
TEST_F(Control, EachControlHearsItsOwnEnumerations)
{
    LONG status = 0;
    ComPtr<IDispatch> first = Create();
    ASSERT_EQ(com::CallMethod(first.Get(), kInitDShow, {Arg(LONG{0}), Arg(LONG{0}), Arg(&status)}), S_OK);
    ComPtr<IDispatch> second = Create();
    ASSERT_EQ(com::CallMethod(second.Get(), kInitDShow, {Arg(LONG{0}), Arg(LONG{0}), Arg(&status)}), S_OK);
    {
        // Both listeners live in this inner block, so they unadvise while their controls still
        // exist. Without it, b would call a released control after the reset below.
        Sink a(first.Get()), b(second.Get());
        EXPECT_EQ(a.Enumerate(kEnumVideoDevice), 1);
        EXPECT_EQ(a.events.size(), 1u);
        // The sink on the other control must hear nothing, although both were advised before the
        // call.
        EXPECT_TRUE(b.events.empty());
        EXPECT_EQ(b.Enumerate(kEnumAudioDevice), 1);
        EXPECT_EQ(b.events.size(), 1u);
        // Still the one event from its own call: b's enumeration added nothing to it.
        EXPECT_EQ(a.events.size(), 1u);
    }
    second.Reset();  // the newer one goes
    // A fresh listener on the older control. Its one event shows that releasing the newer control
    // neither shut down the shared engine nor took the event route with it.
    Sink a(first.Get());
    EXPECT_EQ(a.Enumerate(kEnumVideoDevice), 1);
    EXPECT_EQ(a.events.size(), 1u);
}

}  // namespace
