// The camera dialog driven as its user drives it, over a scripted camera:
// opening, the download into the cache with its progress dialog and every
// failure it shows, clearing the camera, the preview, the sound clip,
// closing and showing again, and the application's calls that come while a
// download pumps the thread's messages.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "PictureCache.h"
#include "BmpWriter.h"
#include "StillCamDialog.h"
#include "StillSourceResources.h"
#include "camward/command.h"
#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"
#include "source_fixture.h"
#include "win32/paths.h"
#include "win32/system.h"
#include "win32/memory.h"
#include "win32/window.h"

namespace fs = std::filesystem;
using namespace stillsource_test;

namespace {

// The files of a folder, but for the mark of a cache folder the source made.
std::set<std::string> FilesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != kCacheMarkName) names.insert(entry.path().filename().string());
    return names;
}

// The clip of a WAV file as ffmpeg reads it, with what ffprobe says of its
// format ("pcm_mulaw 8000 1").
struct WavReading {
    std::string format;
    std::vector<BYTE> samples;
};

WavReading ReadWithFfmpeg(const fs::path& file)
{
    WavReading reading;
    std::string probe = camward_testing::CommandOutput(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + file.string() + "'");
    while (!probe.empty() && (probe.back() == '\n' || probe.back() == '\r')) probe.pop_back();
    std::replace(probe.begin(), probe.end(), ',', ' ');
    reading.format = probe;
    std::string raw;
    if (camward_testing::RunCommand("ffmpeg -v error -i '" + file.string() + "' -c copy -f mulaw - 2>/dev/null", &raw) == 0)
        reading.samples.assign(raw.begin(), raw.end());
    return reading;
}

// The camera dialog's controls as its user sees them.
class DialogView {
public:
    explicit DialogView(HWND dialog) : wnd_(CWnd::FromHandle(dialog)) {}

    bool Exists() const { return wnd_ != nullptr; }
    CWnd* Wnd() const { return wnd_; }
    std::string Text(int id) const { return wnd_->GetDlgItemText(id); }
    bool Enabled(int id) const { return wnd_->GetDlgItem(id)->IsWindowEnabled(); }
    bool Visible() const { return wnd_->IsWindowVisible(); }
    CListCtrl* List() const { return dynamic_cast<CListCtrl*>(wnd_->GetDlgItem(IDC_PICTURE_LIST)); }
    std::vector<std::string> Items() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < List()->GetItemCount(); ++i) items.push_back(List()->GetItemText(i, 0));
        return items;
    }
    // What the preview area shows (null when nothing).
    QImage Preview() const
    {
        auto* label = qobject_cast<QLabel*>(wnd_->GetDlgItem(IDC_PREVIEW)->GetWidget());
        const QPixmap pixmap = label ? label->pixmap() : QPixmap();
        return pixmap.isNull() ? QImage() : pixmap.toImage().convertToFormat(QImage::Format_RGB888);
    }
    // A click on the list's item `index`, as the list view reports it.
    void Click(int index, bool twice = false) const
    {
        auto* list = qobject_cast<QListWidget*>(List()->GetWidget());
        ASSERT_NE(list, nullptr);
        QListWidgetItem* item = list->item(index);
        ASSERT_NE(item, nullptr);
        list->clearSelection();
        item->setSelected(true);
        emit list->itemClicked(item);
        if (twice) emit list->itemDoubleClicked(item);
    }

private:
    CWnd* wnd_;
};

// The top-left pixel of a bottom-up BGR picture, as red, green, blue.
QRgb TopLeft(const FakePicture& p)
{
    const BYTE* top = p.pixels.data() + static_cast<size_t>(p.params.bmiHeader.biHeight - 1) * p.params.bmiHeader.biWidth * 3;
    return qRgb(top[2], top[1], top[0]);
}

class CameraDialogTest : public StillSourceTest {
protected:
    void SetUp() override
    {
        StillSourceTest::SetUp();
        ResetCache();
        WriteSettings(1, 0);
        camera_ = std::make_unique<FakeCameraLibrary>();
        answers_.clear();
        asked_.clear();
        mfc::SetMessageBoxAnswerer([this](const mfc::MessageBoxRequest& request) {
            asked_.push_back(request);
            if (answers_.empty()) {
                ADD_FAILURE() << "unexpected message box: " << request.text;
                return IDCANCEL;
            }
            const int answer = answers_.front();
            answers_.erase(answers_.begin());
            return answer;
        });
    }
    void TearDown() override
    {
        mfc::SetMessageBoxAnswerer(nullptr);
        camera_.reset();
        StillSourceTest::TearDown();
    }

    FakeCameraScript& Camera() { return **camera_; }

    // Three pictures: 320 x 240 with a clip, 640 x 480 without, 320 x 240
    // with a clip.
    void ThreePictures()
    {
        Camera().pictures = {MakeFakePicture(320, 240, 1, 8000), MakeFakePicture(640, 480, 2, 0),
                             MakeFakePicture(320, 240, 3, 4000)};
    }

    // The cache's BMP file as ImageMagick reads it equals the camera's
    // picture.
    void ExpectCachedPicture(const std::string& name, const FakePicture& picture)
    {
        SCOPED_TRACE(name);
        const Picture read = ReadWithImageMagick(cache_ / name);
        EXPECT_EQ(read.width, picture.params.bmiHeader.biWidth);
        EXPECT_EQ(read.height, picture.params.bmiHeader.biHeight);
        EXPECT_TRUE(read.bgr == picture.pixels) << "the cached picture differs from the camera's";
    }

    std::unique_ptr<FakeCameraLibrary> camera_;
    std::vector<int> answers_;
    std::vector<mfc::MessageBoxRequest> asked_;
};

// Opening sets the texts from the string table and makes the camera object
// at once, whatever Device says; a camera that cannot be made is reported
// there, and a download without one too.
TEST_F(CameraDialogTest, OpeningMakesTheCameraObject)
{
    WriteSettings(0, 0);
    {
        DirectSource source;
        source.GoTo(500);
        DialogView view(source.Dialog());
        ASSERT_TRUE(view.Exists());
        EXPECT_EQ(view.Wnd()->GetWindowText(), "Lumacord Digital Camera");
        const std::pair<int, const char*> texts[] = {
            {IDC_COUNT_LABEL, "Total Pictures in Camera:"}, {IDC_CLEAR_MEMORY, "Clear Camera &Memory"},
            {IDOK, "&Close"}, {IDC_DOWNLOAD, "&Download Pictures"}, {IDC_TRANSFER_ALL, "Transfer All &Pictures"},
            {IDC_TRANSFER_SELECTED, "&Transfer Selected Pictures"}, {IDC_PLAY_AUDIO, "Play &Audio"},
            {IDC_PICTURE_COUNT, "0"}, {IDC_PICTURE_NAME, ""}, {IDC_PICTURE_SIZE, ""}, {IDC_ERROR_LINE, ""}};
        for (const auto& [id, text] : texts) EXPECT_EQ(view.Text(id), text) << id;
        for (int id : {IDC_TRANSFER_ALL, IDC_TRANSFER_SELECTED, IDC_PLAY_AUDIO}) EXPECT_FALSE(view.Enabled(id)) << id;
        EXPECT_EQ(Camera().made, 1);
        EXPECT_TRUE(Camera().calls.empty()) << "the camera is only asked when the user downloads";
    }
    EXPECT_EQ(Camera().Live(), 0) << "the camera object goes with the source";

    struct Case {
        const char* name;
        HRESULT create;
        bool library;
    } const cases[] = {
        {"the camera is not found", E_NOINTERFACE, true},
        {"no camera library", S_OK, false},
    };
    WriteSettings(1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera().Reset();
        Camera().createResult = c.create;
        if (!c.library) fs::remove(win32::DriveFolder('c') / "WINDOWS" / "system32" / "FlashCamLink.dll");
        DirectSource source;
        source.GoTo(500);
        DialogView view(source.Dialog());
        EXPECT_EQ(view.Text(IDC_ERROR_LINE), "#DigitalCamera failure (0)");
        source.Press(IDC_DOWNLOAD);
        EXPECT_EQ(view.Text(IDC_ERROR_LINE), "#DigitalCamera failure (1)");
        EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "0");
    }
}

// A download writes picture n as n.bmp and its clip as n.wav, replacing
// the cache's own files of the last download and nothing else; the list,
// the count, the buttons and the preview follow, and the progress dialog
// shows each picture while the application's window is disabled.
TEST_F(CameraDialogTest, DownloadWritesEachPictureAndClipIntoTheCache)
{
    ThreePictures();
    for (const char* old : {"1.bmp", "7.wav", "4.bmp"}) WriteBytes(cache_ / old, {'o', 'l', 'd'});
    WriteBytes(cache_ / "notes.txt", {'k', 'e', 'e', 'p'});
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());

    std::vector<std::string> progressTexts;
    std::vector<int> progressPositions;
    bool ownerDisabled = false;
    Camera().onCall = [&](const std::string& call, int) {
        if (call != "picture") return;
        HWND progress = FindWindowA(nullptr, "Download in progress");
        ASSERT_NE(progress, nullptr);
        CWnd* wnd = CWnd::FromHandle(progress);
        progressTexts.push_back(wnd->GetDlgItemText(1023));
        progressPositions.push_back(dynamic_cast<CProgressCtrl*>(wnd->GetDlgItem(1022))->GetPos());
        ownerDisabled = !IsWindowEnabled(source.Window());
    };
    source.Press(IDC_DOWNLOAD);

    EXPECT_EQ(Camera().calls, (std::vector<std::string>{"count", "params 0", "picture 0", "params 1", "picture 1",
                                                        "params 2", "picture 2"}));
    EXPECT_EQ(progressTexts, (std::vector<std::string>{"Downloading  (1 of 3)", "Downloading  (2 of 3)",
                                                       "Downloading  (3 of 3)"}));
    EXPECT_EQ(progressPositions, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(ownerDisabled);
    EXPECT_TRUE(IsWindowEnabled(source.Window()));
    EXPECT_EQ(FindWindowA(nullptr, "Download in progress"), nullptr);

    EXPECT_EQ(FilesIn(cache_), (std::set<std::string>{"1.bmp", "1.wav", "2.bmp", "3.bmp", "3.wav", "notes.txt"}));
    EXPECT_EQ(fs::file_size(cache_ / "1.bmp"), 230454u);
    EXPECT_EQ(fs::file_size(cache_ / "2.bmp"), 921654u);
    EXPECT_EQ(fs::file_size(cache_ / "1.wav"), 8044u);
    for (int n = 1; n <= 3; ++n) ExpectCachedPicture(std::to_string(n) + ".bmp", Camera().pictures[n - 1]);
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        const WavReading wav = ReadWithFfmpeg(cache_ / (std::to_string(n) + ".wav"));
        EXPECT_EQ(wav.format, "pcm_mulaw 8000 1");
        EXPECT_TRUE(wav.samples == Camera().pictures[n - 1].clip) << "the clip differs";
    }

    EXPECT_EQ(view.Items(), (std::vector<std::string>{"1.bmp", "2.bmp", "3.bmp"}));
    EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "3");
    EXPECT_EQ(view.Text(IDC_ERROR_LINE), "");
    for (int id : {IDC_CLEAR_MEMORY, IDC_TRANSFER_ALL, IDC_TRANSFER_SELECTED}) EXPECT_TRUE(view.Enabled(id)) << id;
    EXPECT_FALSE(view.Enabled(IDC_PLAY_AUDIO)) << "until a picture with a clip is clicked";
    EXPECT_EQ(view.Text(IDC_PICTURE_NAME), "1.bmp");
    EXPECT_EQ(view.Text(IDC_PICTURE_SIZE), "320x240");
    const QImage preview = view.Preview();
    ASSERT_FALSE(preview.isNull());
    EXPECT_EQ(preview.pixel(0, 0), TopLeft(Camera().pictures[0]));
}

// Every failure of the camera is shown in the error line in its own words:
// a failed picture is passed over and the next one takes its number, an
// upload cut short ends the download, and what was written stays. The
// camera can be cleared only when every one of its pictures is in the
// cache: a picture passed over or never read exists only on the camera.
TEST_F(CameraDialogTest, DownloadFailuresAreShownInTheErrorLine)
{
    struct Case {
        const char* name;
        HRESULT count;
        int picture;  // the picture that fails (-1: none)
        HRESULT params;
        HRESULT pixels;
        bool badRecord;
        const char* error;
        std::vector<int> cached;  // the camera's pictures that end up as 1.bmp, 2.bmp, ...
        bool clear;               // Clear is offered afterwards
    } const cases[] = {
        {"all well", S_OK, -1, S_OK, S_OK, false, "", {0, 1, 2}, true},
        {"the count fails", E_FAIL, -1, S_OK, S_OK, false, "#Download pictures failure (2)", {}, false},
        {"one picture's parameters fail", S_OK, 1, E_FAIL, S_OK, false, "#Download picture params failure (3)", {0, 2},
         false},
        {"a record the cache cannot take", S_OK, 1, S_OK, S_OK, true, "#Download picture params failure (3)", {0, 2},
         false},
        {"one picture fails", S_OK, 1, S_OK, E_UNEXPECTED, false, "#Download picture failure (4)", {0, 2}, false},
        {"cut short at the parameters", S_OK, 1, E_ABORT, S_OK, false, "Operation aborted.", {0}, false},
        {"cut short at the picture", S_OK, 1, S_OK, E_ABORT, false, "Operation aborted.", {0}, false},
        {"the last picture cut short", S_OK, 2, S_OK, E_ABORT, false, "Operation aborted.", {0, 1}, false},
    };
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreePictures();
        Camera().countResult = c.count;
        if (c.picture >= 0) {
            FakePicture& p = Camera().pictures[static_cast<size_t>(c.picture)];
            p.paramsResult = c.params;
            p.pictureResult = c.pixels;
            if (c.badRecord) p.params.bmiHeader.biSizeImage += 3;
        }
        source.Press(IDC_DOWNLOAD);
        EXPECT_EQ(view.Text(IDC_ERROR_LINE), c.error);
        std::set<std::string> expected;
        std::vector<std::string> items;
        for (size_t n = 1; n <= c.cached.size(); ++n) {
            const FakePicture& picture = Camera().pictures[static_cast<size_t>(c.cached[n - 1])];
            expected.insert(std::to_string(n) + ".bmp");
            if (picture.params.audioBytes > 0) expected.insert(std::to_string(n) + ".wav");
            items.push_back(std::to_string(n) + ".bmp");
            ExpectCachedPicture(std::to_string(n) + ".bmp", picture);
        }
        EXPECT_EQ(FilesIn(cache_), expected);
        EXPECT_EQ(view.Items(), items);
        EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), std::to_string(items.size()));
        EXPECT_EQ(view.Enabled(IDC_TRANSFER_ALL), !items.empty());
        EXPECT_EQ(view.Enabled(IDC_CLEAR_MEMORY), c.clear);
        EXPECT_EQ(FindWindowA(nullptr, "Download in progress"), nullptr);
        EXPECT_TRUE(IsWindowEnabled(source.Window()));
        Camera().pictures.clear();
        Camera().countResult = S_OK;
        Camera().calls.clear();
    }
}

// The cache folder is a setting: a download clears and writes only a folder
// the source made for its cache. A user's folder named there, or a folder
// off the machine's drives (a host path, a relative one), is refused with
// the error shown: its files stay as they are, nothing is made and the
// camera is not asked. A folder on a drive that is not there yet is made
// and marked as the source's own; the default folder in the source's own
// folder, made before folders were marked, is taken as its own.
TEST_F(CameraDialogTest, OnlyACacheFolderTheSourceMadeIsClearedAndWritten)
{
    const fs::path drive = win32::DriveFolder('c');
    const fs::path outside = fs::path(win32::MachineRoot().string() + "-host");
    const std::map<std::string, std::string> users = {
        {"1.bmp", "my own picture"}, {"2.wav", "my own sound"}, {"notes.txt", "mine"}};
    const std::map<std::string, std::string> earlier = {{"1.bmp", "an earlier download"}, {"9.wav", "its clip"}};
    struct Case {
        const char* name;
        std::string setting;  // CameraCashe; empty: none, the default
        fs::path folder;
        std::map<std::string, std::string> before;  // the folder exists with these files
        bool exists;
        int device;
        bool taken;  // the download clears and writes it
    } const cases[] = {
        {"a user's folder on the drive", "C:\\Pictures", drive / "Pictures", users, true, 1, false},
        {"a host folder", (outside / "pictures").string(), outside / "pictures", users, true, 1, false},
        {"a host folder, listed only", (outside / "pictures").string(), outside / "pictures", users, true, 0, false},
        {"a host folder not there yet", (outside / "new").string(), outside / "new", {}, false, 1, false},
        {"a relative folder", "relative", win32::MachineRoot() / "relative", {}, false, 1, false},
        {"a folder on the drive not there yet", "C:\\camera", drive / "camera", {}, false, 1, true},
        {"the default folder an earlier download filled", "", sourceFolder_ / "camCashe", earlier, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(c.folder);
        if (c.exists) fs::create_directories(c.folder);
        for (const auto& [name, text] : c.before) std::ofstream(c.folder / name) << text;
        {
            std::ofstream ini(sourceFolder_ / "StillCam.ini");
            ini << "[StillCam]\nDevice=" << c.device << "\nPending=0\n";
            if (!c.setting.empty()) ini << "CameraCashe=" << c.setting << "\n";
        }
        ThreePictures();
        Camera().calls.clear();
        DirectSource source;
        source.GoTo(500);
        DialogView view(source.Dialog());
        source.Press(IDC_DOWNLOAD);
        if (c.taken) {
            EXPECT_EQ(view.Text(IDC_ERROR_LINE), "");
            EXPECT_EQ(view.Items(), (std::vector<std::string>{"1.bmp", "2.bmp", "3.bmp"}));
            EXPECT_EQ(FilesIn(c.folder), (std::set<std::string>{"1.bmp", "1.wav", "2.bmp", "3.bmp", "3.wav"}));
            EXPECT_TRUE(fs::is_regular_file(c.folder / kCacheMarkName));
            EXPECT_TRUE(view.Enabled(IDC_CLEAR_MEMORY));
        } else {
            EXPECT_EQ(view.Text(IDC_ERROR_LINE), "#Cache folder refused (6)");
            EXPECT_TRUE(view.Items().empty());
            EXPECT_TRUE(Camera().calls.empty()) << "the camera is not asked";
            EXPECT_FALSE(view.Enabled(IDC_CLEAR_MEMORY));
            EXPECT_EQ(fs::exists(c.folder), c.exists) << "nothing is made";
            EXPECT_FALSE(fs::exists(c.folder / kCacheMarkName));
            for (const auto& [name, text] : c.before) {
                std::ifstream file(c.folder / name);
                std::string read((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                EXPECT_EQ(read, text) << name;
            }
            if (c.exists) {
                EXPECT_EQ(FilesIn(c.folder).size(), c.before.size());
            }
        }
    }
    fs::remove_all(outside);
}

// With Device=0 the download lists the BMP files already in the cache and
// never asks the camera; a file the preview cannot show changes nothing.
TEST_F(CameraDialogTest, WithoutADeviceDownloadListsTheCache)
{
    WriteSettings(0, 0);
    const Picture first = PutPicture("1.bmp", 320, 240, 1);
    PutPicture("2.bmp", 640, 480, 2);
    WriteBytes(cache_ / "notes.txt", {'x'});
    // A picture with a colour table: listed, but not one the preview takes.
    bmptest::BmpSpec palette;
    palette.width = 8;
    palette.height = 8;
    palette.bits = 8;
    palette.palette.assign(256, RGBQUAD{10, 20, 30, 0});
    palette.pixels.assign(64, 7);
    WriteBytes(cache_ / "3.bmp", bmptest::MakeBmp(palette));

    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    source.Press(IDC_DOWNLOAD);
    EXPECT_TRUE(Camera().calls.empty());
    std::vector<std::string> items = view.Items();
    EXPECT_EQ(items, (std::vector<std::string>{"1.bmp", "2.bmp", "3.bmp"}));
    EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "3");
    EXPECT_EQ(view.Text(IDC_PICTURE_NAME), "1.bmp");
    EXPECT_EQ(FilesIn(cache_).count("notes.txt"), 1u) << "listing deletes nothing";

    view.Click(2);
    EXPECT_EQ(view.Text(IDC_PICTURE_NAME), "1.bmp") << "the 8-bit picture is not previewed";
    EXPECT_EQ(view.Text(IDC_PICTURE_SIZE), "320x240");
    EXPECT_EQ(view.Preview().pixel(0, 0), qRgb(first.At(0, 0, 2), first.At(0, 0, 1), first.At(0, 0, 0)));
}

// A picture file that is too short for its pixels, or no longer there, once
// listed: a click on it changes nothing the user sees.
TEST_F(CameraDialogTest, APreviewThatCannotBeReadChangesNothing)
{
    WriteSettings(0, 0);
    const Picture first = PutPicture("1.bmp", 320, 240, 1);
    PutPicture("2.bmp", 640, 480, 2);
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } const cases[] = {
        {"cut short", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
        {"gone", [](const fs::path& file) { fs::remove(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PutPicture("2.bmp", 640, 480, 2);
        source.Press(IDC_DOWNLOAD);
        ASSERT_EQ(view.Items(), (std::vector<std::string>{"1.bmp", "2.bmp"}));
        ASSERT_EQ(view.Text(IDC_PICTURE_NAME), "1.bmp");
        const QImage before = view.Preview();
        c.spoil(cache_ / "2.bmp");
        view.Click(1);
        EXPECT_EQ(view.Text(IDC_PICTURE_NAME), "1.bmp");
        EXPECT_EQ(view.Text(IDC_PICTURE_SIZE), "320x240");
        EXPECT_TRUE(view.Preview() == before);
        EXPECT_EQ(view.Preview().pixel(0, 0), qRgb(first.At(0, 0, 2), first.At(0, 0, 1), first.At(0, 0, 0)));
    }
}

// A click previews the picture and offers its clip; Play Audio stops any
// sound and opens the clip with the shell; a double click only previews.
TEST_F(CameraDialogTest, ClickingAPicturePreviewsItAndOffersItsClip)
{
    ThreePictures();
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    source.Press(IDC_DOWNLOAD);

    view.Click(2);
    EXPECT_EQ(view.Text(IDC_PICTURE_NAME), "3.bmp");
    EXPECT_EQ(view.Text(IDC_PICTURE_SIZE), "320x240");
    EXPECT_EQ(view.Preview().pixel(0, 0), TopLeft(Camera().pictures[2]));
    EXPECT_TRUE(view.Enabled(IDC_PLAY_AUDIO));

    win32::ClearRecordedCalls();
    source.Press(IDC_PLAY_AUDIO);
    const std::vector<win32::RecordedCall> calls = win32::RecordedCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].call, "PlaySound");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"", "0x1"})) << "no sound, asynchronous: stop";
    EXPECT_EQ(calls[1].call, "ShellExecute");
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"open", "C:\\cache\\3.wav", "", "C:\\", "1"}));

    view.Click(1);
    EXPECT_EQ(view.Text(IDC_PICTURE_NAME), "2.bmp");
    EXPECT_EQ(view.Text(IDC_PICTURE_SIZE), "640x480");
    EXPECT_FALSE(view.Enabled(IDC_PLAY_AUDIO)) << "2.bmp has no clip";

    view.Click(0, true);
    EXPECT_EQ(view.Text(IDC_PICTURE_NAME), "1.bmp");
    EXPECT_TRUE(view.Enabled(IDC_PLAY_AUDIO));

    EXPECT_EQ(SoundFileOf("C:\\cache\\1.BMP"), "C:\\cache\\1.WAV");
    EXPECT_EQ(SoundFileOf("C:\\cache\\1.Bmp"), "C:\\cache\\1.Wav");
    EXPECT_EQ(SoundFileOf("C:\\cache\\notes.txt"), "");
}

// Clearing asks twice; only Yes and then OK erase the camera, after the
// list, the preview and the buttons were emptied. A failed erase is shown,
// and so is a clear without a camera.
TEST_F(CameraDialogTest, ClearingAsksTwiceBeforeItErasesTheCamera)
{
    struct Case {
        const char* name;
        std::vector<int> answers;
        HRESULT result;
        bool erased;
        const char* error;
    } const cases[] = {
        {"no", {IDNO}, S_OK, false, ""},
        {"yes, then cancel", {IDYES, IDCANCEL}, S_OK, false, ""},
        {"yes, then OK", {IDYES, IDOK}, S_OK, true, ""},
        {"the erase fails", {IDYES, IDOK}, E_FAIL, true, "#Clear Flash failure (2)"},
    };
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreePictures();
        Camera().clearResult = c.result;
        source.Press(IDC_DOWNLOAD);
        Camera().calls.clear();
        answers_ = c.answers;
        asked_.clear();
        source.Press(IDC_CLEAR_MEMORY);
        EXPECT_TRUE(answers_.empty());
        ASSERT_EQ(asked_.size(), c.answers.size());
        EXPECT_EQ(asked_[0].text, "You are about to permanently delete all pictures from camera's memory.\n"
                                  "Are you sure you want to delete all camera's contents?");
        EXPECT_EQ(asked_[0].type, MB_ICONWARNING | MB_YESNO);
        if (asked_.size() > 1) {
            EXPECT_EQ(asked_[1].text, "This operation will take a few seconds. Please wait...");
            EXPECT_EQ(asked_[1].type, MB_ICONWARNING | MB_OKCANCEL);
        }
        EXPECT_EQ(Camera().calls, c.erased ? std::vector<std::string>{"clear"} : std::vector<std::string>{});
        EXPECT_EQ(view.Text(IDC_ERROR_LINE), c.error);
        EXPECT_EQ(view.Items().size(), c.erased ? 0u : 3u);
        EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), c.erased ? "0" : "3");
        for (int id : {IDC_CLEAR_MEMORY, IDC_TRANSFER_ALL, IDC_TRANSFER_SELECTED})
            EXPECT_EQ(view.Enabled(id), !c.erased) << id;
        if (c.erased) {
            EXPECT_EQ(view.Text(IDC_PICTURE_NAME), "");
            EXPECT_EQ(view.Preview().pixel(5, 5), qRgb(0, 0, 0)) << "the preview is black";
        }
    }

    // No camera object: nothing to erase.
    Camera().createResult = E_FAIL;
    source.Press(IDOK);
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(source.Window())};
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    answers_ = {IDYES, IDOK};
    source.Press(IDC_CLEAR_MEMORY);
    EXPECT_EQ(view.Text(IDC_ERROR_LINE), "#Clear Flash failure (1)");
}

// Close takes the camera object and hides the dialog; showing the dialog
// again makes a new camera object, which the next download uses.
TEST_F(CameraDialogTest, ShowingTheClosedDialogAgainMakesANewCamera)
{
    ThreePictures();
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    source.Press(IDOK);
    EXPECT_FALSE(view.Visible());
    EXPECT_EQ(Camera().made, 1);
    EXPECT_EQ(Camera().Live(), 0);

    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(source.Window())};
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(source.Dialog(), view.Wnd()->m_hWnd) << "the same dialog";
    EXPECT_TRUE(view.Visible());
    EXPECT_EQ(Camera().made, 2);
    EXPECT_EQ(Camera().Live(), 1);
    source.Press(IDC_DOWNLOAD);
    EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "3");
    EXPECT_EQ(view.Text(IDC_ERROR_LINE), "");
}

// Cancel stops the download before the next picture: what was written
// stays and is listed, nothing else is in the cache, and the dialog goes on
// working: the next download brings every picture.
TEST_F(CameraDialogTest, CancelStopsTheDownloadBeforeTheNextPicture)
{
    ThreePictures();
    Camera().pictures.push_back(MakeFakePicture(320, 240, 4, 100));
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    Camera().onCall = [&](const std::string& call, int index) {
        if (call == "picture" && index == 1) PostMessageA(FindWindowA(nullptr, "Download in progress"), WM_COMMAND, IDCANCEL, 0);
    };
    source.Press(IDC_DOWNLOAD);
    EXPECT_EQ(FilesIn(cache_), (std::set<std::string>{"1.bmp", "1.wav", "2.bmp"}));
    EXPECT_EQ(view.Items(), (std::vector<std::string>{"1.bmp", "2.bmp"}));
    EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "2");
    EXPECT_TRUE(view.Enabled(IDC_TRANSFER_ALL));
    EXPECT_FALSE(view.Enabled(IDC_CLEAR_MEMORY)) << "two pictures are on the camera only";
    EXPECT_EQ(FindWindowA(nullptr, "Download in progress"), nullptr);
    EXPECT_TRUE(IsWindowEnabled(source.Window()));

    Camera().onCall = nullptr;
    source.Press(IDC_DOWNLOAD);
    EXPECT_EQ(view.Items().size(), 4u);
    EXPECT_EQ(FilesIn(cache_).size(), 7u);
    EXPECT_TRUE(view.Enabled(IDC_CLEAR_MEMORY));
}

// Buttons pressed while a download runs act once it has ended, in their
// order: nothing starts under a download.
TEST_F(CameraDialogTest, ButtonsPressedDuringADownloadActAfterIt)
{
    ThreePictures();
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    bool posted = false;
    std::vector<size_t> listedDuring;
    Camera().onCall = [&](const std::string& call, int index) {
        if (call != "picture" || index != 1) return;
        listedDuring.push_back(view.Items().size());
        if (posted) return;
        posted = true;
        PostMessageA(source.Dialog(), WM_COMMAND, IDC_DOWNLOAD, 0);
        PostMessageA(source.Dialog(), WM_COMMAND, IDC_TRANSFER_ALL, 0);
    };
    source.Press(IDC_DOWNLOAD);
    EXPECT_EQ(std::count(Camera().calls.begin(), Camera().calls.end(), "count"), 2) << "two downloads, one after the other";
    EXPECT_EQ(listedDuring, (std::vector<size_t>{1, 1})) << "the second download began after the first had ended";
    EXPECT_EQ(source.ObservedState(), 600) << "Transfer All came last";
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
    EXPECT_EQ(Value(pending.Count), 2) << "3.bmp loaded, two waiting";
}

// A picture the cache cannot take whole (here a disk that is full at 100 KB
// a file) leaves no part of it behind: the download stops with the failure
// shown, the pictures saved before stay, and the camera cannot be cleared
// before its pictures are safe.
TEST_F(CameraDialogTest, APictureThatCannotBeSavedLeavesNothingHalfWritten)
{
    struct Case {
        const char* name;
        FakePicture second;
        std::set<std::string> left;
    } const cases[] = {
        {"its picture", MakeFakePicture(640, 480, 2, 0), {"1.bmp", "1.wav"}},
        {"its clip", MakeFakePicture(8, 8, 2, 300000), {"1.bmp", "1.wav"}},
    };
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 1.bmp fits; the second picture's larger file does not.
        Camera().pictures = {MakeFakePicture(8, 8, 1, 800), c.second, MakeFakePicture(8, 8, 3, 0)};
        struct rlimit previous {};
        getrlimit(RLIMIT_FSIZE, &previous);
        auto* const oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = previous;
        small.rlim_cur = 100000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        source.Press(IDC_DOWNLOAD);
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_EQ(view.Text(IDC_ERROR_LINE), "#Save picture failure (5)");
        EXPECT_EQ(FilesIn(cache_), c.left);
        EXPECT_EQ(view.Items(), std::vector<std::string>{"1.bmp"});
        EXPECT_EQ(Camera().calls.back(), "picture 1") << "the download stopped there";
        EXPECT_FALSE(view.Enabled(IDC_CLEAR_MEMORY));
        EXPECT_TRUE(view.Enabled(IDC_TRANSFER_ALL));
        Camera().calls.clear();
    }
}

// What a handler of the dialog meets and cannot handle (here the camera
// library throwing in the middle of a download) stays in the dialog,
// however the message came: straight from the window system, as a click
// does, or through DS_Entry. The download ends with the failure shown, its
// progress dialog gone and the application's window enabled again, and the
// dialog goes on working. A camera library that throws while the dialog is
// being made leaves no dialog: MSG_ENABLEDS fails as when the dialog cannot
// be made, and the next one works.
TEST_F(CameraDialogTest, AnExceptionInADialogHandlerStaysInTheDialog)
{
    DirectSource source;
    source.GoTo(500);
    DialogView view(source.Dialog());
    for (bool throughTheSource : {false, true}) {
        SCOPED_TRACE(throughTheSource ? "through DS_Entry" : "from the window system");
        ThreePictures();
        Camera().onCall = [](const std::string& call, int index) {
            if (call == "picture" && index == 1) throw std::runtime_error("the camera library failed");
        };
        if (throughTheSource) {
            source.Press(IDC_DOWNLOAD);
        } else {
            SendMessageA(source.Dialog(), WM_COMMAND, IDC_DOWNLOAD, 0);
        }
        EXPECT_EQ(view.Text(IDC_ERROR_LINE), "#Unexpected failure (7)");
        EXPECT_EQ(FilesIn(cache_), (std::set<std::string>{"1.bmp", "1.wav"}));
        EXPECT_FALSE(view.Enabled(IDC_CLEAR_MEMORY));
        EXPECT_EQ(FindWindowA(nullptr, "Download in progress"), nullptr);
        EXPECT_TRUE(IsWindowEnabled(source.Window()));

        Camera().onCall = nullptr;
        Camera().calls.clear();
        source.Press(IDC_DOWNLOAD);
        EXPECT_EQ(Camera().calls.empty() ? "" : Camera().calls.front(), "count") << "the dialog is not left downloading";
        EXPECT_EQ(view.Items().size(), 3u);
        EXPECT_EQ(view.Text(IDC_ERROR_LINE), "");
        EXPECT_TRUE(view.Enabled(IDC_CLEAR_MEMORY));
    }

    source.Close();
    Camera().onCreate = [] { throw std::runtime_error("the camera library failed"); };
    DirectSource again;
    again.GoTo(400);
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(again.Window())};
    EXPECT_EQ(again.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
    EXPECT_EQ(again.Condition(), TWCC_LOWMEMORY);
    EXPECT_EQ(again.Dialog(), nullptr);
    EXPECT_EQ(again.ObservedState(), 400);
    Camera().onCreate = nullptr;
    EXPECT_EQ(again.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_NE(again.Dialog(), nullptr);
}

// ---- the application's calls during a download ----

// A message of the test that makes the application's window disable the
// source (wParam 0) or disable and close it (1), as an application does
// when its user quits while the source's dialog downloads.
constexpr UINT kQuitSource = WM_APP + 1;

struct Quitting {
    twain_testing::Application* app = nullptr;
    FakeCameraScript* camera = nullptr;
    // Seen right after the application's calls returned.
    int camerasLive = -1;
    bool dialogThere = false;
    TW_UINT16 closeResult = 0;
};
Quitting g_quitting;

LRESULT CALLBACK QuittingWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != kQuitSource || g_quitting.app == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
    TW_USERINTERFACE ui{};
    g_quitting.app->ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    if (wParam != 0) g_quitting.closeResult = g_quitting.app->CloseSource();
    g_quitting.camerasLive = g_quitting.camera->Live();
    g_quitting.dialogThere = FindWindowA(nullptr, kDialogCaption) != nullptr;
    return 0;
}

class CameraDialogCallsTest : public CameraDialogTest {
protected:
    void SetUp() override
    {
        CameraDialogTest::SetUp();
        application_ = std::make_unique<twain_testing::Application>();
        ASSERT_EQ(App().OpenManager(), TWRC_SUCCESS);
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = QuittingWindowProc;
        windowClass.lpszClassName = "QuittingApplication";
        RegisterClassA(&windowClass);
        quitter_ = CreateWindowExA(0, "QuittingApplication", "quitter", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                   nullptr, nullptr, nullptr);
        g_quitting = Quitting{application_.get(), &Camera()};
    }
    void TearDown() override
    {
        g_quitting = Quitting{};
        DestroyWindow(quitter_);
        TW_USERINTERFACE ui{};
        App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        App().CloseSource();
        App().CloseManager();
        application_.reset();
        CameraDialogTest::TearDown();
    }

    void OpenAndEnable()
    {
        ASSERT_EQ(App().OpenSource(kProductName), TWRC_SUCCESS) << App().ManagerCondition();
        TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
        ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    }
    // A button of the dialog, through the application's message loop.
    std::vector<TW_UINT16> Press(int id)
    {
        PostMessageA(FindWindowA(nullptr, kDialogCaption), WM_COMMAND, static_cast<WPARAM>(id), 0);
        return App().Pump();
    }

    twain_testing::Application& App() { return *application_; }

    std::unique_ptr<twain_testing::Application> application_;
    HWND quitter_ = nullptr;
};

// The application disables the source while the download waits for the
// second picture: the download stops after it, the dialog is hidden but
// keeps its camera object and what it listed, and showing it again goes on
// from there.
TEST_F(CameraDialogCallsTest, DisablingDuringADownloadStopsItAndKeepsTheDialog)
{
    ThreePictures();
    OpenAndEnable();
    Camera().onCall = [this](const std::string& call, int index) {
        if (call == "picture" && index == 1) PostMessageA(quitter_, kQuitSource, 0, 0);
    };
    Press(IDC_DOWNLOAD);
    EXPECT_EQ(g_quitting.camerasLive, 1);
    DialogView view(FindWindowA(nullptr, kDialogCaption));
    ASSERT_TRUE(view.Exists());
    EXPECT_FALSE(view.Visible());
    EXPECT_EQ(Camera().Live(), 1);
    EXPECT_EQ(FilesIn(cache_), (std::set<std::string>{"1.bmp", "1.wav", "2.bmp"}));
    EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "2");
    EXPECT_FALSE(view.Enabled(IDC_CLEAR_MEMORY)) << "the third picture is on the camera only";
    EXPECT_EQ(FindWindowA(nullptr, "Download in progress"), nullptr);

    Camera().onCall = nullptr;
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
    ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_TRUE(view.Visible());
    Press(IDC_DOWNLOAD);
    EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "3");
    EXPECT_EQ(Camera().made, 1) << "the same camera object";
}

// The application disables and closes the source while the download runs
// inside the source's call: the manager frees the source's library at once,
// but the dialog, its camera object and the library's code stay until the
// download has ended; then they go, and the source opens afresh.
TEST_F(CameraDialogCallsTest, ClosingTheSourceDuringADownloadWaitsForItToEnd)
{
    ThreePictures();
    OpenAndEnable();
    TW_CAPABILITY mechanism{ICAP_XFERMECH, TWON_ONEVALUE, GlobalAlloc(GMEM_MOVEABLE, sizeof(TW_ONEVALUE))};
    auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(mechanism.hContainer));
    *one = TW_ONEVALUE{TWTY_UINT16, TWSX_MEMORY};
    GlobalUnlock(mechanism.hContainer);
    ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &mechanism), TWRC_SUCCESS);
    GlobalFree(mechanism.hContainer);

    Camera().onCall = [this](const std::string& call, int index) {
        if (call == "picture" && index == 1) PostMessageA(quitter_, kQuitSource, 1, 0);
    };
    Press(IDC_DOWNLOAD);
    EXPECT_EQ(g_quitting.closeResult, TWRC_SUCCESS);
    EXPECT_EQ(g_quitting.camerasLive, 1) << "the camera was deleted under the download";
    EXPECT_TRUE(g_quitting.dialogThere) << "the dialog was destroyed under the download";
    EXPECT_EQ(FindWindowA(nullptr, kDialogCaption), nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Download in progress"), nullptr);
    EXPECT_EQ(Camera().Live(), 0);
    EXPECT_EQ(Camera().deleted, 1);
    EXPECT_EQ(FilesIn(cache_), (std::set<std::string>{"1.bmp", "1.wav", "2.bmp"}));

    // Opened again: a new dialog and camera object, the negotiation back at
    // its start.
    Camera().onCall = nullptr;
    OpenAndEnable();
    TW_CAPABILITY current{ICAP_XFERMECH, TWON_DONTCARE16, nullptr};
    ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &current), TWRC_SUCCESS);
    const auto* answer = static_cast<const TW_ONEVALUE*>(GlobalLock(current.hContainer));
    EXPECT_EQ(Value(answer->Item), static_cast<TW_UINT32>(TWSX_NATIVE));
    GlobalUnlock(current.hContainer);
    GlobalFree(current.hContainer);
    Press(IDC_DOWNLOAD);
    DialogView view(FindWindowA(nullptr, kDialogCaption));
    ASSERT_TRUE(view.Exists());
    EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "3");
    EXPECT_EQ(Camera().made, 2);
}

// The dialog's own close box during a download: the download stops, then
// the dialog closes as Close does, asking the application once to close
// the source.
TEST_F(CameraDialogCallsTest, ClosingTheDialogDuringADownloadClosesItAfterwards)
{
    ThreePictures();
    OpenAndEnable();
    HWND dialog = FindWindowA(nullptr, kDialogCaption);
    Camera().onCall = [dialog](const std::string& call, int index) {
        if (call == "picture" && index == 0) PostMessageA(dialog, WM_CLOSE, 0, 0);
    };
    EXPECT_EQ(Press(IDC_DOWNLOAD), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
    DialogView view(dialog);
    EXPECT_FALSE(view.Visible());
    EXPECT_EQ(Camera().Live(), 0);
    EXPECT_EQ(FilesIn(cache_), (std::set<std::string>{"1.bmp", "1.wav"}));
    EXPECT_EQ(view.Text(IDC_PICTURE_COUNT), "1");
}

}  // namespace
