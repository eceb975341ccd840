// CamWardMate's main window in a test: a machine root set up by the real
// installer, the program's folder in a temporary place, the injectable
// clock at 2024-05-01 13:05:09 (a Wednesday), message boxes answered and
// recorded, and a window of this process that stands in for CamWard's main
// window where a test plays CamWard itself.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <gtest/gtest.h>

#include "CompanionMessages.h"
#include "WinMain.h"
#include "bde/aliases.h"
#include "bde/dbtables.h"
#include "camward/command.h"
#include "vcl/registry.h"
#include "win32/clock.h"
#include "win32/display.h"
#include "win32/paths.h"
#include "win32/system.h"
#include "win32/window.h"

namespace mate_test {

namespace fs = std::filesystem;

inline std::string BuildDir() { return std::getenv("CAMWARD_BUILD_DIR"); }

inline int RunProgram(const std::string& command, std::string* output = nullptr)
{
    return camward_testing::RunCommand(command + " 2>&1", output);
}

// A row as a program left it in the Schedule table.
struct Stored {
    int no;
    int days;
    const char* date;
    const char* begin;
    const char* length;
    int camera;
    const char* head;
    int state;
};

// What reaches the window that plays CamWard's main window.
struct Received {
    UINT message;
    WPARAM wParam;
};

inline std::vector<Received>& CamWardInbox()
{
    static std::vector<Received> inbox;
    return inbox;
}

inline LRESULT CALLBACK CamWardStandInProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_USER) CamWardInbox().push_back({message, wParam});
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

class MateTest : public testing::Test {
protected:
    void SetUp() override
    {
        static bool installed = false;
        if (!installed) {
            std::string out;
            ASSERT_EQ(RunProgram("'" + BuildDir() + "/bin/camward-install' --directshow-devices --build '" +
                                     BuildDir() + "'",
                                 &out), 0)
                << out;
            installed = true;
        }
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quentar Corporation");
        ExecSql("Delete From Schedule");
        win32::ClearRecordedCalls();
        win32::SetTaskbarRect(RECT{0, 738, 1024, 768});
        clock_.SetLocalTime(SYSTEMTIME{2024, 5, 3, 1, 13, 5, 9, 0});
        InitGlobals();
        exeDir_ = win32::MachineRoot() / "Mate";
        fs::create_directories(exeDir_);
        ExeDir = exeDir_.string() + "/";
        std::error_code ec;
        fs::remove(win32::MachineRoot() / "fake-camward.log", ec);
        fs::remove(win32::MachineRoot() / "fake-camward.modes", ec);
        Application->Initialize();
        vcl::SetMessageBoxAnswerer([this](const TMessageBoxRequest& r) {
            boxes.push_back(r);
            return IDYES;
        });
        CamWardInbox().clear();
    }

    void TearDown() override
    {
        if (camward_ != nullptr) DestroyWindow(camward_);
        DestroyForms();
        FreeGlobals();
        vcl::SetMessageBoxAnswerer({});
        vcl::FailTrayCalls(0);
        for (int pid : FakePids()) kill(pid, SIGKILL);
        win32::SetShellMode(win32::ShellMode::Record);
        std::error_code ec;
        fs::remove_all(exeDir_, ec);
    }

    static void ExecSql(const std::string& sql)
    {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        q.SQL()->Add(sql);
        q.ExecSQL();
    }

    static void Store(const std::vector<Stored>& rows)
    {
        TQuery q(nullptr);
        q.DatabaseName = "Surveillance";
        for (const Stored& r : rows) {
            q.Close();
            q.SQL()->Clear();
            q.SQL()->Add("Insert Into Schedule Values (:n, :d, :date, :begin, :length, 89, :camera, :head, :state)");
            q.ParamByName("n")->SetAsInteger(r.no);
            q.ParamByName("d")->SetAsInteger(r.days);
            q.ParamByName("date")->SetAsString(r.date);
            q.ParamByName("begin")->SetAsString(r.begin);
            q.ParamByName("length")->SetAsString(r.length);
            q.ParamByName("camera")->SetAsInteger(r.camera);
            q.ParamByName("head")->SetAsString(r.head);
            q.ParamByName("state")->SetAsInteger(r.state);
            q.ExecSQL();
        }
    }

    // A value of the settings key, as CamWard's options dialog writes it.
    static void RegistryWrite(const char* name, int value)
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0", true));
        reg.WriteInteger(name, value);
        reg.CloseKey();
    }

    void WriteConfig(const std::string& text) { std::ofstream(exeDir_ / "config.ini") << text; }

    // The main window as WinMain makes it (its OnCreate has run).
    TFormMain* MakeForm()
    {
        SetFixedFormats();
        ReadConfig();
        Application->CreateForm(FormMain);
        return FormMain;
    }

    // As Run shows the main window: OnShow, then the messages it waits for.
    TFormMain* Start()
    {
        MakeForm();
        FormMain->Show();
        Pump();
        return FormMain;
    }

    // Handles what has arrived for this process's windows.
    static void Pump()
    {
        for (int i = 0; i < 3; ++i) Application->ProcessMessages();
    }

    // Handles events until `done` holds, for what another process does (at
    // most 20 s of real time).
    static bool WaitFor(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
            Application->ProcessMessages();
            poll(nullptr, 0, 5);  // the other process's turn
        }
        return done();
    }

    // A window of this process in CamWard's place; what reaches it is in
    // CamWardInbox().
    HWND CamWardStandIn()
    {
        static bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = CamWardStandInProc;
            wc.lpszClassName = "CamWardStandIn";
            return RegisterClassA(&wc) != 0;
        }();
        EXPECT_TRUE(registered);
        if (camward_ == nullptr)
            camward_ = CreateWindowExA(0, "CamWardStandIn", "CamWard", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                       nullptr, nullptr);
        return camward_;
    }
    static std::vector<UINT> InboxMessages()
    {
        std::vector<UINT> out;
        for (const Received& r : CamWardInbox()) out.push_back(r.message);
        return out;
    }

    // The fake CamWard beside the program, started through the shell.
    void InstallFakeCamWard()
    {
        fs::create_symlink(BuildDir() + "/bin/mate_fake_camward", exeDir_ / "CamWard");
        win32::SetShellMode(win32::ShellMode::Run);
    }
    static void FakeModes(const std::string& lines)
    {
        std::ofstream(win32::MachineRoot() / "fake-camward.modes") << lines;
    }
    // The fake's log: "<pid> <event> [value]" lines.
    static std::vector<std::string> FakeLog()
    {
        std::vector<std::string> lines;
        std::ifstream in(win32::MachineRoot() / "fake-camward.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The events of the log without their process ids.
    static std::vector<std::string> FakeEvents()
    {
        std::vector<std::string> events;
        for (const std::string& line : FakeLog()) events.push_back(line.substr(line.find(' ') + 1));
        return events;
    }
    static int CountEvent(const std::string& prefix)
    {
        int n = 0;
        for (const std::string& e : FakeEvents()) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    // Fakes that have not said they ended, and still are fakes (a pid is
    // never taken for another process's).
    static std::vector<int> FakePids()
    {
        std::vector<int> pids;
        for (const std::string& line : FakeLog()) {
            const int pid = std::atoi(line.c_str());
            const std::string event = line.substr(line.find(' ') + 1);
            if (event == "ended" || event == "crash" || event == "second" || event == "started exit") {
                pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
                continue;
            }
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
        }
        std::vector<int> alive;
        for (int pid : pids) {
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (text.find("CamWard") != std::string::npos) alive.push_back(pid);
        }
        return alive;
    }

    // The number of shell starts asked for.
    static int ShellStarts()
    {
        int n = 0;
        for (const win32::RecordedCall& c : win32::RecordedCalls()) n += c.call == "ShellExecute";
        return n;
    }

    win32::ManualClock clock_;
    win32::ScopedClock scopedClock_{clock_};
    fs::path exeDir_;
    HWND camward_ = nullptr;
    std::vector<TMessageBoxRequest> boxes;
};

}  // namespace mate_test
