// CamWard's forms in a test: a temporary machine root set up by the real
// installer, a temporary ExeDir, the injectable clock at 2024-05-01
// 13:05:09, the simulated bridge at power-on, message boxes answered and
// recorded, and a capture host that records what the main window asks of
// it.
#pragma once


#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FormCover.h"
#include "WinMain.h"
#include "bde/dbtables.h"
#include "camward/command.h"
#include "devices/bridge_lines.h"
#include "win32/clock.h"
#include "win32/paths.h"
#include "win32/system.h"

namespace camward_test {

namespace fs = std::filesystem;

inline std::string BuildDir() { return std::getenv("CAMWARD_BUILD_DIR"); }

// Runs a program of the build; its exit status and output.
inline int RunProgram(const std::string& command, std::string* output = nullptr)
{
    return camward_testing::RunCommand(command + " 2>&1", output);
}

// The host the main window calls, recording each call; the preview starts
// at once and the stamps get ids 0, 1, 2 ...; a thumbnail grab writes a
// small bitmap where the real one would.
class FakeHost : public TFormQNControls {
public:
    explicit FakeHost(TComponent* owner) : TFormQNControls(owner) {}

    struct Call {
        std::string what;
        std::string text;
        int a = 0, b = 0;
        bool flag = false;
    };
    std::vector<Call> calls;
    // A check the start-up order test runs at each call.
    std::function<void(const std::string&)> onCall;
    bool previewStarts = true;

    void Log(const std::string& what, const std::string& text = "", int a = 0, int b = 0, bool flag = false)
    {
        calls.push_back({what, text, a, b, flag});
        if (onCall) onCall(what);
    }
    int Count(const std::string& what) const
    {
        int n = 0;
        for (const Call& c : calls) n += c.what == what;
        return n;
    }

    void StartPreview(HWND window) override
    {
        Log("StartPreview", "", static_cast<int>(HandleToId(window)));
        VideoWindow = window;
        if (!CaptureEnabled || previewStarts) Started = true;
    }
    bool SetAudioEnabled(bool muted) override
    {
        Log("SetAudioEnabled", "", 0, 0, muted);
        return true;
    }
    void SetVolume(double level) override { Log("SetVolume", std::to_string(level)); }
    void GrabThumbnail(int index) override
    {
        Log("GrabThumbnail", "", index);
        TBitmap bitmap;
        QImage image(8, 6, QImage::Format_RGB888);
        image.fill(QColor(10 * index, 100, 200));
        bitmap.SetImage(image);
        bitmap.SaveToFile(ExeDir + CameraNames[static_cast<size_t>(index)] + ".bmp");
    }
    void SetDisplaySize(int w, int h) override { Log("SetDisplaySize", "", w, h); }
    int AddTextOverlay(const std::string& text, int x, int y, bool hidden) override
    {
        Log("AddTextOverlay", text, x, y, hidden);
        return nextId++;
    }
    int SetOverlayText(int id, const std::string& text) override
    {
        Log("SetOverlayText", text, id);
        return 0;
    }
    int ShowOverlay(int id) override
    {
        Log("ShowOverlay", "", id);
        return 0;
    }
    int HideOverlay(int id) override
    {
        Log("HideOverlay", "", id);
        return 0;
    }
    void ApplyOverlayVisibility(bool n, bool t, bool d) override
    {
        Log("ApplyOverlayVisibility", std::string(n ? "n" : "") + (t ? "t" : "") + (d ? "d" : ""));
    }

private:
    int nextId = 0;
};

class AppTest : public testing::Test {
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
        // Each test starts from a machine as the installer left it, also when
        // the tests share one process.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quentar Corporation");
        for (const char* table : {"Schedule", "RecordLog"}) {
            TQuery q(nullptr);
            q.DatabaseName = "Surveillance";
            q.SQL()->Add(std::string("Delete From ") + table);
            q.ExecSQL();
        }
        devices::ResetBridge();
        win32::ClearRecordedCalls();
        clock_.SetLocalTime(SYSTEMTIME{2024, 5, 3, 1, 13, 5, 9, 0});
        InitGlobals();
        exeDir_ = win32::MachineRoot() / "CamWard";
        fs::create_directories(exeDir_);
        ExeDir = exeDir_.string() + "/";
        Application->Initialize();
        vcl::SetMessageBoxAnswerer([this](const TMessageBoxRequest& r) {
            boxes.push_back(r);
            return IDOK;
        });
    }

    void TearDown() override
    {
        DestroyForms();
        FreeGlobals();
        vcl::SetMessageBoxAnswerer({});
        devices::ResetBridge();
        std::error_code ec;
        fs::remove_all(exeDir_, ec);
    }

    void WriteConfig(const std::string& text) { std::ofstream(exeDir_ / "config.ini") << text; }

    // The forms as WinMain makes them, with the recording host.
    FakeHost* MakeForms()
    {
        SetFixedFormats();
        ReadConfig();
        FormCover = vcl::MakeForm<TFormCover>(nullptr);
        CreateForms<FakeHost>();
        return static_cast<FakeHost*>(FormQNControls);
    }

    // The forms and the application go, as at the end of the program; the
    // next ones start afresh.
    void Restart()
    {
        DestroyForms();
        Application->Initialize();
    }

    // Shows the main window: its start-up step runs.
    FakeHost* Start()
    {
        FakeHost* host = MakeForms();
        FormMain->Show();
        return host;
    }

    // One tick of the one-second engine and of the placement timer, as the
    // clock brings them.
    void Advance(int ms) { clock_.Advance(ms); }

    // The sounds asked for: name and flags.
    static std::vector<std::string> Sounds()
    {
        std::vector<std::string> sounds;
        for (const win32::RecordedCall& c : win32::RecordedCalls())
            if (c.call == "PlaySound") sounds.push_back(c.args.at(0) + " " + c.args.at(1));
        return sounds;
    }

    win32::ManualClock clock_;
    win32::ScopedClock scopedClock_{clock_};
    fs::path exeDir_;
    std::vector<TMessageBoxRequest> boxes;
};

}  // namespace camward_test
