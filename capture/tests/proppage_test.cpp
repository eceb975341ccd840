// The control's property page in a frame: its page info, the dialog made as
// an empty child of the frame's window where the frame puts it, shown,
// moved and hidden at the frame's word, and gone when the page is
// deactivated or released.
#include <gtest/gtest.h>

#include <string>

#include "MediaPilotCtl.h"
#include "com/objbase.h"
#include "vcl/forms.h"
#include "win32/strings.h"
#include "win32/window.h"

namespace {

using com::ComPtr;

struct Page {
    ComPtr<IPropertyPage> page;
    CMediaPilotPropPage* object = nullptr;
};

Page MakePage()
{
    HRESULT hr = S_OK;
    Page p;
    CUnknown* made = CMediaPilotPropPage::CreateInstance(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    if (made == nullptr) return p;
    p.object = static_cast<CMediaPilotPropPage*>(made);
    EXPECT_EQ(made->NonDelegatingQueryInterface(IID_IPropertyPage, p.page.PutVoid()), S_OK);
    return p;
}

// A frame's window on the screen at (100, 50).
HWND MakeFrame()
{
    return CreateWindowExA(0, "STATIC", "Frame", WS_POPUP | WS_VISIBLE, 100, 50, 500, 300, nullptr, nullptr, nullptr,
                           nullptr);
}

// Where a window lies on the screen, as "left,top-right,bottom".
std::string WindowRect(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

TEST(PropertyPage, InfoNamesTheGeneralPageAndItsSize)
{
    Page p = MakePage();
    ASSERT_TRUE(p.page);
    PROPPAGEINFO info{};
    ASSERT_EQ(p.page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(info.cb, sizeof info);
    ASSERT_NE(info.pszTitle, nullptr);
    EXPECT_EQ(win32::ToUtf8(info.pszTitle), "General");
    EXPECT_EQ(info.size.cx, 375);
    EXPECT_EQ(info.size.cy, 101);
    EXPECT_EQ(info.pszDocString, nullptr);
    EXPECT_EQ(info.pszHelpFile, nullptr);
    CoTaskMemFree(info.pszTitle);
    EXPECT_EQ(p.page->GetPageInfo(nullptr), E_POINTER);
    // Nothing on the page can change.
    EXPECT_EQ(p.page->IsPageDirty(), S_FALSE);
    EXPECT_EQ(p.page->Apply(), S_OK);
}

TEST(PropertyPage, DialogIsAnEmptyChildOfTheFrameWhereTheFramePutsIt)
{
    Page p = MakePage();
    ASSERT_TRUE(p.page);
    HWND frame = MakeFrame();
    ASSERT_NE(frame, nullptr);
    const RECT place{10, 20, 385, 121};

    // Before activation there is nothing to show or move.
    EXPECT_EQ(p.page->Show(SW_SHOW), E_UNEXPECTED);
    EXPECT_EQ(p.page->Move(&place), E_UNEXPECTED);
    EXPECT_EQ(p.page->Deactivate(), E_UNEXPECTED);
    EXPECT_EQ(p.page->Activate(frame, nullptr, TRUE), E_POINTER);
    EXPECT_EQ(p.page->Activate(nullptr, &place, TRUE), E_INVALIDARG);
    EXPECT_EQ(p.object->Dialog(), nullptr);

    ASSERT_EQ(p.page->Activate(frame, &place, TRUE), S_OK);
    EXPECT_EQ(p.page->Activate(frame, &place, TRUE), E_UNEXPECTED);
    TForm* dialog = p.object->Dialog();
    ASSERT_NE(dialog, nullptr);
    HWND window = dialog->Handle();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(GetParent(window), frame);
    EXPECT_TRUE((GetWindowLongA(window, GWL_STYLE) & WS_CHILD) != 0);
    EXPECT_EQ(dialog->ControlCount(), 0) << "dialog 200 holds no controls";
    char caption[32] = {};
    GetWindowTextA(window, caption, sizeof caption);
    EXPECT_STREQ(caption, "General");
    EXPECT_EQ(WindowRect(window), "110,70-485,171");
    EXPECT_FALSE(IsWindowVisible(window)) << "hidden until the frame shows it";

    ASSERT_EQ(p.page->Show(SW_SHOW), S_OK);
    EXPECT_TRUE(IsWindowVisible(window));
    const RECT moved{0, 0, 200, 50};
    ASSERT_EQ(p.page->Move(&moved), S_OK);
    EXPECT_EQ(WindowRect(window), "100,50-300,100");
    ASSERT_EQ(p.page->Show(SW_HIDE), S_OK);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(p.page->Show(99), E_INVALIDARG);

    ASSERT_EQ(p.page->Deactivate(), S_OK);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(p.object->Dialog(), nullptr);

    // A frame may show the page again, and let it go while it is active.
    ASSERT_EQ(p.page->Activate(frame, &place, FALSE), S_OK);
    window = p.object->Dialog()->Handle();
    EXPECT_TRUE(IsWindow(window));
    p.page.Reset();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(IsWindow(frame));
    DestroyWindow(frame);
}

}  // namespace
