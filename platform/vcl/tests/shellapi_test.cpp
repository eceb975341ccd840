// The tray (Shell_NotifyIconA), the minimise command a form's window gets,
// and "X.exe" naming the program X.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vcl/shellapi.h"
#include "vcl/vcl.h"
#include "vcl_fixture.h"
#include "win32/display.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

constexpr UINT kTrayCallback = WM_USER + 100;

struct TrayForm : TForm {
    explicit TrayForm(TComponent* owner) : TForm(owner)
    {
        WindowProc = [this](TMessage& m) {
            if (m.Msg == kTrayCallback) calls.push_back(m);
            if (m.Msg == WM_SYSCOMMAND && hideOnMinimize && (m.WParam & 0xFFF0) == SC_MINIMIZE) {
                Hide();
                return;
            }
            WndProc(m);
        };
    }
    std::vector<TMessage> calls;
    bool hideOnMinimize = false;
};

class Tray : public VclTest {
protected:
    void TearDown() override
    {
        for (const vcl::TrayIconInfo& icon : vcl::TrayIcons()) {
            NOTIFYICONDATAA data = Data(icon.Owner, "");
            data.uID = icon.Id;
            Shell_NotifyIconA(NIM_DELETE, &data);
        }
        vcl::FailTrayCalls(0);
        win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
        VclTest::TearDown();
    }

    static NOTIFYICONDATAA Data(HWND owner, const std::string& tip)
    {
        NOTIFYICONDATAA data{};
        data.cbSize = sizeof data;
        data.hWnd = owner;
        data.uID = 1;
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = kTrayCallback;
        std::strncpy(data.szTip, tip.c_str(), sizeof data.szTip - 1);
        return data;
    }
};

// An icon is added once per owner and id, carries its tip and callback,
// tells its owner of clicks by posting the callback message, and goes with
// NIM_DELETE.
TEST_F(Tray, AddClickAndDelete)
{
    auto* form = vcl::MakeForm<TrayForm>(nullptr);
    TPicture picture;
    HICON icon = vcl::IconFromPicture(picture);
    NOTIFYICONDATAA data = Data(form->Handle(), "CamWardMate");
    data.hIcon = icon;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data)) << "the same owner and id twice";
    std::vector<vcl::TrayIconInfo> icons = vcl::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].Owner, form->Handle());
    EXPECT_EQ(icons[0].Tip, "CamWardMate");
    EXPECT_EQ(icons[0].Icon, icon);

    ASSERT_TRUE(vcl::ClickTrayIcon(form->Handle(), 1, WM_RBUTTONDOWN));
    EXPECT_TRUE(form->calls.empty()) << "posted, not sent";
    Application->ProcessMessages();
    ASSERT_EQ(form->calls.size(), 1u);
    EXPECT_EQ(form->calls[0].WParam, 1u);
    EXPECT_EQ(form->calls[0].LParam, static_cast<LPARAM>(WM_RBUTTONDOWN));

    EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
    EXPECT_TRUE(vcl::TrayIcons().empty());
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data));
    EXPECT_FALSE(vcl::ClickTrayIcon(form->Handle(), 1, WM_LBUTTONDOWN));
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_FALSE(DestroyIcon(icon));
    delete form;
}

// Without a task bar (Windows still starting) an icon cannot be added; once
// it is there, it can. Injected failures fail any call. A task bar that
// goes takes the icons with it.
TEST_F(Tray, NoTaskBarAndInjectedFailures)
{
    auto* form = vcl::MakeForm<TrayForm>(nullptr);
    NOTIFYICONDATAA data = Data(form->Handle(), "tip");
    win32::SetTaskbarRect(std::nullopt);
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
    vcl::FailTrayCalls(2);
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
    EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    vcl::FailTrayCalls(1);
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data));
    EXPECT_EQ(vcl::TrayIcons().size(), 1u) << "a failed delete leaves the icon";

    // The task bar goes, and its icons with it: a modify that changes
    // nothing tells the owner. Back again, the icon must be added anew.
    NOTIFYICONDATAA probe = data;
    probe.uFlags = 0;
    EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &probe));
    win32::SetTaskbarRect(std::nullopt);
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &probe));
    EXPECT_TRUE(vcl::TrayIcons().empty());
    win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &probe));
    EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &probe));
    delete form;
}

// Tips are cut to what the record holds; records of unknown sizes and
// owners that are no windows are refused.
TEST_F(Tray, TipLimitsAndBadRecords)
{
    auto* form = vcl::MakeForm<TrayForm>(nullptr);
    NOTIFYICONDATAA data = Data(form->Handle(), std::string(200, 'x'));
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    EXPECT_EQ(vcl::TrayIcons().at(0).Tip, std::string(127, 'x'));
    // The first form of the record had a 64-byte tip.
    data.cbSize = NOTIFYICONDATAA_V1_SIZE;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &data));
    EXPECT_EQ(vcl::TrayIcons().at(0).Tip, std::string(63, 'x'));
    data.cbSize = 100;
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &data));
    NOTIFYICONDATAA orphan = Data(HandleFromId<HWND>(0x12345), "tip");
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &orphan));
    delete form;
}

// The minimise box reaches the form's window as WM_SYSCOMMAND SC_MINIMIZE:
// by default the form minimises; a form that hides instead stays hidden,
// and shows normally when shown again.
TEST_F(Tray, MinimiseGoesThroughTheWindowProcedure)
{
    auto* plain = vcl::MakeForm<TrayForm>(nullptr);
    plain->Show();
    plain->Widget()->showMinimized();  // the user's minimise box
    Application->ProcessMessages();
    EXPECT_TRUE(plain->Widget()->isMinimized());
    EXPECT_TRUE(plain->Visible());

    auto* hiding = vcl::MakeForm<TrayForm>(nullptr);
    hiding->hideOnMinimize = true;
    hiding->Show();
    hiding->Widget()->showMinimized();
    Application->ProcessMessages();
    EXPECT_FALSE(hiding->Visible());
    EXPECT_FALSE(hiding->Widget()->isVisible());
    hiding->Show();
    EXPECT_FALSE(hiding->Widget()->isMinimized());

    // From code, the command minimises a form that leaves it to the default.
    auto* third = vcl::MakeForm<TrayForm>(nullptr);
    third->Show();
    third->Perform(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(third->Widget()->isMinimized());
    delete plain;
    delete hiding;
    delete third;
}

// FileExists("X.exe") finds the program X beside it, as the shell does, but
// not a plain file X.
TEST(FileExists, ExeNamesFindThePrograms)
{
    const fs::path folder = win32::MachineRoot() / "programs";
    fs::create_directories(folder);
    std::ofstream(folder / "CamWard") << "#!/bin/sh\n";
    chmod((folder / "CamWard").c_str(), 0755);
    std::ofstream(folder / "Notes") << "text";
    const std::string base = folder.string() + "/";
    EXPECT_TRUE(FileExists(base + "CamWard.exe"));
    EXPECT_TRUE(FileExists(base + "camward.EXE"));
    EXPECT_TRUE(FileExists(base + "CamWard"));
    EXPECT_FALSE(FileExists(base + "Notes.exe"));
    EXPECT_FALSE(FileExists(base + "CamWardMate.exe"));
    EXPECT_FALSE(FileExists(".exe"));
}

}  // namespace
