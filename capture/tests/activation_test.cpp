// The control as a container meets it: in-place activation gives it a
// window of its own inside the container's, which initDShow then uses; it
// draws itself as a white field with the inscribed ellipse; and its property
// exchange records only its version, 1.0.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AuxFunc.h"
#include "MediaPilot/MediaPilot.h"
#include "MediaPilotCtl.h"
#include "com/ole.h"
#include "dshow/devenum.h"
#include "gdi/gdi.h"
#include "win32/window.h"

namespace {

using com::ComPtr;

// A control made in this process, held by the test.
struct Control {
    // A constructor cannot use the fatal ASSERT macros, which return from the function, so a
    // failed creation is only recorded. The IUnknown fetched at the end is the reference that
    // keeps the control alive.
    Control()
    {
        HRESULT hr = S_OK;
        CUnknown* made = CMediaPilotCtrl::CreateInstance(nullptr, &hr);
        EXPECT_NE(made, nullptr);
        object = static_cast<CMediaPilotCtrl*>(made);
        made->NonDelegatingQueryInterface(IID_IUnknown, unknown.PutVoid());
    }
    template <typename I>
    ComPtr<I> As(REFIID iid) const
    {
        return com::As<I>(unknown.Get(), iid);
    }
    // Borrowed, for calls outside the COM interfaces such as NotifyWindow. It dangles once unknown
    // and the pointers from As are released.
    CMediaPilotCtrl* object = nullptr;
    ComPtr<IUnknown> unknown;
};

// A container's site: its window, where the control goes, and what the
// control told it.
class Site final : public IOleClientSite, public IOleInPlaceSite {
public:
    // With inPlace false, QueryInterface denies the in-place interfaces; canActivate is what
    // CanInPlaceActivate answers. Each refusal can so be tested alone.
    Site(HWND window, RECT position, bool inPlace = true, HRESULT canActivate = S_OK)
        : window_(window), position_(position), inPlace_(inPlace), canActivate_(canActivate)
    {
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // Both bases derive from IUnknown, so the cast has to name one; using the same one each
        // time keeps the pointer equal, as COM identity requires.
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
            *ppv = static_cast<IOleClientSite*>(this);
        } else if (inPlace_ && (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow)) {
            *ppv = static_cast<IOleInPlaceSite*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // Counts without deleting, since a Site lives on the test's stack. It starts at 1 for the test
    // itself, so a return to 1 shows that the control released what it took.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }

    STDMETHODIMP SaveObject() override { return S_OK; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override
    {
        *moniker = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetContainer(IOleContainer** container) override
    {
        *container = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

    STDMETHODIMP GetWindow(HWND* window) override
    {
        // Each logged call appends its name and a space, so one string comparison checks which
        // calls came and in what order.
        log += "GetWindow ";
        *window = window_;
        return S_OK;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP CanInPlaceActivate() override
    {
        log += "CanInPlaceActivate ";
        return canActivate_;
    }
    STDMETHODIMP OnInPlaceActivate() override
    {
        log += "OnInPlaceActivate ";
        return S_OK;
    }
    STDMETHODIMP OnUIActivate() override { return S_OK; }
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position,
                                  RECT* clip, OLEINPLACEFRAMEINFO*) override
    {
        // Position and clip get the same rectangle, so nothing of the control is cut off, and
        // there is no frame or document window to work with.
        log += "GetWindowContext ";
        *frame = nullptr;
        *document = nullptr;
        *position = *clip = position_;
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override
    {
        log += "OnInPlaceDeactivate ";
        return S_OK;
    }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
    STDMETHODIMP OnPosRectChange(const RECT*) override { return S_OK; }

    std::string log;
    ULONG refs = 1;

private:
    HWND window_;
    RECT position_;
    bool inPlace_;
    HRESULT canActivate_;
};

std::string ScreenRect(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

HWND MakeContainer()
{
    // A popup without border or caption, so its client area starts at its own corner (50, 40) and
    // child positions add directly to that. It is visible because IsWindowVisible also looks at a
    // window's parents.
    return CreateWindowExA(0, "STATIC", "Container", WS_POPUP | WS_VISIBLE, 50, 40, 600, 400, nullptr, nullptr,
                           nullptr, nullptr);
}

// Takes one control through its whole life: inactive, active, moved, hidden and shown,
// deactivated, closed, and released while active. Later steps rely on the state the earlier ones
// leave, g_Engine included.
TEST(Activation, InPlaceTheControlHasAWindowOfItsOwnThatInitDShowUses)
{
    HWND container = MakeContainer();
    Control c;
    ComPtr<IOleObject> ole = c.As<IOleObject>(IID_IOleObject);
    ComPtr<IOleInPlaceObject> inPlace = c.As<IOleInPlaceObject>(IID_IOleInPlaceObject);
    ASSERT_TRUE(ole && inPlace);
    DWORD status = 0;
    ASSERT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
    EXPECT_EQ(status, 0x20591u);

    // Not active: no window; the notify window is the desktop's, the engine
    // has no owner window.
    HWND window = reinterpret_cast<HWND>(1);
    // window starts out non-null, so the null found afterwards must have been written by the
    // failing GetWindow.
    EXPECT_EQ(inPlace->GetWindow(&window), E_FAIL);
    EXPECT_EQ(window, nullptr);
    LONG ret = 0;
    c.object->initDShow(0, 0, &ret);
    ASSERT_EQ(ret, 1);
    EXPECT_NE(GetParent(c.object->NotifyWindow()), container);
    EXPECT_EQ(g_Engine.hOwnerWnd, nullptr);

    // Declared after the control and its pointers, the site is destroyed before them, so the
    // control has to let go of it before the test ends.
    Site site(container, RECT{10, 20, 330, 260});
    ASSERT_EQ(ole->SetClientSite(&site), S_OK);
    const RECT place{10, 20, 330, 260};
    ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, container, &place), S_OK);
    // Permission comes first, then the notice, then the parent window and rectangle that the
    // control's own window needs.
    EXPECT_EQ(site.log, "CanInPlaceActivate OnInPlaceActivate GetWindow GetWindowContext ");
    ASSERT_EQ(inPlace->GetWindow(&window), S_OK);
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(window, c.object->ControlWindow());
    EXPECT_EQ(GetParent(window), container);
    // The container's corner (50, 40) is added to the place: 50 + 10 = 60, 40 + 20 = 60, 50 + 330
    // = 380, 40 + 260 = 300.
    EXPECT_EQ(ScreenRect(window), "60,60-380,300");
    EXPECT_TRUE(IsWindowVisible(window));

    // initDShow now puts its notify window in the control's window, and the
    // engine's owner window is the control's.
    c.object->initDShow(0, 0, &ret);
    ASSERT_EQ(ret, 1);
    HWND notify = c.object->NotifyWindow();
    EXPECT_EQ(GetParent(notify), window);
    EXPECT_EQ(g_Engine.hOwnerWnd, window);

    const RECT moved{0, 0, 100, 80};
    ASSERT_EQ(inPlace->SetObjectRects(&moved, &moved), S_OK);
    EXPECT_EQ(ScreenRect(window), "50,40-150,120");
    ASSERT_EQ(ole->DoVerb(OLEIVERB_HIDE, nullptr, &site, 0, container, &place), S_OK);
    // Hiding is not deactivating: the window still exists, so showing must bring back the same
    // handle.
    EXPECT_FALSE(IsWindowVisible(window));
    ASSERT_EQ(ole->DoVerb(OLEIVERB_SHOW, nullptr, &site, 0, container, &place), S_OK);
    EXPECT_TRUE(IsWindowVisible(window));
    HWND again = nullptr;
    inPlace->GetWindow(&again);
    EXPECT_EQ(again, window) << "showing an active control makes no second window";

    // Deactivated, the window goes; the notify window stays and the engine
    // is not left drawing into a window that is gone.
    site.log.clear();
    ASSERT_EQ(inPlace->InPlaceDeactivate(), S_OK);
    EXPECT_EQ(site.log, "OnInPlaceDeactivate ");
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(IsWindow(notify));
    EXPECT_EQ(c.object->NotifyWindow(), notify);
    EXPECT_EQ(g_Engine.hOwnerWnd, nullptr);
    EXPECT_EQ(inPlace->InPlaceDeactivate(), S_OK) << "deactivating twice";
    EXPECT_EQ(inPlace->SetObjectRects(&moved, &moved), OLE_E_NOT_INPLACEACTIVE);

    // Close ends an activation too, and a control let go while active takes
    // its window with it.
    ASSERT_EQ(ole->DoVerb(OLEIVERB_PRIMARY, nullptr, nullptr, 0, container, &place), S_OK);
    // The verb above passed no site, so the control used the one kept from SetClientSite. The
    // handle is read again because the earlier window is gone.
    inPlace->GetWindow(&window);
    ASSERT_EQ(ole->Close(OLECLOSE_NOSAVE), S_OK);
    EXPECT_FALSE(IsWindow(window));
    ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, container, &place), S_OK);
    inPlace->GetWindow(&window);
    // The client site is taken away while the control is still active, then the references are
    // dropped. unknown is the last of them, and c.object must not be used after it.
    ole->SetClientSite(nullptr);
    ole.Reset();
    inPlace.Reset();
    c.unknown.Reset();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(site.refs, 1u) << "the control let go of its site";
    DestroyWindow(container);
}

TEST(Activation, ASiteThatCannotHoldItLeavesTheControlWithoutAWindow)
{
    HWND container = MakeContainer();
    const RECT place{0, 0, 100, 100};
    struct Case {
        const char* what;
        bool inPlace;
        HRESULT can;
        HRESULT result;
    };
    const Case cases[] = {
        {"no in-place site", false, S_OK, E_NOINTERFACE},
        {"in-place activation refused", true, S_FALSE, E_FAIL},
    };
    // A fresh control for each case, so that no site or activation carries over from the one
    // before.
    for (const Case& k : cases) {
        Control c;
        ComPtr<IOleObject> ole = c.As<IOleObject>(IID_IOleObject);
        Site site(container, place, k.inPlace, k.can);
        // S_FALSE is a success code, so a control testing with FAILED alone would take the refusal
        // for consent.
        EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, container, &place), k.result) << k.what;
        EXPECT_EQ(c.object->ControlWindow(), nullptr) << k.what;
    }
    Control c;
    EXPECT_EQ(c.As<IOleObject>(IID_IOleObject)->DoVerb(OLEIVERB_SHOW, nullptr, nullptr, 0, container, &place),
              E_UNEXPECTED)
        << "no site at all";
    DestroyWindow(container);
}

// The control's picture over bounds (5, 5)-(35, 25) of a black 40 x 30
// bitmap: white, with the inscribed ellipse's outline in black; the bitmap
// outside the bounds untouched.
TEST(Activation, DrawsAWhiteFieldWithTheInscribedEllipse)
{
    Control c;
    ComPtr<IViewObject> view = c.As<IViewObject>(IID_IViewObject);
    ASSERT_TRUE(view);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 40;
    info.bmiHeader.biHeight = -30;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    const RECT all{0, 0, 40, 30};
    // Black beforehand, so that white proves the field was painted and black outside the bounds
    // proves that nothing spilled over.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));

    // Right and bottom are exclusive: the picture covers columns 5 to 34 and rows 5 to 24, 30 x 20
    // pixels.
    const RECTL bounds{5, 5, 35, 25};
    ASSERT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), S_OK);
    auto pixel = [&](int x, int y) {
        // 40 pixels of 3 bytes make 120, already a multiple of the four bytes to which DIB rows
        // are padded, so no padding is added.
        const auto* row = static_cast<const BYTE*>(bits) + y * 120;
        return row[3 * x] == 255 && row[3 * x + 1] == 255 && row[3 * x + 2] == 255 ? 'W'
               : row[3 * x] == 0 && row[3 * x + 1] == 0 && row[3 * x + 2] == 0     ? 'B'
                                                                                   : '?';
    };
    struct Probe {
        int x, y;
        char colour;
        const char* where;
    };
    // The ellipse's centre falls between columns 19 and 20 and between rows 14 and 15, so the
    // outline is probed at column 19 in rows 5 and 24, and at row 14 in columns 5 and 34. The
    // curve misses the corners, which stay white.
    const Probe probes[] = {
        {4, 4, 'B', "outside the bounds"},          {35, 25, 'B', "the right and bottom edges left out"},
        {5, 5, 'W', "top-left corner of the bounds"}, {34, 24, 'W', "bottom-right corner of the bounds"},
        {34, 5, 'W', "top-right corner"},            {20, 15, 'W', "the ellipse's inside"},
        {19, 5, 'B', "the outline at the top"},      {19, 24, 'B', "the outline at the bottom"},
        {5, 14, 'B', "the outline at the left"},     {34, 14, 'B', "the outline at the right"},
        {19, 6, 'W', "just inside the top"},
    };
    for (const Probe& p : probes) EXPECT_EQ(pixel(p.x, p.y), p.colour) << p.where << " (" << p.x << "," << p.y << ")";

    EXPECT_EQ(view->Draw(2, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), DV_E_DVASPECT);
    EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, nullptr, &bounds, nullptr, nullptr, 0),
              E_INVALIDARG);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
}

// A property bag in memory.
class Bag final : public IPropertyBag {
public:
    // The variants own what they hold, strings for instance, and std::map does not free that.
    ~Bag()
    {
        for (auto& [name, value] : values) VariantClear(&value);
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid != IID_IUnknown && riid != IID_IPropertyBag) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        return S_OK;
    }
    // Constants, not counts: the bag belongs to its scope, so QueryInterface adds nothing and
    // Release never reports zero.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* var, IErrorLog*) override
    {
        auto it = values.find(name);
        if (it == values.end()) return E_INVALIDARG;
        // The caller states the wanted type in vt, which must be read before VariantInit resets
        // it. VT_EMPTY asks for the value as stored; another type has it converted.
        const VARTYPE want = var->vt;
        VariantInit(var);
        return want == VT_EMPTY ? VariantCopy(var, &it->second) : VariantChangeType(var, &it->second, 0, want);
    }
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* var) override
    {
        // A new name gets a zeroed slot, which is VT_EMPTY, so VariantCopy can clear it first; for
        // an existing name that clearing frees the old value.
        VARIANT& slot = values[name];
        return VariantCopy(&slot, var);
    }
    std::map<std::u16string, VARIANT> values;
};

TEST(Activation, PropertyExchangeRecordsVersionOneOnly)
{
    Control c;
    ComPtr<IPersistPropertyBag> persist = c.As<IPersistPropertyBag>(IID_IPersistPropertyBag);
    ASSERT_TRUE(persist);
    CLSID id{};
    ASSERT_EQ(persist->GetClassID(&id), S_OK);
    EXPECT_EQ(id, CLSID_MediaPilot);

    Bag saved;
    ASSERT_EQ(persist->Save(&saved, TRUE, TRUE), S_OK);
    // The last argument of Save asks for values at their defaults too, so a count of one is not
    // merely the result of skipped defaults.
    ASSERT_EQ(saved.values.size(), 1u);
    ASSERT_EQ(saved.values.count(u"_Version"), 1u);
    EXPECT_EQ(saved.values[u"_Version"].vt, VT_I4);
    EXPECT_EQ(saved.values[u"_Version"].lVal, 0x00010000);

    // What a bag holds is read back; a bag without a version holds this one.
    Bag older;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    // Version 0.2, unlike the control's own 1.0, so reading it back proves that it came from the
    // bag.
    v.lVal = 0x00000002;
    older.Write(u"_Version", &v);
    ASSERT_EQ(persist->Load(&older, nullptr), S_OK);
    EXPECT_EQ(c.object->LoadedVersion(), 0x00000002);
    Bag empty;
    ASSERT_EQ(persist->Load(&empty, nullptr), S_OK);
    // The 0.2 loaded before must not survive a bag that lacks _Version.
    EXPECT_EQ(c.object->LoadedVersion(), 0x00010000);
    ASSERT_EQ(persist->Load(&older, nullptr), S_OK);
    // The load just before puts 0.2 back; otherwise InitNew would find 1.0 already there and the
    // check would prove nothing.
    ASSERT_EQ(persist->InitNew(), S_OK);
    EXPECT_EQ(c.object->LoadedVersion(), 0x00010000);
    EXPECT_EQ(persist->Load(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(persist->Save(nullptr, TRUE, TRUE), E_POINTER);
}

}  // namespace
