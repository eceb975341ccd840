// The picture cache's side of the dialogs: the thumbnail list, the
// progress dialog, the cache's own files, and the camera dialog's transfer
// buttons.
#include <gtest/gtest.h>

#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DownloadProgressDialog.h"
#include "PictureCache.h"
#include "StillSource.h"
#include "StillSourceResources.h"
#include "ThumbnailList.h"
#include "mfc/afxcmn.h"
#include "source_fixture.h"
#include "win32/memory.h"
#include "win32/paths.h"
#include "win32/window.h"

namespace fs = std::filesystem;
using stillsource_test::DirectSource;
using stillsource_test::StillSourceTest;
using stillsource_test::Value;

namespace {

void Touch(const fs::path& file, const std::string& text = "x")
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

LRESULT CALLBACK PlainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

HWND MakeWindow(HWND parent, DWORD style)
{
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = PlainWindowProc;
    windowClass.lpszClassName = "CacheUiTestWindow";
    RegisterClassA(&windowClass);
    return CreateWindowExA(0, "CacheUiTestWindow", "owner", style, 0, 0, 200, 100, parent, nullptr, nullptr, nullptr);
}

}  // namespace

// The list shows every BMP file of its folder that can be read as a
// picture, and nothing else; its folder is the source's cache folder.
TEST(ThumbnailList, ListsTheReadableBmpFilesOfItsFolder)
{
    mfc::EnsureQt();
    RegisterStillSourceResources();
    CDialog dialog;
    ASSERT_TRUE(dialog.Create(IDD_STILLCAM));
    CThumbnailList list;
    ASSERT_TRUE(list.SubclassDlgItem(IDC_PICTURE_LIST, &dialog));

    fs::create_directories(win32::DriveFolder('c'));
    const fs::path folder = win32::DriveFolder('c') / "thumbs";
    ASSERT_FALSE(fs::exists(folder));
    EXPECT_TRUE(list.SetThumbnailFolder("C:\\thumbs"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_regular_file(folder / kCacheMarkName)) << "made as the source's own";
    EXPECT_EQ(Source().cacheFolder, "C:\\thumbs");
    // Nothing is made off the machine's drives.
    const fs::path host = fs::path(win32::MachineRoot().string() + "-thumbs");
    EXPECT_FALSE(list.SetThumbnailFolder(host.string()));
    EXPECT_FALSE(fs::exists(host));
    EXPECT_FALSE(list.SetThumbnailFolder("thumbs"));
    EXPECT_FALSE(fs::exists(win32::MachineRoot() / "thumbs"));
    EXPECT_TRUE(list.SetThumbnailFolder("C:\\thumbs"));
    EXPECT_EQ(list.GetExtendedStyle(), LVS_EX_UNDERLINEHOT | LVS_EX_INFOTIP | LVS_EX_FLATSB |
                                           LVS_EX_ONECLICKACTIVATE | LVS_EX_TRACKSELECT);

    stillsource_test::WriteBytes(folder / "1.bmp",
                                 stillsource_test::BmpBytes(stillsource_test::MakePicture(320, 240, 1)));
    Touch(folder / "notes.txt");
    Touch(folder / "2.bmp", "not a picture");
    list.ListCachedPictures();
    EXPECT_EQ(list.ThumbnailCount(), 1);
    ASSERT_EQ(list.GetItemCount(), 1);
    EXPECT_EQ(list.GetItemText(0, 0), "1.bmp");
    CImageList* images = list.GetImageList(LVSIL_NORMAL);
    ASSERT_NE(images, nullptr);
    EXPECT_EQ(images->GetImageCount(), 1);
    EXPECT_EQ(images->Image(0)->width(), 80);
    EXPECT_EQ(images->Image(0)->height(), 60);

    list.ClearThumbnails();
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_EQ(images->GetImageCount(), 0);
    EXPECT_EQ(list.ThumbnailCount(), 0);
    dialog.DestroyWindow();
}

// Clearing the cache takes only the files the cache writes, and only from
// a folder the source made for its cache: the folder is a setting, and a
// folder the source did not make (a user's, or one outside the machine's
// drives) keeps even its files of the cache's names.
TEST(PictureCache, ClearingTakesOnlyTheCachesOwnFilesFromItsOwnFolder)
{
    const fs::path drive = win32::DriveFolder('c');
    const fs::path host = fs::path(win32::MachineRoot().string() + "-pictures");
    struct Case {
        const char* name;
        std::string folder;  // as the setting names it
        fs::path path;
        bool made;  // by the source, for its cache
        int deleted;
        std::vector<std::string> left;
    } const cases[] = {
        {"the source's own", "C:\\pictures", drive / "pictures", true, 4,
         {".bmp", "0.bmp", "1a.bmp", "3.bmp", kCacheMarkName, "holiday.bmp", "notes.txt"}},
        {"a user's folder", "C:\\mine", drive / "mine", false, 0,
         {".bmp", "0.bmp", "1.bmp", "1.wav", "12.Wav", "1a.bmp", "2.BMP", "3.bmp", "holiday.bmp", "notes.txt"}},
        {"a host folder", host.string(), host, false, 0,
         {".bmp", "0.bmp", "1.bmp", "1.wav", "12.Wav", "1a.bmp", "2.BMP", "3.bmp", "holiday.bmp", "notes.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(drive);
        if (c.made) {
            ASSERT_TRUE(MakeCacheFolder(c.folder));
        } else {
            fs::create_directories(c.path);
        }
        EXPECT_EQ(IsOwnCacheFolder(c.folder), c.made);
        for (const char* name :
             {"1.bmp", "1.wav", "2.BMP", "12.Wav", "holiday.bmp", "notes.txt", "0.bmp", "1a.bmp", ".bmp"})
            Touch(c.path / name);
        fs::create_directories(c.path / "3.bmp");
        EXPECT_EQ(DeleteCachedFiles(c.folder), c.deleted);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(c.path)) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
    }
    fs::remove_all(host);
    // A mark of the source's own name makes no host folder its own.
    fs::create_directories(host);
    Touch(host / kCacheMarkName);
    Touch(host / "1.bmp");
    EXPECT_FALSE(IsOwnCacheFolder(host.string()));
    EXPECT_EQ(DeleteCachedFiles(host.string()), 0);
    EXPECT_TRUE(fs::exists(host / "1.bmp"));
    fs::remove_all(host);
}

// While it is open the progress dialog keeps its owner's window disabled;
// Cancel raises a flag and leaves it open; the bar keeps its position
// within its range.
TEST(ProgressDialog, CancelIsAFlagAndTheOwnerIsDisabledWhileItIsOpen)
{
    mfc::EnsureQt();
    RegisterStillSourceResources();
    HWND owner = MakeWindow(nullptr, WS_OVERLAPPEDWINDOW);
    HWND child = MakeWindow(owner, WS_CHILD);
    {
        CDownloadProgressDialog progress;
        ASSERT_TRUE(progress.Create(child));
        EXPECT_FALSE(IsWindowEnabled(owner)) << "the top-level owner, not the child given";
        EXPECT_TRUE(progress.IsWindowVisible());
        EXPECT_EQ(progress.GetWindowText(), "Download in progress");

        progress.SetPos(50);
        progress.SetRange(0, 3);
        EXPECT_EQ(progress.GetPos(), 0) << "outside the new range";
        progress.SetPos(2);
        auto* bar = dynamic_cast<CProgressCtrl*>(progress.GetDlgItem(IDC_PROGRESS_BAR));
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->GetPos(), 2);
        progress.SetStatus("Downloading  (2 of 3)");
        EXPECT_EQ(progress.GetDlgItemText(IDC_PROGRESS_TEXT), "Downloading  (2 of 3)");

        EXPECT_FALSE(progress.CheckCancelButton());
        // A click, and a Cancel that comes through the message loop.
        qobject_cast<QPushButton*>(progress.GetDlgItem(IDCANCEL)->GetWidget())->click();
        EXPECT_TRUE(progress.CheckCancelButton(true));
        EXPECT_FALSE(progress.CheckCancelButton());
        PostMessageA(progress.m_hWnd, WM_COMMAND, IDCANCEL, 0);
        EXPECT_TRUE(progress.CheckCancelButton());
        EXPECT_TRUE(progress.IsWindowVisible());
    }
    EXPECT_TRUE(IsWindowEnabled(owner)) << "deleting the open dialog gives the owner back";

    // An owner that was disabled already stays so.
    EnableWindow(owner, FALSE);
    {
        CDownloadProgressDialog progress;
        ASSERT_TRUE(progress.Create(owner));
        progress.DestroyWindow();
    }
    EXPECT_FALSE(IsWindowEnabled(owner));
    DestroyWindow(owner);
}

// Transfer Selected takes the selected pictures in list order, the last
// one first; Transfer All takes at most the table's 60 pictures.
TEST_F(StillSourceTest, TheTransferButtonsFillTheTableInListOrder)
{
    std::vector<stillsource_test::Picture> cached;
    for (int n = 1; n <= 3; ++n) cached.push_back(PutPicture(std::to_string(n) + ".bmp", 320, 240, n));
    DirectSource source;
    source.GoTo(500);
    source.Press(1013);
    auto* list = dynamic_cast<CListCtrl*>(CWnd::FromHandle(GetDlgItem(source.Dialog(), 1005)));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetItemCount(), 3);
    list->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    list->SetItemState(2, LVIS_SELECTED, LVIS_SELECTED);
    source.Press(1015);
    EXPECT_EQ(source.ObservedState(), 600);
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
    EXPECT_EQ(Value(pending.Count), 1) << "3.bmp loaded, 1.bmp waiting";
    TW_UINT32 handle = 0;
    ASSERT_EQ(source.Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE);
    HGLOBAL dib = HandleFromId<HGLOBAL>(handle);
    const auto* pixels = static_cast<const BYTE*>(GlobalLock(dib)) + 40;
    EXPECT_TRUE(std::equal(cached[2].bgr.begin(), cached[2].bgr.end(), pixels));
    GlobalUnlock(dib);
    GlobalFree(dib);

    // 61 pictures: the first 60 of the list are chosen.
    for (int n = 4; n <= 61; ++n) PutPicture(std::to_string(n) + ".bmp", 8, 8, n);
    source.Press(1013);
    ASSERT_EQ(list->GetItemCount(), 61);
    source.Press(1018);
    ASSERT_EQ(source.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
    EXPECT_EQ(Value(pending.Count), 59);
}

// Without a camera library the camera object cannot be made: the dialog
// says so when it opens and again when asked to download, and lists
// nothing.
TEST_F(StillSourceTest, DownloadingWithoutACameraSaysSo)
{
    WriteSettings(1, 0);
    PutPicture("1.bmp", 320, 240, 1);
    DirectSource source;
    source.GoTo(500);
    CWnd* dialog = CWnd::FromHandle(source.Dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->GetDlgItemText(IDC_ERROR_LINE), "#DigitalCamera failure (0)");
    EXPECT_FALSE(dialog->GetDlgItem(IDC_TRANSFER_ALL)->IsWindowEnabled());
    source.Press(1013);
    EXPECT_EQ(dialog->GetDlgItemText(IDC_ERROR_LINE), "#DigitalCamera failure (1)");
    EXPECT_EQ(dialog->GetDlgItemText(IDC_PICTURE_COUNT), "0");
    EXPECT_FALSE(dialog->GetDlgItem(IDC_TRANSFER_ALL)->IsWindowEnabled());
}
