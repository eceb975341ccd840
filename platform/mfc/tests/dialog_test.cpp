/*
 * Drives dialogs made from a registered template and checks that the Win32 side and the Qt side
 * agree. The fixture registers the template, TestDialog records the calls that reach it in
 * `heard`, and the tests compare that list with what they did to the widgets. Keys are different
 * from clicks: they wait in the message queue until PumpThrough takes them out. Further tests
 * cover messages for other windows, destruction from inside a click, sorted lists and the string
 * table.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <string>
#include <vector>

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

namespace {

// The numbers come back as text in the expected lists: kGo as "command 10", kList as "notify 12
// click".
constexpr UINT kDialog = 500;
constexpr UINT kAccelerators = 501;
constexpr int kGo = 10, kHidden = 11, kList = 12, kName = 13, kOff = 14;
constexpr WORD kEscapeCommand = 32771;

// Runs before each test, so the same ids are registered again and again in one process.
void AddTemplate()
{
    DialogTemplate t;
    t.caption = "Test Dialog";
    t.size = {200, 100};
    // Three items are there for their style: kOff starts disabled, kHidden lacks WS_VISIBLE, and
    // kList sorts its items by text.
    t.items = {
        {IDOK, DialogItemKind::DefPushButton, "&Close", {140, 80, 190, 95}, WS_VISIBLE},
        {kGo, DialogItemKind::PushButton, "&Go", {10, 80, 60, 95}, WS_VISIBLE},
        {kOff, DialogItemKind::PushButton, "Off", {70, 80, 120, 95}, WS_VISIBLE | WS_DISABLED},
        {kHidden, DialogItemKind::CheckBox, "hidden", {10, 60, 60, 70}, 0},
        {kList, DialogItemKind::ListView, "", {10, 10, 120, 55}, WS_VISIBLE | LVS_SORTASCENDING},
        {kName, DialogItemKind::Static, "nothing", {130, 10, 190, 20}, WS_VISIBLE},
        {-1, DialogItemKind::GroupBox, "Group", {125, 5, 195, 50}, WS_VISIBLE},
    };
    AfxAddDialogTemplate(kDialog, t);
    AfxAddAccelerators(kAccelerators, {{FVIRTKEY, static_cast<WORD>(VK_ESCAPE), kEscapeCommand}});
}

// A dialog that writes down what reaches it, and whose Go button destroys
// it from inside its own click.
class TestDialog : public CDialog {
public:
    std::vector<std::string> heard;
    bool destroyOnGo = false;
    CListCtrl list;

    BOOL OnInitDialog() override
    {
        heard.push_back("init");
        // The controls exist by now, so `list` can take the list control over; from here
        // GetDlgItem(kList) gives &list.
        list.SubclassDlgItem(kList, this);
        return TRUE;
    }
    void OnCancel() override
    {
        heard.push_back("cancel");
        // The base class does the hiding, which the close box test relies on.
        CDialog::OnCancel();
    }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM) override
    {
        heard.push_back("command " + std::to_string(LOWORD(wParam)));
        // Recorded before the window goes, and after DestroyWindow only the parameter is used, not
        // a member.
        if (LOWORD(wParam) == kGo && destroyOnGo) DestroyWindow();
        // IDCANCEL is left unhandled, so it goes on to OnCancel: closing the dialog records
        // "command 2" and then "cancel".
        return LOWORD(wParam) == kGo || LOWORD(wParam) == kEscapeCommand;
    }
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT*) override
    {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        heard.push_back("notify " + std::to_string(wParam) + (header->code == NM_CLICK ? " click" : " other"));
        return TRUE;
    }
};

// Every waiting message through the dialog and its accelerators, as the
// data source does for its application.
void PumpThrough(CDialog& dialog, HACCEL accelerators)
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Being taken by the dialog doesn't keep a message from the accelerators, so an Escape key
        // still becomes its command. Only a message that neither takes is dispatched.
        bool taken = IsDialogMessageA(dialog.m_hWnd, &msg);
        if (accelerators && TranslateAcceleratorA(dialog.m_hWnd, accelerators, &msg)) taken = true;
        if (!taken) DispatchMessageA(&msg);
    }
}

class Dialogs : public testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first widget is made.
        mfc::EnsureQt();
        AddTemplate();
    }
};

}  // namespace

TEST_F(Dialogs, ATemplateMakesTheWindowsAndWidgetsOfItsControls)
{
    TestDialog dialog;
    // No template has this id, so Create must fail without calling OnInitDialog; the list below
    // holds a single "init".
    EXPECT_FALSE(dialog.Create(999u));
    ASSERT_TRUE(dialog.Create(kDialog));
    EXPECT_EQ(dialog.heard, (std::vector<std::string>{"init"}));
    EXPECT_EQ(FindWindowA(nullptr, "Test Dialog"), dialog.m_hWnd);
    EXPECT_FALSE(dialog.IsWindowVisible());

    CWnd* go = dialog.GetDlgItem(kGo);
    ASSERT_NE(go, nullptr);
    EXPECT_TRUE(IsChild(dialog.m_hWnd, go->m_hWnd));
    EXPECT_EQ(go->GetDlgCtrlID(), kGo);
    EXPECT_EQ(qobject_cast<QPushButton*>(go->GetWidget())->text(), "&Go");
    // The disabled style has to show in both the window and the widget, so each is asked.
    EXPECT_FALSE(dialog.GetDlgItem(kOff)->IsWindowEnabled());
    EXPECT_FALSE(dialog.GetDlgItem(kOff)->GetWidget()->isEnabled());
    // isVisibleTo leaves the dialog's own state out of it; the dialog is still hidden, so
    // isVisible would be false for every control.
    EXPECT_FALSE(dialog.GetDlgItem(kHidden)->GetWidget()->isVisibleTo(dialog.GetWidget()));
    // Taken over by the dialog's own object.
    EXPECT_EQ(dialog.GetDlgItem(kList), &dialog.list);

    // The text goes to the window and is copied to the label on WM_SETTEXT, so both are checked.
    dialog.SetDlgItemText(kName, "1.bmp");
    EXPECT_EQ(dialog.GetDlgItemText(kName), "1.bmp");
    EXPECT_EQ(qobject_cast<QLabel*>(dialog.GetDlgItem(kName)->GetWidget())->text(), "1.bmp");
    dialog.GetDlgItem(kOff)->EnableWindow(TRUE);
    EXPECT_TRUE(dialog.GetDlgItem(kOff)->GetWidget()->isEnabled());

    dialog.ShowWindow(SW_SHOWNORMAL);
    EXPECT_TRUE(dialog.GetWidget()->isVisible());
    EXPECT_TRUE(dialog.DestroyWindow());
    EXPECT_EQ(dialog.m_hWnd, nullptr);
    // The child window goes with its parent, and its own WM_NCDESTROY detaches the list object.
    EXPECT_EQ(dialog.list.m_hWnd, nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Test Dialog"), nullptr);
}

// What the user does arrives as the dialog's messages: clicks as
// WM_COMMAND and WM_NOTIFY at once, the close box as a cancel, and Escape
// only through the message loop, where the accelerator table turns it into
// its command.
TEST_F(Dialogs, UserActionsBecomeTheDialogsMessages)
{
    TestDialog dialog;
    ASSERT_TRUE(dialog.Create(kDialog));
    dialog.ShowWindow(SW_SHOWNORMAL);
    // Drops the "init" that Create recorded.
    dialog.heard.clear();

    qobject_cast<QPushButton*>(dialog.GetDlgItem(kGo)->GetWidget())->click();
    dialog.list.InsertItem(0, "b", -1);
    auto* list = qobject_cast<QListWidget*>(dialog.list.GetWidget());
    // Emitting the signal stands in for a mouse click on the item. The insertion before it must
    // record nothing.
    emit list->itemClicked(list->item(0));
    EXPECT_EQ(dialog.heard, (std::vector<std::string>{"command 10", "notify 12 click"}));

    dialog.heard.clear();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog.GetWidget(), &escape);
    EXPECT_TRUE(dialog.heard.empty()) << "a key waits in the message loop";
    EXPECT_TRUE(dialog.IsWindowVisible());
    // Only now does the queued key meet the accelerator table, which turns it into command 32771.
    PumpThrough(dialog, LoadAcceleratorsA(nullptr, MAKEINTRESOURCEA(kAccelerators)));
    EXPECT_EQ(dialog.heard, (std::vector<std::string>{"command 32771"}));

    dialog.heard.clear();
    dialog.GetWidget()->close();
    EXPECT_EQ(dialog.heard, (std::vector<std::string>{"command 2", "cancel"}));
    EXPECT_FALSE(dialog.IsWindowVisible());
    EXPECT_NE(dialog.m_hWnd, nullptr) << "a modeless dialog is only hidden";
}

TEST_F(Dialogs, MessagesForOtherWindowsAreNotTheDialogs)
{
    TestDialog dialog;
    ASSERT_TRUE(dialog.Create(kDialog));
    // Not a child of the dialog and with no CWnd attached, so its messages get the default
    // handling.
    HWND other = CreateWindowExA(0, AfxWndClass(), "other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    MSG msg{other, WM_NULL, 0, 0, 0, {}};
    EXPECT_FALSE(IsDialogMessageA(dialog.m_hWnd, &msg));
    // The same harmless message is now addressed to a child control, which makes it the dialog's.
    msg.hwnd = dialog.GetDlgItem(kGo)->m_hWnd;
    EXPECT_TRUE(IsDialogMessageA(dialog.m_hWnd, &msg));
    msg.message = WM_KEYDOWN;
    // The table holds only Escape, so another key must give 0.
    msg.wParam = 'A';
    EXPECT_EQ(TranslateAcceleratorA(dialog.m_hWnd, LoadAcceleratorsA(nullptr, MAKEINTRESOURCEA(kAccelerators)), &msg),
              0);
    EXPECT_EQ(LoadAcceleratorsA(nullptr, MAKEINTRESOURCEA(777)), nullptr);
    DestroyWindow(other);
}

// A dialog destroyed by a click on one of its own buttons goes once that
// click is over (the sanitizers watch the button's last steps).
TEST_F(Dialogs, ADialogCanBeDestroyedFromItsOwnButton)
{
    TestDialog dialog;
    ASSERT_TRUE(dialog.Create(kDialog));
    dialog.destroyOnGo = true;
    // click() runs the handler before it returns, so the window is destroyed while the button is
    // still in its own code.
    qobject_cast<QPushButton*>(dialog.GetDlgItem(kGo)->GetWidget())->click();
    EXPECT_EQ(dialog.m_hWnd, nullptr);
    // No event loop runs here, so deferred deletions are carried out by hand, within the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(Dialogs, ASortedListPlacesItemsByTextAndReportsTheSelection)
{
    TestDialog dialog;
    ASSERT_TRUE(dialog.Create(kDialog));
    CImageList images;
    ASSERT_TRUE(images.Create(8, 6, ILC_COLOR24, 10, 10));
    dialog.list.SetImageList(&images, LVSIL_NORMAL);
    // Each item is asked for at the end, but the sort style decides. The order is by characters,
    // not numbers: '.' comes before '0', so "1.bmp" precedes "10.bmp", and both precede "2.bmp".
    for (const char* name : {"2.bmp", "10.bmp", "1.bmp"}) dialog.list.InsertItem(dialog.list.GetItemCount(), name, -1);
    ASSERT_EQ(dialog.list.GetItemCount(), 3);
    EXPECT_EQ(dialog.list.GetItemText(0, 0), "1.bmp");
    EXPECT_EQ(dialog.list.GetItemText(1, 0), "10.bmp");
    EXPECT_EQ(dialog.list.GetItemText(2, 0), "2.bmp");

    EXPECT_EQ(dialog.list.GetNextItem(-1, LVNI_SELECTED), -1);
    // Selected in the order 2, 0 to show that GetNextItem goes by index: from -1 it finds 0, from
    // 0 it finds 2, and from 2 nothing is left.
    dialog.list.SetItemState(2, LVIS_SELECTED, LVIS_SELECTED);
    dialog.list.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_EQ(dialog.list.GetSelectedCount(), 2u);
    EXPECT_EQ(dialog.list.GetNextItem(-1, LVNI_SELECTED), 0);
    EXPECT_EQ(dialog.list.GetNextItem(0, LVNI_SELECTED), 2);
    EXPECT_EQ(dialog.list.GetNextItem(2, LVNI_SELECTED), -1);
    EXPECT_TRUE(dialog.list.DeleteAllItems());
    EXPECT_EQ(dialog.list.GetItemCount(), 0);
}

TEST_F(Dialogs, StringsComeFromTheTableCutToTheBuffer)
{
    AfxAddString(8, "Download in progress");
    EXPECT_EQ(AfxLoadString(8), "Download in progress");
    EXPECT_EQ(AfxLoadString(9), "");
    // Room for 8 characters and the terminator, so "Download in progress" is cut to "Download";
    // the returned count leaves the terminator out.
    char small[9];
    EXPECT_EQ(LoadStringA(nullptr, 8, small, sizeof small), 8);
    EXPECT_STREQ(small, "Download");
}
