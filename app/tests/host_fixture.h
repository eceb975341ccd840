// The program's own capture-control host with the real capture control,
// registered by the installer in the test's machine root with the
// simulated devices; the warnings it gives are recorded in order.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "bde/aliases.h"
#include "win32/registry.h"

namespace camward_test {

class RecordingHost : public TFormQNControls {
public:
    explicit RecordingHost(TComponent* owner) : TFormQNControls(owner) {}
    std::vector<std::string> warnings;

protected:
    void Warn(const std::string& text) override
    {
        warnings.push_back(text);
        TFormQNControls::Warn(text);
    }
};

class HostTest : public AppTest {
protected:
    // The forms as WinMain makes them, with the program's host; the main
    // window is not shown, so nothing but the test calls the host.
    RecordingHost* MakeHost()
    {
        SetFixedFormats();
        ReadConfig();
        FormCover = vcl::MakeForm<TFormCover>(nullptr);
        CreateForms<RecordingHost>();
        return static_cast<RecordingHost*>(FormQNControls);
    }

    // The storage folder C:\Record, made empty.
    std::string MakeStorage()
    {
        std::error_code ec;
        fs::remove_all(StorageFolder(), ec);
        fs::create_directories(win32::MachineRoot() / "drive_c" / "Record");
        FormProperties->ComboBoxRecDir->SetText("C:\\Record");
        return "C:\\Record";
    }
    static fs::path StorageFolder() { return win32::MachineRoot() / "drive_c" / "Record"; }

    // The RecordLog rows as the sqlite3 shell reads them: "FileName|FilePath|State|Type" a line.
    std::string LogRows()
    {
        fs::path script = exeDir_ / "query.sql";
        std::ofstream(script) << "Select FileName, FilePath, State, Type From RecordLog;\n";
        std::string out;
        EXPECT_EQ(RunProgram("sqlite3 -batch '" + bde::AliasPath("Surveillance")->string() + "' < '" + script.string() +
                                 "'",
                             &out),
                  0)
            << out;
        return out;
    }

    static std::vector<std::string> FilesIn(const fs::path& folder)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A registered capture device of a category (video or audio input)
    // under another name, made by the class of an existing one.
    static void AddDeviceAlias(const char* category, const std::string& friendlyName)
    {
        const std::string base = std::string("CLSID\\") + category + "\\Instance";
        HKEY instances;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &instances), ERROR_SUCCESS);
        char sub[256];
        DWORD subSize = sizeof sub;
        ASSERT_EQ(RegEnumKeyExA(instances, 0, sub, &subSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        RegCloseKey(instances);
        const std::string from = base + "\\" + sub;
        char clsid[128] = {};
        DWORD size = sizeof clsid, type = 0;
        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, from.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegQueryValueExA(key, "CLSID", nullptr, &type, reinterpret_cast<BYTE*>(clsid), &size), ERROR_SUCCESS);
        RegCloseKey(key);
        const std::string to = base + "\\alias " + friendlyName;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, to.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(friendlyName.c_str()),
                       static_cast<DWORD>(friendlyName.size() + 1));
        RegSetValueExA(key, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid),
                       static_cast<DWORD>(std::strlen(clsid) + 1));
        RegCloseKey(key);
    }
    static void RemoveDevices(const char* category)
    {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + category + "\\Instance").c_str());
    }

    static constexpr const char* kVideoInput = "{860BB310-5D01-11D0-BD3B-00A0C911CE86}";
    static constexpr const char* kAudioInput = "{33D9A762-90C8-11D0-BD43-00A0C911CE86}";

    void TearDown() override
    {
        AppTest::TearDown();
        // Devices a test removed or renamed come back for the next test.
        if (devicesChanged_) {
            RemoveDevices(kVideoInput);
            RemoveDevices(kAudioInput);
            std::string out;
            EXPECT_EQ(RunProgram("'" + BuildDir() + "/bin/camward-install' --directshow-devices --build '" +
                                     BuildDir() + "'",
                                 &out), 0)
                << out;
        }
    }
    bool devicesChanged_ = false;
};

}  // namespace camward_test
