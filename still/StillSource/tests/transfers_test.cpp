// The transfers through the source manager, as an application sees them:
// pictures chosen in the dialog are announced through MSG_PROCESSEVENT and
// taken by memory strips, files or native DIBs; what arrives is the cached
// picture, checked against ImageMagick's reading where a file is involved.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BmpWriter.h"
#include "camward/command.h"
#include "camward/program.h"
#include "source_fixture.h"
#include "win32/memory.h"
#include "win32/paths.h"

namespace fs = std::filesystem;
using stillsource_test::Picture;
using stillsource_test::StillSourceTest;
using stillsource_test::Value;

namespace {

class Transfers : public StillSourceTest {
protected:
    void SetUp() override
    {
        StillSourceTest::SetUp();
        application_ = std::make_unique<twain_testing::Application>();
        ASSERT_EQ(App().OpenManager(), TWRC_SUCCESS);
    }
    void TearDown() override
    {
        if (!application_) return;
        TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
        App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        App().Pump();
        App().CloseSource();
        App().CloseManager();
    }

    void OpenAndEnable(TW_UINT16 mechanism)
    {
        ASSERT_EQ(App().OpenSource(stillsource_test::kProductName), TWRC_SUCCESS) << App().ManagerCondition();
        HGLOBAL one = GlobalAlloc(GMEM_MOVEABLE, sizeof(TW_ONEVALUE));
        auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(one));
        value->ItemType = TWTY_UINT16;
        value->Item = mechanism;
        GlobalUnlock(one);
        TW_CAPABILITY cap{ICAP_XFERMECH, TWON_ONEVALUE, one};
        ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
        GlobalFree(cap.hContainer);
        TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
        ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    }

    HWND Dialog() { return FindWindowA(nullptr, stillsource_test::kDialogCaption); }

    // A click on one of the dialog's buttons, as the user's click reaches
    // the dialog: a message through the application's loop.
    std::vector<TW_UINT16> Press(int id)
    {
        PostMessageA(Dialog(), WM_COMMAND, static_cast<WPARAM>(id), 0);
        return App().Pump();
    }

    // Download (the cache's pictures) and Transfer All.
    std::vector<TW_UINT16> ChooseAll()
    {
        Press(1013);
        return Press(1018);
    }

    TW_IMAGEINFO Info()
    {
        TW_IMAGEINFO info{};
        EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS) << App().SourceCondition();
        return info;
    }

    struct Strips {
        std::vector<TW_UINT32> yOffsets;
        std::vector<TW_UINT16> results;
        Picture picture;
    };

    // A whole memory transfer with buffers of `size`: the picture as
    // bottom-up BGR.
    Strips MemoryTransfer(TW_UINT32 size)
    {
        Strips s;
        TW_IMAGEINFO info = Info();
        s.picture = {info.ImageWidth, info.ImageLength,
                     std::vector<BYTE>(static_cast<size_t>(info.ImageWidth) * info.ImageLength * 3)};
        std::vector<BYTE> buffer(size);
        for (int calls = 0; calls < 2000; ++calls) {
            TW_IMAGEMEMXFER strip{};
            strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, size, buffer.data()};
            TW_UINT16 rc = App().ToSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
            s.results.push_back(rc);
            if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) break;
            EXPECT_EQ(Value(strip.BytesPerRow), static_cast<TW_UINT32>(info.ImageWidth) * 3);
            EXPECT_EQ(Value(strip.BytesWritten), strip.Rows * strip.BytesPerRow);
            s.yOffsets.push_back(Value(strip.YOffset));
            for (TW_UINT32 r = 0; r < strip.Rows; ++r)
                for (int x = 0; x < info.ImageWidth; ++x)
                    for (int c = 0; c < 3; ++c)
                        s.picture.bgr[(static_cast<size_t>(info.ImageLength - 1 - (strip.YOffset + r)) * info.ImageWidth +
                                       x) * 3 + c] = buffer[r * strip.BytesPerRow + x * 3 + (2 - c)];
            if (rc == TWRC_XFERDONE) break;
        }
        return s;
    }

    TW_UINT16 EndTransfer(TW_UINT16* count = nullptr)
    {
        TW_PENDINGXFERS pending{};
        TW_UINT16 rc = App().ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        if (count) *count = pending.Count;
        return rc;
    }

    std::unique_ptr<twain_testing::Application> application_;
    twain_testing::Application& App() { return *application_; }
};

}  // namespace

// Strips of whole rows, top row first: 12 of 40 rows at the largest buffer,
// 480 of one row at the smallest; the last one says the picture is done.
TEST_F(Transfers, MemoryStripsCarryThePictureTopRowFirst)
{
    const struct {
        int width, height;
        TW_UINT32 buffer;
        size_t strips;
        TW_UINT32 rowsPerStrip;
    } table[] = {
        {640, 480, 76800, 12, 40},
        {640, 480, 1920, 480, 1},
        {320, 240, 38400, 6, 40},
    };
    OpenAndEnable(TWSX_MEMORY);
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.width) + " at " + std::to_string(row.buffer));
        Picture cached = PutPicture("1.bmp", row.width, row.height, row.width + static_cast<int>(row.buffer));
        EXPECT_EQ(ChooseAll(), std::vector<TW_UINT16>{MSG_XFERREADY});
        Strips strips = MemoryTransfer(row.buffer);
        ASSERT_EQ(strips.results.size(), row.strips);
        EXPECT_EQ(strips.results.back(), TWRC_XFERDONE);
        for (size_t i = 0; i + 1 < strips.results.size(); ++i) EXPECT_EQ(strips.results[i], TWRC_SUCCESS);
        for (size_t i = 0; i < strips.yOffsets.size(); ++i) EXPECT_EQ(strips.yOffsets[i], i * row.rowsPerStrip);
        EXPECT_TRUE(strips.picture.bgr == cached.bgr);
        EXPECT_EQ(EndTransfer(), TWRC_SUCCESS);
    }
    // A buffer below the smallest is refused, the picture stays ready.
    PutPicture("1.bmp", 640, 480, 9);
    ChooseAll();
    std::vector<BYTE> small(1919);
    TW_IMAGEMEMXFER strip{};
    strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, 1919, small.data()};
    EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip), TWRC_FAILURE);
    EXPECT_EQ(App().SourceCondition(), TWCC_BADVALUE);
    EXPECT_EQ(MemoryTransfer(38400).results.back(), TWRC_XFERDONE);
}

// The last picture chosen goes first. With Pending=0 every MSG_ENDXFER
// reports 0 and the next picture is announced through the message loop;
// with Pending=1 it reports how many still wait.
TEST_F(Transfers, ChosenPicturesComeLastFirstAndAreAnnouncedOneByOne)
{
    for (int pending : {0, 1}) {
        SCOPED_TRACE(pending);
        WriteSettings(0, pending);
        std::vector<Picture> cached;
        for (int n = 1; n <= 3; ++n) cached.push_back(PutPicture(std::to_string(n) + ".bmp", 320, 240, n * 10 + pending));
        OpenAndEnable(TWSX_MEMORY);
        EXPECT_EQ(ChooseAll(), std::vector<TW_UINT16>{MSG_XFERREADY});
        std::vector<TW_UINT16> counts;
        for (int taken = 0; taken < 3; ++taken) {
            Strips strips = MemoryTransfer(38400);
            EXPECT_TRUE(strips.picture.bgr == cached[static_cast<size_t>(2 - taken)].bgr) << "picture " << taken;
            TW_UINT16 count = 0;
            ASSERT_EQ(EndTransfer(&count), TWRC_SUCCESS);
            counts.push_back(count);
            std::vector<TW_UINT16> announced = App().Pump();
            EXPECT_EQ(announced.size(), taken < 2 ? 1u : 0u) << "after picture " << taken;
        }
        EXPECT_EQ(counts, pending ? (std::vector<TW_UINT16>{1, 0, 0}) : (std::vector<TW_UINT16>{0, 0, 0}));
        // Nothing is left: the source is back in state 5.
        TW_IMAGEINFO info{};
        EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
        EXPECT_EQ(App().SourceCondition(), TWCC_SEQERROR);
        TearDown();
        ASSERT_EQ(App().OpenManager(), TWRC_SUCCESS);
        for (int n = 1; n <= 3; ++n) fs::remove(cache_ / (std::to_string(n) + ".bmp"));
    }
}

// The native transfer's DIB and the file transfer's BMP are the cached
// picture; ImageMagick reads the files both make.
TEST_F(Transfers, NativeAndFileTransfersGiveTheCachedPicture)
{
    Picture cached = PutPicture("1.bmp", 320, 240, 5);
    OpenAndEnable(TWSX_NATIVE);
    ChooseAll();
    TW_UINT32 handle = 0;
    ASSERT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE) << App().SourceCondition();
    HGLOBAL dib = HandleFromId<HGLOBAL>(handle);
    ASSERT_GE(GlobalSize(dib), sizeof(BITMAPINFOHEADER) + 320u * 240 * 3);
    const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
    EXPECT_EQ(header->biWidth, 320);
    EXPECT_EQ(header->biHeight, 240);
    EXPECT_EQ(header->biBitCount, 24);
    const auto* pixels = reinterpret_cast<const BYTE*>(header + 1);
    EXPECT_TRUE(std::equal(cached.bgr.begin(), cached.bgr.end(), pixels));
    // As a BMP file, for ImageMagick.
    BITMAPFILEHEADER fileHeader{kBitmapFileType, static_cast<DWORD>(14 + GlobalSize(dib)), 0, 0, 54};
    {
        std::ofstream out(cache_ / "native.bmp", std::ios::binary);
        out.write(reinterpret_cast<const char*>(&fileHeader), sizeof fileHeader);
        out.write(static_cast<const char*>(static_cast<const void*>(header)), static_cast<std::streamsize>(GlobalSize(dib)));
    }
    GlobalUnlock(dib);
    GlobalFree(dib);
    EXPECT_TRUE(stillsource_test::ReadWithImageMagick(cache_ / "native.bmp").bgr == cached.bgr);
    fs::remove(cache_ / "native.bmp");
    ASSERT_EQ(EndTransfer(), TWRC_SUCCESS);

    // The same picture again, this time to a file.
    ChooseAll();
    TW_SETUPFILEXFER setup{};
    std::snprintf(setup.FileName, sizeof setup.FileName, "C:\\out\\picture.bmp");
    setup.Format = TWFF_BMP;
    fs::create_directories(win32::DriveFolder('c') / "out");
    ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
    ASSERT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
    const fs::path written = win32::DriveFolder('c') / "out" / "picture.bmp";
    EXPECT_EQ(fs::file_size(written), 230454u);
    EXPECT_TRUE(stillsource_test::ReadWithImageMagick(written).bgr == cached.bgr);
    EXPECT_EQ(EndTransfer(), TWRC_SUCCESS);

    // Nothing is written where the old fixed name was.
    EXPECT_FALSE(fs::exists(win32::DriveFolder('c') / "tmp.bmp"));
}

// A picture whose size the application did not accept is sent at the size
// it did: the layout, the physical size and the picture always agree.
TEST_F(Transfers, PicturesComeAtTheNegotiatedSize)
{
    Picture big = PutPicture("1.bmp", 640, 480, 3);
    ASSERT_EQ(App().OpenSource(stillsource_test::kProductName), TWRC_SUCCESS);
    HGLOBAL one = GlobalAlloc(GMEM_MOVEABLE, sizeof(TW_ONEVALUE));
    auto* value = static_cast<TW_ONEVALUE*>(GlobalLock(one));
    value->ItemType = TWTY_FIX32;
    value->Item = 320;
    GlobalUnlock(one);
    TW_CAPABILITY cap{ICAP_XRESOLUTION, TWON_ONEVALUE, one};
    ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
    GlobalFree(cap.hContainer);
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<TW_HANDLE>(App().Window())};
    ASSERT_EQ(App().ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    ChooseAll();
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
    TW_IMAGEINFO info = Info();
    EXPECT_EQ(Value(info.ImageWidth), 320);
    EXPECT_EQ(Value(info.ImageLength), 240);
    EXPECT_EQ(Value(layout.Frame.Right.Whole), 320);
    EXPECT_EQ(Value(layout.Frame.Bottom.Whole), 240);
    Strips strips = MemoryTransfer(76800);
    // Each pixel is the mean of the four it stands for.
    for (int y : {0, 100, 239})
        for (int x : {0, 150, 319})
            for (int c = 0; c < 3; ++c) {
                const int sum = big.At(2 * x, 2 * y, c) + big.At(2 * x + 1, 2 * y, c) + big.At(2 * x, 2 * y + 1, c) +
                                big.At(2 * x + 1, 2 * y + 1, c);
                EXPECT_EQ(strips.picture.At(x, y, c), (sum + 2) / 4) << x << "," << y << "," << c;
            }
}

// Cached pictures the source cannot send (another depth, more pixels than
// its buffer holds) are passed over: the next chosen picture comes; when
// none can be sent, every transfer is refused rather than send a stale or
// empty picture.
TEST_F(Transfers, PicturesTheSourceCannotSendArePassedOver)
{
    Picture good = PutPicture("1.bmp", 320, 240, 7);
    PutPicture("2.bmp", 800, 600, 8);
    bmptest::BmpSpec grey;
    grey.width = 8;
    grey.height = 8;
    grey.bits = 8;
    grey.palette = bmptest::GreyPalette(256);
    grey.pixels.assign(64, 0x80);
    stillsource_test::WriteBytes(cache_ / "3.bmp", bmptest::MakeBmp(grey));
    OpenAndEnable(TWSX_MEMORY);
    Press(1013);
    ASSERT_EQ(Press(1018), std::vector<TW_UINT16>{MSG_XFERREADY});
    // 3.bmp and 2.bmp come first in the table's order and cannot be sent.
    Strips strips = MemoryTransfer(38400);
    EXPECT_TRUE(strips.picture.bgr == good.bgr);
    EXPECT_EQ(EndTransfer(), TWRC_SUCCESS);
    EXPECT_TRUE(App().Pump().empty());

    fs::remove(cache_ / "1.bmp");
    Press(1013);
    ASSERT_EQ(Press(1018), std::vector<TW_UINT16>{MSG_XFERREADY});
    std::vector<BYTE> buffer(38400);
    TW_IMAGEMEMXFER strip{};
    strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, 38400, buffer.data()};
    EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip), TWRC_FAILURE);
    EXPECT_EQ(App().SourceCondition(), TWCC_OPERATIONERROR);
    TW_UINT32 handle = 0;
    EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_FAILURE);
    EXPECT_EQ(App().SourceCondition(), TWCC_OPERATIONERROR);
    EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_FAILURE);
    EXPECT_EQ(App().SourceCondition(), TWCC_OPERATIONERROR);
    EXPECT_EQ(EndTransfer(), TWRC_SUCCESS);
}

// A transfer announced when none of the chosen pictures could be loaded has
// no picture to describe: its image information is refused as its
// transfers are, whether a picture was sent before in this opening (whose
// size it must not report) or none was (0 x 0).
TEST_F(Transfers, ImageInformationIsRefusedWithoutALoadedPicture)
{
    bmptest::BmpSpec grey;
    grey.width = 8;
    grey.height = 8;
    grey.bits = 8;
    grey.palette = bmptest::GreyPalette(256);
    grey.pixels.assign(64, 0x80);
    for (bool sentBefore : {false, true}) {
        SCOPED_TRACE(sentBefore ? "a picture was sent before" : "nothing sent before");
        OpenAndEnable(TWSX_MEMORY);
        if (sentBefore) {
            PutPicture("1.bmp", 640, 480, 4);
            ASSERT_EQ(ChooseAll(), std::vector<TW_UINT16>{MSG_XFERREADY});
            EXPECT_EQ(MemoryTransfer(76800).results.back(), TWRC_XFERDONE);
            ASSERT_EQ(EndTransfer(), TWRC_SUCCESS);
            fs::remove(cache_ / "1.bmp");
        }
        stillsource_test::WriteBytes(cache_ / "2.bmp", bmptest::MakeBmp(grey));
        ASSERT_EQ(ChooseAll(), std::vector<TW_UINT16>{MSG_XFERREADY});
        TW_IMAGEINFO info{};
        EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
        EXPECT_EQ(App().SourceCondition(), TWCC_OPERATIONERROR);
        TW_EXTIMAGEINFO ext{};
        EXPECT_EQ(App().ToSource(DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, &ext), TWRC_FAILURE);
        EXPECT_EQ(App().SourceCondition(), TWCC_OPERATIONERROR);
        EXPECT_EQ(EndTransfer(), TWRC_SUCCESS);
        fs::remove(cache_ / "2.bmp");
        TearDown();
        ASSERT_EQ(App().OpenManager(), TWRC_SUCCESS);
    }
}

// The dialog's close sends MSG_CLOSEDSREQ once, through the message loop.
TEST_F(Transfers, ClosingTheDialogAsksTheApplicationOnceToClose)
{
    OpenAndEnable(TWSX_NATIVE);
    EXPECT_TRUE(Press(1015).empty()) << "Transfer Selected with nothing selected announces nothing";
    // Escape, as a key the dialog gets through the loop.
    PostMessageA(Dialog(), 0x0100 /* WM_KEYDOWN */, 0x1B /* VK_ESCAPE */, 0);
    EXPECT_EQ(App().Pump(), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
    EXPECT_FALSE(IsWindowVisible(Dialog()));
    PostMessageA(Dialog(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(App().Pump().empty());
}

// The test application, a process of its own, walks the source through
// the manager from state 3 to 7 and back with each transfer mode, probing
// in every state that the source refuses what that state does not allow;
// its pictures are the cached ones.
TEST_F(Transfers, TheTestApplicationTakesEveryPictureInEveryMode)
{
    std::vector<Picture> cached = {PutPicture("1.bmp", 640, 480, 1), PutPicture("2.bmp", 320, 240, 2)};
    const fs::path out = win32::DriveFolder('c') / "testapp";
    fs::create_directories(out);
    const std::string program = std::string(std::getenv("CAMWARD_BUILD_DIR")) + "/bin/twain-testapp";
    std::string log;
    const int status = camward_testing::RunCommand(
        "LSAN_OPTIONS=" + camward_testing::ProgramProcess::LeakOptions() + " '" + program + "' --source '" +
            stillsource_test::kProductName + "' --mode all --buffer 19200 --probe --out '" + out.string() +
            "' --dialog '" + stillsource_test::kDialogCaption + "' --press 1013 --press 1018 2>&1",
        &log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("FAIL"), std::string::npos) << log;
    for (int state : {4, 5, 6, 7}) EXPECT_NE(log.find("probe state " + std::to_string(state)), std::string::npos);
    for (const char* mode : {"native", "file", "memory"}) {
        SCOPED_TRACE(mode);
        // Transfer All lists 1.bmp, 2.bmp; the last chosen comes first.
        EXPECT_TRUE(stillsource_test::ReadWithImageMagick(out / (std::string(mode) + "-1.bmp")).bgr == cached[1].bgr);
        EXPECT_TRUE(stillsource_test::ReadWithImageMagick(out / (std::string(mode) + "-2.bmp")).bgr == cached[0].bgr);
    }
}
