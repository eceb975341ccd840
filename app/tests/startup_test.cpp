// Start-up: config.ini, the single instance, the fixed formats, the forms
// in order, the default exception report.
#include <QTimer>

#include "app_fixture.h"
#include "com/objbase.h"
#include "win32/sync.h"

namespace camward_test {
namespace {

using Startup = AppTest;

TEST_F(Startup, NoConfigFileGivesTheDefaults)
{
    AudioSupported = true;
    CameraAmount = 1;
    ReadConfig();
    EXPECT_FALSE(AudioSupported);
    EXPECT_EQ(AudioChannels, 2);
    EXPECT_EQ(CameraAmount, 4);
    EXPECT_EQ(IFrameInterval, 50);
    EXPECT_EQ(RecordFrameRate, 25);
    // The default ids are those of the bridge the program drives.
    EXPECT_EQ(CameraVID, devices::kBridgeVendorId);
    EXPECT_EQ(CameraPID, devices::kBridgeProductId);
}

TEST_F(Startup, ConfigValuesAndTheirDefaults)
{
    struct Case {
        const char* text;
        bool audio;
        int channels, cameras, vid, interval;
    } cases[] = {
        {"[AudioDevice]\nsupported=2\n", false, 2, 4, kDeviceVendorId, 50},  // only 1 switches audio on
        {"[AudioDevice]\nsupported=1\n[AudioMode]\nChannels=1\n", true, 1, 4, kDeviceVendorId, 50},
        {"[AudioMode]\nChannels=abc\n[VIDPID]\nVID=0x1234\n", false, 2, 4, 0x1234, 50},
        {"[CameraAmount]\nCameraAmount=2\n[IFrameInterval]\nInterval=30\n", false, 2, 2, kDeviceVendorId, 30},
        {"[cameraamount]\ncameraamount=0\n", false, 2, 0, kDeviceVendorId, 50},
        // Beyond the four cameras the tables hold: kept within them.
        {"[CameraAmount]\nCameraAmount=9\n", false, 2, 4, kDeviceVendorId, 50},
        {"[CameraAmount]\nCameraAmount=-2\n", false, 2, 0, kDeviceVendorId, 50},
    };
    for (const Case& c : cases) {
        WriteConfig(c.text);
        ReadConfig();
        EXPECT_EQ(AudioSupported, c.audio) << c.text;
        EXPECT_EQ(AudioChannels, c.channels) << c.text;
        EXPECT_EQ(CameraAmount, c.cameras) << c.text;
        EXPECT_EQ(CameraVID, c.vid) << c.text;
        EXPECT_EQ(IFrameInterval, c.interval) << c.text;
    }
}

// Whatever the user's formats were, every date and time text of the program
// reads 2024-05-01 and 13:05:09, and the user's settings get the same.
TEST_F(Startup, FixedFormatsWhateverTheUsersWere)
{
    char text[64];
    ASSERT_GT(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, text, sizeof text), 0);
    EXPECT_STREQ(text, "M/d/yyyy");  // the user's before the start
    FormatSettings.DateSeparator = '.';
    FormatSettings.ShortDateFormat = "dd.mm.yyyy";
    FormatSettings.LongTimeFormat = "h:nn:ss AMPM";
    SetFixedFormats();
    EXPECT_EQ(DateToStr(Date()), "2024-05-01");
    EXPECT_EQ(TimeToStr(Time()), "13:05:09");
    EXPECT_EQ(DateTimeToStr(Now()), "2024-05-01 13:05:09");
    ASSERT_GT(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, text, sizeof text), 0);
    EXPECT_STREQ(text, "yyyy-MM-dd");
    ASSERT_GT(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, text, sizeof text), 0);
    EXPECT_STREQ(text, "HH:mm:ss");
}

// A second copy started while the first holds the mutex (from its second
// step on, so also while it is still starting) ends at once: no window,
// no file, no database.
TEST_F(Startup, SecondCopyEndsAtOnce)
{
    HANDLE first = CreateMutexA(nullptr, TRUE, kInstanceMutexName);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(GetLastError(), 0u);

    // In this process: WinMain makes nothing.
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(FormMain, nullptr);
    EXPECT_EQ(FormCover, nullptr);
    EXPECT_EQ(Application->MainForm(), nullptr);
    EXPECT_TRUE(boxes.empty());

    // The real program, in its own process on this machine root.
    std::string out;
    EXPECT_EQ(RunProgram("'" + BuildDir() + "/bin/CamWard'", &out), 0);
    EXPECT_EQ(out.find("unanswered"), std::string::npos) << out;
    HKEY key;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quentar Corporation", 0, KEY_READ, &key), ERROR_SUCCESS);

    ReleaseMutex(first);
    CloseHandle(first);
}

// The whole start-up in this process with the program's own host: the
// seven forms in order, the splash gone, the warning line telling that no
// capture device was found, the mutex free again once the loop ends.
TEST_F(Startup, WinMainStartsRunsAndEnds)
{
    // A machine without the camera: no video capture device is registered.
    ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance"),
              ERROR_SUCCESS);
    std::vector<std::string> order;
    QTimer::singleShot(0, [&] {
        for (TComponent* c : {static_cast<TComponent*>(FormMain), static_cast<TComponent*>(FormQNControls),
                              static_cast<TComponent*>(FormProperties), static_cast<TComponent*>(DataModuleMain),
                              static_cast<TComponent*>(FormRecDir), static_cast<TComponent*>(FormScheduleRec),
                              static_cast<TComponent*>(RecordLog)})
            order.push_back(c ? c->Name : "none");
        for (int i = 0; i < Application->ComponentCount(); ++i) order.push_back(Application->Components(i)->Name);
        EXPECT_EQ(FormCover, nullptr);
        EXPECT_TRUE(FormMain->LabelWarning->Visible());
        EXPECT_EQ(FormMain->LabelWarning->Caption(), "Failed in enumerating video device.");
        EXPECT_TRUE(FormQNControls->Started);
        EXPECT_FALSE(FormQNControls->CaptureEnabled);
        EXPECT_EQ(ExeDir, ExtractFilePath(ParamStr0()));
        FormMain->Close();
    });
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    // The devices again for the tests after this one.
    std::string out;
    EXPECT_EQ(RunProgram("'" + BuildDir() + "/bin/camward-install' --directshow-devices --build '" +
                             BuildDir() + "'",
                         &out), 0) << out;
    const std::vector<std::string> names = {"FormMain",   "FormQNControls",  "FormProperties", "DataModuleMain",
                                            "FormRecDir", "FormScheduleRec", "RecordLog"};
    ASSERT_EQ(order.size(), 14u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 7), names);
    EXPECT_EQ(std::vector<std::string>(order.begin() + 7, order.end()), names);  // the application owns them in order
    EXPECT_TRUE(boxes.empty());

    HANDLE again = CreateMutexA(nullptr, TRUE, kInstanceMutexName);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(again);
}

// An exception during the start-up (here: the camera switch's control is
// not installed) reaches the default exception report; the mutex is
// released and WinMain returns 0.
TEST_F(Startup, EscapingExceptionGetsTheDefaultReport)
{
    std::string out;
    ASSERT_EQ(RunProgram("'" + BuildDir() + "/bin/regsvr' -u -s '" + BuildDir() + "/lib/QNIOControl.so'", &out), 0)
        << out;
    Application->Title = "CamWard";
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 1), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].Text.find("QNIOControl"), std::string::npos) << boxes[0].Text;
    EXPECT_EQ(boxes[0].Caption, "CamWard");
    EXPECT_EQ(boxes[0].Flags, MB_OK | MB_ICONSTOP);
    HANDLE again = CreateMutexA(nullptr, TRUE, kInstanceMutexName);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(again);
    ASSERT_EQ(RunProgram("'" + BuildDir() + "/bin/regsvr' -s '" + BuildDir() + "/lib/QNIOControl.so'", &out), 0);
}

}  // namespace
}  // namespace camward_test
