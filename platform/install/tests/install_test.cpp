// The installer and the self-check, run as the README's run command runs
// them: as programs, on the test's own machine root.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "camward/command.h"
#include "win32/ini.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string output;
};

Outcome Program(const std::string& name, const std::string& args = "")
{
    std::string command = std::string(std::getenv("CAMWARD_BUILD_DIR")) + "/bin/" + name + " " + args + " 2>&1";
    Outcome run{-1, ""};
    run.status = camward_testing::RunCommand(command, &run.output);
    return run;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh root is set up, and setting it up again changes nothing; the
// store it makes is a sound SQLite database with the standard keys.
TEST(Install, SetsUpAFreshRootAndCanRunAgain)
{
    win32::CloseRegistryStore();
    fs::path root = win32::MachineRoot();
    Outcome first = Program("camward-install", "--build " + std::string(std::getenv("CAMWARD_BUILD_DIR")));
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(fs::is_directory(root / "drive_c/WINDOWS"));
    EXPECT_TRUE(fs::is_directory(root / "objects"));
    EXPECT_EQ(win32::IniFile::Load(win32::MachineSettingsPath()).Get("Drive C", "Type"), "fixed");
    // A value the user changed survives the next run.
    ASSERT_TRUE(win32::IniFile::Update(win32::MachineSettingsPath(),
                                       [](win32::IniFile& ini) { ini.Set("Display", "Width", "1280"); }));
    Outcome again = Program("camward-install");
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(win32::IniFile::Load(win32::MachineSettingsPath()).Get("Display", "Width"), "1280");

    FILE* pipe = popen(("sqlite3 '" + (root / "registry.db").string() +
                        "' \"PRAGMA integrity_check; SELECT name FROM keys WHERE name = 'Services'\"")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    char line[256];
    std::string out;
    while (fgets(line, sizeof line, pipe) != nullptr) out += line;
    pclose(pipe);
    EXPECT_EQ(out, "ok\nServices\n");
}

// The set-up registers the built servers and makes the database alias with
// the programs' tables, and keeps their rows when it runs again.
TEST(Install, RegistersServersAndMakesTheDatabase)
{
    win32::CloseRegistryStore();
    std::string build = std::getenv("CAMWARD_BUILD_DIR");
    Outcome run = Program("camward-install", "--build " + build);
    ASSERT_EQ(run.status, 0) << run.output;
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{8AF6A1B7-C143-4B4C-86A0-51DA3458B423}\\InprocServer32", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);

    fs::path db = win32::DriveFolder('c') / "Surveillance" / "Surveillance.db";
    ASSERT_TRUE(fs::exists(db)) << run.output;
    auto shell = [&](const std::string& sql) {
        std::string out;
        FILE* pipe = popen(("sqlite3 '" + db.string() + "' \"" + sql + "\"").c_str(), "r");
        char line[256];
        while (pipe && fgets(line, sizeof line, pipe) != nullptr) out += line;
        if (pipe) pclose(pipe);
        return out;
    };
    EXPECT_EQ(shell("select group_concat(name) from pragma_table_info('Schedule');"),
              "ScheduleNo,DaysofWeek,RecordDate,BeginTime,RecordTime,CprsSettings,CameraNo,HeadLabel,State\n");
    EXPECT_EQ(shell("select group_concat(name) from pragma_table_info('RecordLog');"),
              "FileName,Description,FilePath,FinishDateTime,BeginDateTime,State,Type,ResolutionIndex\n");
    shell("insert into Schedule (ScheduleNo) values (1);");
    ASSERT_EQ(Program("camward-install").status, 0);
    EXPECT_EQ(shell("select count(*) from Schedule;"), "1\n");
}

// A database file that is empty or damaged is kept aside by the set-up step
// and a fresh one made, never written over; the repair on its own saves
// the rows it can still read, also from a file cut short.
TEST(Install, RepairsADamagedDatabase)
{
    win32::CloseRegistryStore();
    ASSERT_EQ(Program("camward-install").status, 0);
    const fs::path db = win32::DriveFolder('c') / "Surveillance" / "Surveillance.db";
    auto shell = [&](const std::string& sql) {
        return camward_testing::CommandOutput("sqlite3 '" + db.string() + "' \"" + sql + "\"");
    };
    std::string garbage(3000, '\x5a');
    for (const std::string& content : {std::string(), garbage}) {
        SCOPED_TRACE(content.empty() ? "empty" : "garbage");
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
        {
            std::ofstream out(db, std::ios::binary | std::ios::trunc);
            out << content;
        }
        Outcome run = Program("camward-install");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("repaired"), std::string::npos) << run.output;
        const std::string kept = db.string() + (content.empty() ? ".damaged-1" : ".damaged-2");
        EXPECT_EQ(ReadFile(kept), content) << run.output;
        EXPECT_EQ(shell("PRAGMA integrity_check; select count(*) from Schedule; select count(*) from RecordLog;"),
                  "ok\n0\n0\n");
    }

    // Rows on many pages, the file cut short: what is left is saved.
    shell("with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
          "insert into RecordLog (FileName, State, Type) select 'f' || i || '.avi', 3, 3 from n;"
          "insert into Schedule (ScheduleNo, State) values (7, 0);");
    ASSERT_EQ(shell("select count(*) from RecordLog;"), "2000\n");
    fs::resize_file(db, fs::file_size(db) * 6 / 10);
    Outcome repair = Program("camward-install", "--repair-database");
    ASSERT_EQ(repair.status, 0) << repair.output;
    EXPECT_NE(repair.output.find(".damaged-3"), std::string::npos) << repair.output;
    const int saved = std::stoi(shell("select count(*) from RecordLog where FileName like 'f%.avi';"));
    EXPECT_GT(saved, 0) << repair.output;
    EXPECT_LT(saved, 2000) << repair.output;
    EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");
    EXPECT_NE(repair.output.find("saved " ), std::string::npos) << repair.output;
}

// The Lumacord bridge's keys: the Parameters its drivers read (a value
// changed since is kept when the installer runs again) and an empty Settings.
TEST(Install, WritesTheBridgeDriverKeys)
{
    win32::CloseRegistryStore();
    ASSERT_EQ(Program("camward-install").status, 0);
    const char* base = "SYSTEM\\CurrentControlSet\\Services\\Kaldora\\VID_1B4C&PID_2206\\";
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(base) + "Settings").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(base) + "Parameters").c_str(), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    BYTE version[2] = {};
    DWORD size = sizeof version;
    ASSERT_EQ(RegQueryValueExA(key, "AsicVersion", nullptr, nullptr, version, &size), ERROR_SUCCESS);
    EXPECT_EQ(version[0] | version[1] << 8, 0x2206);
    const BYTE rate = 25;
    RegSetValueExA(key, "MaxFrameRate0", 0, REG_BINARY, &rate, 1);
    RegCloseKey(key);
    win32::CloseRegistryStore();
    ASSERT_EQ(Program("camward-install").status, 0);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(base) + "Parameters").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    BYTE kept = 0;
    size = 1;
    ASSERT_EQ(RegQueryValueExA(key, "MaxFrameRate0", nullptr, nullptr, &kept, &size), ERROR_SUCCESS);
    EXPECT_EQ(kept, 25);
    RegCloseKey(key);
}

// The still-picture source is put in place as its set-up program puts it:
// the source manager, the camera library and the source, with its settings
// and registry identity, which a second run leaves as they were changed.
TEST(Install, PutsTheStillPictureSourceInPlace)
{
    win32::CloseRegistryStore();
    const fs::path build = std::getenv("CAMWARD_BUILD_DIR");
    Outcome run = Program("camward-install", "--build " + build.string());
    ASSERT_EQ(run.status, 0) << run.output;
    const fs::path windows = win32::DriveFolder('c') / "WINDOWS";
    const fs::path source = windows / "twain_32" / "StillSource";
    const std::pair<fs::path, const char*> placed[] = {
        {windows / "TWAIN_32.DLL", "TWAIN_32.so"},
        {windows / "system32" / "FlashCamLink.dll", "libFlashCamLink.so"},
        {source / "StillSource.ds", "StillSource.so"},
    };
    for (const auto& [file, built] : placed) EXPECT_TRUE(fs::equivalent(file, build / "lib" / built)) << file;
    const fs::path ini = source / "StillCam.ini";
    win32::IniFile settings = win32::IniFile::Load(ini);
    EXPECT_EQ(settings.Get("StillCam", "Device"), "1");
    EXPECT_EQ(settings.Get("StillCam", "Pending"), "0");
    EXPECT_EQ(settings.Get("StillCam", "CameraCashe"), "C:\\WINDOWS\\twain_32\\StillSource\\camCashe");

    const char* keyPath = "System\\CurrentControlSet\\Services\\Kaldora\\Twain\\StillSource";
    auto value = [keyPath](const char* name) {
        char text[64] = {};
        DWORD size = sizeof text;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string("(no key)");
        const LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? std::string(text) : std::string("(none)");
    };
    EXPECT_EQ(value("DrvName"), "LumacordCap");
    EXPECT_EQ(value("TwainStillCamDriverName"), "Lumacord Still Camera");
    EXPECT_EQ(value("TwainManufacturer"), "Lumacord");
    EXPECT_EQ(value("TwainProductFamily"), "Digital Camera");

    ASSERT_TRUE(win32::IniFile::Update(ini, [](win32::IniFile& file) { file.Set("StillCam", "Device", "0"); }));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegSetValueExA(key, "DrvName", 0, REG_SZ, reinterpret_cast<const BYTE*>("Other"), 6);
    RegCloseKey(key);
    win32::CloseRegistryStore();
    run = Program("camward-install", "--build " + build.string());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(win32::IniFile::Load(ini).Get("StillCam", "Device"), "0");
    EXPECT_EQ(value("DrvName"), "Other");
}

// The wireless camera driver's tables: the picture settings' defaults under
// Settings and each sensor's DefaultSet; a value changed since is kept.
TEST(Install, WritesTheWirelessDriverTables)
{
    win32::CloseRegistryStore();
    ASSERT_EQ(Program("camward-install").status, 0);
    const std::string base = "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000\\";
    const auto value = [&](const std::string& path, const char* name) {
        HKEY key;
        DWORD data = 0xFFFFFFFF, size = sizeof data, type = 0;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (base + path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return data;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
            type != REG_DWORD)
            data = 0xFFFFFFFF;
        RegCloseKey(key);
        return data;
    };
    // The image sensors' defaults; a TV decoder's are the controls that
    // give its power-on picture registers.
    struct Defaults {
        const char* path;
        DWORD brightness, contrast, hue, saturation;
    };
    for (const Defaults& d : {Defaults{"Settings", 20, 20, 18, 50}, Defaults{"DefaultSet", 20, 20, 18, 50},
                              Defaults{"ChipConfig\\SupportSensor\\OV9650\\DefaultSet", 20, 20, 18, 50},
                              Defaults{"ChipConfig\\SupportSensor\\TVP5150\\DefaultSet", 128, 128, 128, 128},
                              Defaults{"ChipConfig\\SupportSensor\\SA7113\\DefaultSet", 128, 199, 128, 192}}) {
        SCOPED_TRACE(d.path);
        EXPECT_EQ(value(d.path, "Testmode"), 0u);
        EXPECT_EQ(value(d.path, "Brightness"), d.brightness);
        EXPECT_EQ(value(d.path, "Contrast"), d.contrast);
        EXPECT_EQ(value(d.path, "Hue"), d.hue);
        EXPECT_EQ(value(d.path, "Saturation"), d.saturation);
    }
    EXPECT_EQ(value("Settings", "IS_MJPG"), 0u);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (base + "Settings").c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const DWORD changed = 77;
    RegSetValueExA(key, "Brightness", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&changed), sizeof changed);
    RegCloseKey(key);
    win32::CloseRegistryStore();
    ASSERT_EQ(Program("camward-install").status, 0);
    EXPECT_EQ(value("Settings", "Brightness"), 77u);
}

// The set-up step puts the drivers in place and registers their devices as
// a device's installer does: each listed once as a video capture device
// under its own name, made by the kernel-streaming proxy, its hardware key
// naming its service and driver key (the wireless one the key of its
// tables), and the DirectShow-level wireless camera gives way. Asked for
// the DirectShow-level devices, it lists those instead, on a fresh root or
// on one that listed the drivers.
TEST(Install, RegistersTheDriversAsCaptureDevices)
{
    win32::CloseRegistryStore();
    const fs::path build = std::getenv("CAMWARD_BUILD_DIR");
    const auto text = [](HKEY root, const std::string& path, const char* name) {
        char value[512] = {};
        DWORD size = sizeof value - 1;
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string("(no key)");
        const LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? std::string(value) : std::string("(none)");
    };
    const std::string instances = "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\";
    const std::string simulated = instances + "{7C1E5A30-4B2D-4E88-9F61-2A3B7D50C101}";
    const std::string simulatedFlash = instances + "{7C1E5A30-4B2D-4E88-9F61-2A3B7D50C105}";
    // LumacordAud, listed beside LumacordCap as an audio input device.
    const std::string audio =
        "CLSID\\{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\Instance\\usb#vid_1b4c&pid_2206&mi_01#0000";
    struct Device {
        const char* entry;
        const char* name;
        const char* hardware;
        const char* service;
        const char* driver;
    } const devices[] = {
        {"usb#vid_3274&pid_0740#0000", "usbqn740 Wireless Camera", "USB\\VID_3274&PID_0740\\0000", "usbqn740_w",
         "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000"},
        {"usb#vid_1b4c&pid_2206#0000", "Lumacord Video Capture", "USB\\VID_1B4C&PID_2206\\0000", "LumacordCap",
         "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\USB#VID_1B4C&PID_2206#0000"},
    };
    const auto install = [&](const std::string& option) {
        Outcome outcome = Program("camward-install", option + " --build " + build.string());
        win32::CloseRegistryStore();
        return outcome;
    };
    const auto expectDirectShowDevices = [&] {
        for (const Device& d : devices) {
            EXPECT_EQ(text(HKEY_CLASSES_ROOT, instances + d.entry, "FriendlyName"), "(no key)") << d.name;
            EXPECT_EQ(text(HKEY_LOCAL_MACHINE, std::string("SYSTEM\\CurrentControlSet\\Enum\\") + d.hardware, "Service"),
                      "(no key)")
                << d.name;
        }
        EXPECT_EQ(text(HKEY_CLASSES_ROOT, audio, "FriendlyName"), "(no key)");
        EXPECT_EQ(text(HKEY_CLASSES_ROOT, simulated, "FriendlyName"), "usbqn740 Wireless Camera");
        EXPECT_EQ(text(HKEY_CLASSES_ROOT, simulatedFlash, "FriendlyName"), "Lumacord Video Capture");
    };

    // Asked for the DirectShow-level devices, on a fresh root.
    Outcome outcome = install("--directshow-devices");
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    expectDirectShowDevices();

    // By default (twice: nothing doubles), and with --driver-devices, the
    // drivers.
    for (const char* option : {"", "", "--driver-devices"}) {
        outcome = install(option);
        ASSERT_EQ(outcome.status, 0) << option << outcome.output;
    }
    for (const Device& d : devices) {
        SCOPED_TRACE(d.name);
        const std::string entry = instances + d.entry;
        EXPECT_EQ(text(HKEY_CLASSES_ROOT, entry, "FriendlyName"), d.name);
        EXPECT_EQ(text(HKEY_CLASSES_ROOT, entry, "CLSID"), "{6A52659A-BA2A-4DC8-ADAC-4BA3CE7FDE61}");
        EXPECT_EQ(text(HKEY_CLASSES_ROOT, entry, "DevicePath"),
                  std::string("\\\\?\\") + d.entry + "#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
        const std::string hardware = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + d.hardware;
        EXPECT_EQ(text(HKEY_LOCAL_MACHINE, hardware, "Service"), d.service);
        EXPECT_EQ(text(HKEY_LOCAL_MACHINE, hardware, "Driver"), d.driver);
        EXPECT_EQ(text(HKEY_LOCAL_MACHINE, std::string("SYSTEM\\CurrentControlSet\\Services\\") + d.service, "ImagePath"),
                  std::string("C:\\WINDOWS\\system32\\drivers\\") + d.service + ".sys");
    }
    EXPECT_EQ(text(HKEY_CLASSES_ROOT, audio, "FriendlyName"), "Lumacord Audio Capture");
    // The DirectShow-level wireless camera and flash device gave way to the
    // drivers' devices of their names.
    EXPECT_EQ(text(HKEY_CLASSES_ROOT, simulated, "FriendlyName"), "(no key)");
    EXPECT_EQ(text(HKEY_CLASSES_ROOT, simulatedFlash, "FriendlyName"), "(no key)");
    const fs::path drivers = win32::DriveFolder('c') / "WINDOWS" / "system32" / "drivers";
    EXPECT_TRUE(fs::equivalent(drivers / "usbqn740_w.sys", build / "lib" / "libusbqn740_w.so"));
    EXPECT_TRUE(fs::equivalent(drivers / "LumacordCap.sys", build / "lib" / "libLumacordCap.so"));
    // The proxy's class is registered for the monikers to make.
    EXPECT_NE(text(HKEY_CLASSES_ROOT, "CLSID\\{6A52659A-BA2A-4DC8-ADAC-4BA3CE7FDE61}\\InprocServer32", nullptr),
              "(no key)");

    // Back to the DirectShow-level devices on that root; both choices at
    // once are refused.
    outcome = install("--directshow-devices");
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("no longer listed"), std::string::npos) << outcome.output;
    expectDirectShowDevices();
    EXPECT_EQ(install("--driver-devices --directshow-devices").status, 2);
}

// The installer finds a damaged store, keeps it aside and leaves a working
// one with the values that could be saved.
TEST(Install, RepairsADamagedRegistryStore)
{
    win32::CloseRegistryStore();
    fs::path store = win32::RegistryStorePath();
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out << std::string(3000, '\x5a');
    }
    Outcome run = Program("camward-install");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("repaired"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(store.string() + ".damaged-1"), std::string(3000, '\x5a'));
    EXPECT_EQ(win32::CheckRegistryStore(), ERROR_SUCCESS);
}

TEST(SelfCheck, PassesOnASetUpRoot)
{
    ASSERT_EQ(Program("camward-install").status, 0);
    Outcome run = Program("camward-selfcheck");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* check : {"registry", "ini", "mutex", "clock", "windows", "messages", "section", "drives"})
        EXPECT_NE(run.output.find(std::string("ok     ") + check), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(*win32::MapPath("C:\\camward-selfcheck.ini"))) << "left its file behind";
}

// A root where the store cannot be opened: the self-check says so and fails.
TEST(SelfCheck, FailsWhenTheRegistryCannotBeUsed)
{
    win32::CloseRegistryStore();
    fs::path store = win32::RegistryStorePath();
    fs::remove(store);
    fs::create_directories(store);  // a folder where the file should be
    Outcome run = Program("camward-selfcheck");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("FAILED registry"), std::string::npos) << run.output;
    fs::remove(store);
}

}  // namespace
