// The options dialog in a test: CamWard's forms started as the program
// starts them, over a capture host that also answers for the picture
// controls, with a recording power control and answered file dialogs.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FormProperties.h"
#include "app_fixture.h"
#include "vcl/registry.h"
#include "win32/power.h"
#include "win32/sync.h"

namespace camward_test {

constexpr const char* kSettingsKey = "\\SOFTWARE\\Quentar Corporation\\Cam_Ward\\1.0";

// The capture host with picture controls: each property has a range and a
// value, and a read or a write of one can be made to fail.
class PictureHost : public FakeHost {
public:
    explicit PictureHost(TComponent* owner) : FakeHost(owner) {}

    struct Property {
        LONG min, max, step, value;
    };
    std::map<int, Property> properties = {
        {0, {0, 255, 1, 100}}, {1, {0, 200, 1, 90}}, {2, {-180, 180, 1, 10}}, {3, {0, 300, 1, 150}}};
    std::set<int> failingGets;
    std::set<int> failingSets;
    std::vector<int> gets;
    std::vector<std::pair<int, LONG>> sets;

    bool GetVideoQuality(int property, LONG& minimum, LONG& maximum, LONG& step, LONG& value) override
    {
        gets.push_back(property);
        if (failingGets.count(property) != 0) return false;
        const Property& p = properties.at(property);
        minimum = p.min;
        maximum = p.max;
        step = p.step;
        value = p.value;
        return true;
    }
    bool SetVideoQuality(int property, LONG value) override
    {
        sets.emplace_back(property, value);
        if (failingSets.count(property) != 0) return false;
        properties.at(property).value = value;
        return true;
    }
};

// Stands for the machine's power: records what it is asked and never does
// anything.
class RecordingPower : public win32::PowerControl {
public:
    bool permitted = true;
    int privilegeAsked = 0;
    std::vector<std::pair<win32::PowerAction, bool>> shutdowns;

    bool MayShutDown() override
    {
        ++privilegeAsked;
        return permitted;
    }
    bool ShutDown(win32::PowerAction action, bool force) override
    {
        shutdowns.emplace_back(action, force);
        return true;
    }
};

class OptionsTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        previousPower_ = win32::SetPowerControl(&power);
        vcl::SetFileDialogAnswerer([this](const vcl::TFileDialogRequest& r, std::string& name) {
            dialogs.push_back(r);
            if (dialogAnswers.empty()) return false;
            name = dialogAnswers.front();
            dialogAnswers.erase(dialogAnswers.begin());
            return true;
        });
    }
    void TearDown() override
    {
        AppTest::TearDown();
        vcl::SetFileDialogAnswerer({});
        // The privilege stays with the process: the next test starts without.
        HANDLE token;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
            AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr);
            CloseHandle(token);
        }
        win32::SetPowerControl(previousPower_);
    }

    // The forms made and the main window shown, as at the program's start.
    PictureHost* StartWithPictures()
    {
        SetFixedFormats();
        ReadConfig();
        FormCover = vcl::MakeForm<TFormCover>(nullptr);
        CreateForms<PictureHost>();
        FormMain->Show();
        return static_cast<PictureHost*>(FormQNControls);
    }

    static std::string Setting(const char* name)
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        if (!reg.OpenKeyReadOnly(kSettingsKey) || !reg.ValueExists(name)) return "<none>";
        return name == std::string("ColorMode") ? reg.ReadString(name) : std::to_string(reg.ReadInteger(name));
    }
    static void WriteSetting(const char* name, int value)
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteInteger(name, value);
    }
    static void WriteSetting(const char* name, const std::string& value)
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kSettingsKey, true));
        reg.WriteString(name, value);
    }

    // The texts of the plain messages shown so far.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const TMessageBoxRequest& b : boxes) texts.push_back(b.Text);
        return texts;
    }

    static int Recorded(const std::string& call)
    {
        int n = 0;
        for (const win32::RecordedCall& c : win32::RecordedCalls()) n += c.call == call;
        return n;
    }

    RecordingPower power;
    std::vector<vcl::TFileDialogRequest> dialogs;
    std::vector<std::string> dialogAnswers;  // what the user picks, in turn; none left: Cancel

private:
    win32::PowerControl* previousPower_ = nullptr;
};

}  // namespace camward_test
