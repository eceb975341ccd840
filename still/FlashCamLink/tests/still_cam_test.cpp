// The digital camera end to end, as StillSource uses it: CreateDigitalCamera
// finds the simulated Lumacord device, the reader uploads the simulated
// flash camera's contents through the private graph, and the pictures and
// clips that come out are the ones the camera stored - or the calls fail
// when the camera's data are broken, incomplete or never come. All time is
// the manual clock's.
#include "StillCam.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DebugPrint.h"
#include "camward/command.h"
#include "com/live.h"
#include "dshow/testing/servers.h"
#include "flashcam_testing.h"
#include "win32/errors.h"

namespace {

using devices::FlashCamera;
using devices::FlashContent;
using devices::FlashSourceItem;
using namespace flashcam_testing;

class StillCamTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_flashcam"}));
        ResetDevices();
    }
    void TearDown() override { flashcamlink::SetDebugSink(nullptr); }

    // The camera, through the library's export; the driver watches its
    // reader.
    CStillCam* Create()
    {
        IKDDigitalCamera* made = nullptr;
        const HRESULT hr = CreateDigitalCamera(&made);
        EXPECT_EQ(hr, S_OK);
        camera_.reset(made);
        auto* cam = dynamic_cast<CStillCam*>(made);
        if (cam != nullptr) driver_.Watch([cam] { return cam->ReaderThreadId(); }, [cam] { return cam->ReaderFinished(); });
        return cam;
    }

    void Load(const FlashContent& content) { devices::SimFlashCamera().LoadFlash(content.image); }

    // Runs the clock until the reader has ended.
    bool RunToEnd() { return driver_.RunUntil([this] { return Cam()->ReaderFinished(); }, 200000); }

    CStillCam* Cam() { return static_cast<CStillCam*>(camera_.get()); }

    // Every picture and clip of `content` read back, equal to what the
    // camera stored.
    void ExpectAllPictures(const FlashContent& content)
    {
        int count = -1;
        ASSERT_EQ(camera_->GetPictureCount(&count), S_OK);
        ASSERT_EQ(count, static_cast<int>(content.items.size()));
        for (int i = 0; i < count; ++i) ExpectPicture(i, content.items[static_cast<std::size_t>(i)]);
    }

    void ExpectPicture(int index, const FlashSourceItem& item, IKDDigitalCamera* camera = nullptr)
    {
        SCOPED_TRACE("picture " + std::to_string(index));
        if (camera == nullptr) camera = camera_.get();
        PictureParams params{};
        ASSERT_EQ(camera->GetPictureParams(index, &params), S_OK);
        const int width = item.storedWidth == 336 || item.storedWidth == 320 ? 320 : 640;
        EXPECT_EQ(params.bmiHeader.biWidth, width);
        EXPECT_EQ(params.bmiHeader.biHeight, item.height);
        ASSERT_EQ(params.bmiHeader.biSizeImage, static_cast<DWORD>(width * item.height * 3));
        EXPECT_EQ(params.audioBytes, static_cast<LONG>(item.clip.size()));
        std::vector<BYTE> picture(params.bmiHeader.biSizeImage);
        std::vector<BYTE> sound(static_cast<std::size_t>(params.audioBytes), 0xEE);
        ASSERT_EQ(camera->GetPicture(index, picture.data(), static_cast<int>(picture.size()),
                                     sound.empty() ? nullptr : sound.data(), static_cast<int>(sound.size())),
                  S_OK);
        EXPECT_TRUE(picture == ExpectedBgr(item)) << "the picture differs from the one stored";
        EXPECT_TRUE(sound == item.clip) << "the clip differs";
    }

    HRESULT Picture(int index, int sizeAdjust = 0)
    {
        PictureParams params{};
        if (FAILED(camera_->GetPictureParams(index, &params))) params.bmiHeader.biSizeImage = 320 * 240 * 3;
        std::vector<BYTE> picture(params.bmiHeader.biSizeImage + 1);
        return camera_->GetPicture(index, picture.data(), static_cast<int>(params.bmiHeader.biSizeImage) + sizeAdjust,
                                   nullptr, 0);
    }

    HRESULT Params(int index)
    {
        PictureParams params{};
        return camera_->GetPictureParams(index, &params);
    }

    win32::ManualClock clock_;
    win32::ScopedClock use_{clock_};
    com::ComScope com_;
    ClockDriver driver_{clock_};
    std::unique_ptr<IKDDigitalCamera> camera_;
};

// A flash of the given items, compressed and laid out by the camera.
FlashContent Content(std::vector<FlashSourceItem> items) { return devices::MakeFlashContent(std::move(items)); }

FlashSourceItem Compressed(int width, int height, int seed, std::size_t clip)
{
    FlashSourceItem item;
    item.compressed = true;
    item.formatCode = devices::kFlashFormatCompressed;
    item.storedWidth = width;
    item.height = height;
    item.yuv = devices::SyntheticYuvPicture(width, height, seed);
    item.hasClip = clip > 0;
    item.clip = devices::MuLawTone(clip, 500.0);
    return item;
}

FlashSourceItem Uncompressed(int width, int height, int formatCode, std::size_t clip)
{
    FlashSourceItem item;
    item.formatCode = formatCode;
    item.storedWidth = width;
    item.height = height;
    item.yuy2 = devices::SyntheticYuy2Picture(width, height, formatCode);
    item.hasClip = clip > 0;
    item.clip = devices::MuLawTone(clip, 700.0);
    return item;
}

// The camera's stored pictures of every kind, with their clips, come back
// exactly; the bridge is commanded in the protocol's order and triggered
// once the upload is complete.
TEST_F(StillCamTest, UploadGivesBackEveryPictureAndClipTheCameraStored)
{
    const FlashContent demo = devices::DemoFlashContent();
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    ExpectAllPictures(demo);

    using devices::Transfer;
    const std::vector<FlashCamera::RegisterAccess> expected = {
        {Transfer::Read, 7, 0x30, 0},  {Transfer::Write, 7, 0xB0, 0}, {Transfer::Read, 0x42, 0, 0},
        {Transfer::Write, 0x42, 2, 0}, {Transfer::Read, 0x42, 2, 0},  {Transfer::Write, 0x42, 4, 0},
        {Transfer::Read, 0x42, 0, 0},  {Transfer::Read, 7, 0xB0, 0},  {Transfer::Write, 7, 0x30, 0},
    };
    EXPECT_EQ(devices::SimFlashCamera().RegisterLog(), expected);
    EXPECT_GE(devices::SimBulkPipe().Flushes(), 1) << "the trigger after the complete upload";
    // The camera sends its whole chip; the reader stops it at the
    // directory's end and keeps no more than that and what was on its way.
    EXPECT_LT(devices::SimFlashCamera().BytesSent(), devices::kFlashChipBytes);
}

// Pictures are there as soon as their bytes are, while the upload runs;
// callers on several threads at once each get theirs.
TEST_F(StillCamTest, PicturesComeWhileTheUploadRuns)
{
    const FlashContent demo = devices::DemoFlashContent();
    ASSERT_TRUE(Create());
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<bool> readerRan{false};
    for (int i : {0, 2, 1}) {
        workers.push_back(std::make_unique<Worker>([this, i, &demo, &readerRan] {
            ExpectPicture(i, demo.items[static_cast<std::size_t>(i)]);
            if (Cam()->ReaderFinished()) readerRan = true;
        }));
    }
    std::vector<Worker*> watched;
    for (auto& w : workers) watched.push_back(w.get());
    ASSERT_TRUE(driver_.RunUntil(
        [&] { return std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w->done.load(); }); },
        200000, watched));
    EXPECT_FALSE(readerRan.load()) << "the first pictures came before the upload ended";
    workers.clear();
    ASSERT_TRUE(RunToEnd());
}

// A camera that sends exactly what its directory spans leaves the last
// bytes in the bridge until the bridge is triggered; they come all the same,
// and so does a directory shorter than one bulk transfer. A camera that
// still reads busy after its last byte never looks quiet: its last bytes
// come once it has been stopped, also to a caller that waits for the last
// picture while the upload runs.
TEST_F(StillCamTest, ExactSizeCameraDeliversItsLastBytes)
{
    struct Case {
        const char* name;
        FlashContent content;
    } const cases[] = {
        {"the stored pictures", devices::DemoFlashContent()},
        {"one compressed picture with a clip", Content({Compressed(320, 240, 8, 2222)})},
        {"an empty flash", Content({})},
    };
    for (const Case& c : cases) {
        for (bool busy : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (busy ? ", busy after its last byte" : ", idle after its last byte"));
            camera_.reset();
            ResetDevices();
            Load(c.content);
            devices::SimFlashCamera().SetUploadExtent(FlashCamera::UploadExtent::UsedFlash);
            devices::SimFlashCamera().SetBusyAfterUpload(busy);
            ASSERT_TRUE(Create());
            std::unique_ptr<Worker> caller;
            if (!c.content.items.empty()) {
                const int last = static_cast<int>(c.content.items.size()) - 1;
                caller = std::make_unique<Worker>([this, last, &c] { ExpectPicture(last, c.content.items.back()); });
            }
            std::vector<Worker*> watched;
            if (caller) watched.push_back(caller.get());
            ASSERT_TRUE(driver_.RunUntil([&] { return Cam()->ReaderFinished() && (!caller || caller->done.load()); },
                                         200000, watched));
            caller.reset();
            ExpectAllPictures(c.content);
            EXPECT_EQ(devices::SimFlashCamera().BytesSent(), std::max<std::size_t>(c.content.image.size(), 1024));
        }
    }
}

// A camera that sends slowly leaves long quiet spells between samples: the
// bridge is triggered only once the camera has sent all it will (its last
// bytes are then in the bridge), never while it is still sending.
TEST_F(StillCamTest, ASlowCameraIsNotTriggeredWhileItSends)
{
    const FlashContent content = Content({Compressed(320, 240, 5, 1200)});
    Load(content);
    devices::SimFlashCamera().SetUploadExtent(FlashCamera::UploadExtent::UsedFlash);
    devices::SimFlashCamera().SetBytesPerMs(40);  // a transfer about every 100 ms
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    ExpectAllPictures(content);
    EXPECT_LE(devices::SimBulkPipe().Flushes(), 2) << "triggered while the camera still sent";
}

// A capture graph that will not start: the reader restores the bridge's
// bulk control at once and ends without commanding an upload; the camera
// has no directory to give.
TEST_F(StillCamTest, AGraphThatWillNotStartEndsTheReaderAtOnce)
{
    FaultyGraphs graphs(FaultyGraphs::Fault::WillNotRun);
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    EXPECT_LT(clock_.NowMs(), 100) << "nothing waited for";
    using devices::Transfer;
    const std::vector<FlashCamera::RegisterAccess> expected = {
        {Transfer::Read, 7, 0x30, 0},
        {Transfer::Write, 7, 0xB0, 0},
        {Transfer::Read, 7, 0xB0, 0},
        {Transfer::Write, 7, 0x30, 0},
    };
    EXPECT_EQ(devices::SimFlashCamera().RegisterLog(), expected);
    EXPECT_EQ(devices::SimFlashCamera().BytesSent(), 0u);
    int count = -1;
    EXPECT_EQ(camera_->GetPictureCount(&count), E_FAIL);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Params(0), E_INVALIDARG);
}

// A camera too slow to send its flash within 150 s of the camera object's
// making: the reader stops it then, and every wait ends then too. The
// pictures whose bytes came are handed out; the others are refused as not
// there, also to a caller that waited for one of them.
TEST_F(StillCamTest, EverythingEndsOneHundredFiftySecondsAfterTheCameraWasMade)
{
    const FlashContent demo = devices::DemoFlashContent();
    constexpr std::uint32_t kBytesPerMs = 3;  // a transfer about every 1.4 s
    constexpr std::size_t kSentBy150s = 150000 * kBytesPerMs;
    devices::SimFlashCamera().SetBytesPerMs(kBytesPerMs);
    ASSERT_TRUE(Create());
    const int last = static_cast<int>(demo.items.size()) - 1;
    ASSERT_GT(demo.records[static_cast<std::size_t>(last)].image, kSentBy150s) << "the last picture does not come in time";
    HRESULT waited = S_OK;
    std::int64_t answeredAt = 0;
    Worker caller([&] {
        PictureParams params{};
        waited = camera_->GetPictureParams(last, &params);
        answeredAt = clock_.NowMs();
    });
    ASSERT_TRUE(driver_.RunUntil([&] { return caller.done.load() && Cam()->ReaderFinished(); }, 200000, {&caller}));
    EXPECT_EQ(waited, E_ABORT);
    EXPECT_GE(answeredAt, 150000);
    EXPECT_LT(answeredAt, 150100);
    const auto log = devices::SimFlashCamera().RegisterLog();
    const auto stop =
        std::find(log.begin(), log.end(), FlashCamera::RegisterAccess{devices::Transfer::Write, 0x42, 4, 0});
    ASSERT_NE(stop, log.end()) << "the upload was stopped";
    EXPECT_GE(stop->atMs, 150000);
    EXPECT_LT(stop->atMs, 150100);
    BYTE bulk = 0;
    ASSERT_TRUE(devices::SimFlashCamera().ReadRegister(7, bulk));
    EXPECT_EQ(bulk, 0x30);

    int count = -1;
    ASSERT_EQ(camera_->GetPictureCount(&count), S_OK);
    ASSERT_EQ(count, static_cast<int>(demo.items.size()));
    int whole = 0;
    for (int i = 0; i < count; ++i) {
        const devices::FlashRecord& r = demo.records[static_cast<std::size_t>(i)];
        const std::size_t end = r.next == 0x3FFFFF ? r.audio : r.next;
        if (end + devices::BridgeBulkPipe::kTransferBytes <= kSentBy150s) {
            ExpectPicture(i, demo.items[static_cast<std::size_t>(i)]);
            ++whole;
        } else if (r.image > kSentBy150s) {
            EXPECT_EQ(Params(i), E_ABORT) << i;
            EXPECT_EQ(Picture(i), E_ABORT) << i;
        }
    }
    EXPECT_GE(whole, 1);
}

// The camera's flash is empty: no pictures, and the upload of its empty
// directory counts as complete (the trigger follows it).
TEST_F(StillCamTest, EmptyFlashHasNoPictures)
{
    Load(Content({}));
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    int count = -1;
    EXPECT_EQ(camera_->GetPictureCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Params(0), E_INVALIDARG);
    EXPECT_EQ(Picture(0), E_INVALIDARG);
    EXPECT_GE(devices::SimBulkPipe().Flushes(), 1);
}

// A camera that never sends anything is a failure: the upload is stopped
// 5 s after the camera object was made, and the failure is known once the
// stopped camera's bridge has had 2 s to hand on anything it held.
TEST_F(StillCamTest, CameraThatNeverAnswersFailsAfterFiveSeconds)
{
    devices::SimFlashCamera().SetAnswering(false);
    ASSERT_TRUE(Create());
    int count = -1;
    HRESULT result = S_OK;
    Worker caller([&] { result = camera_->GetPictureCount(&count); });
    ASSERT_TRUE(driver_.RunUntil([&] { return caller.done.load(); }, 200000, {&caller}));
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(count, 0);
    EXPECT_GE(clock_.NowMs(), 7000);
    EXPECT_LT(clock_.NowMs(), 7100);
    ASSERT_TRUE(RunToEnd());
    const auto log = devices::SimFlashCamera().RegisterLog();
    const auto stop =
        std::find(log.begin(), log.end(), FlashCamera::RegisterAccess{devices::Transfer::Write, 0x42, 4, 0});
    ASSERT_NE(stop, log.end()) << "the upload was stopped";
    EXPECT_GE(stop->atMs, 5000);
    EXPECT_LT(stop->atMs, 5100);
    EXPECT_GE(devices::SimBulkPipe().Flushes(), 1) << "the bridge was asked for what it held";
    BYTE bulk = 0;
    ASSERT_TRUE(devices::SimFlashCamera().ReadRegister(7, bulk));
    EXPECT_EQ(bulk, 0x30) << "bulk control back off";
    EXPECT_EQ(Params(0), E_INVALIDARG);
}

// A camera that stops part way: what came before stands, the picture it
// stopped in and those after it are refused as cut short.
TEST_F(StillCamTest, TruncatedUploadRefusesWhatDidNotCome)
{
    const FlashContent demo = devices::DemoFlashContent();
    const devices::FlashRecord& cut = demo.records[3];
    devices::SimFlashCamera().StopSendingAfter(cut.image + 20000);
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    int count = -1;
    ASSERT_EQ(camera_->GetPictureCount(&count), S_OK);
    ASSERT_EQ(count, 6);
    for (int i = 0; i < 3; ++i) ExpectPicture(i, demo.items[static_cast<std::size_t>(i)]);
    EXPECT_EQ(Params(3), S_OK) << "its header came";
    EXPECT_EQ(Picture(3), E_ABORT);
    for (int i = 4; i < 6; ++i) {
        EXPECT_EQ(Params(i), E_ABORT) << i;
        EXPECT_EQ(Picture(i), E_ABORT) << i;
    }
}

// Bytes the bridge lost mark the upload cut short where they went: the
// items before stand, the later ones are refused, and the trigger's own
// flagged samples after a complete upload never count as such a gap.
TEST_F(StillCamTest, LostBytesCutTheUploadShortWhereTheyWent)
{
    const FlashContent demo = devices::DemoFlashContent();
    devices::SimBulkPipe().LoseBytes(demo.records[2].image + 50000, 64);
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    for (int i = 0; i < 2; ++i) ExpectPicture(i, demo.items[static_cast<std::size_t>(i)]);
    EXPECT_EQ(Params(2), S_OK);
    EXPECT_EQ(Picture(2), E_ABORT);
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(Params(i), E_ABORT) << i;
        EXPECT_EQ(Picture(i), E_ABORT) << i;
    }
}

// Directories that a sound camera does not write: the records up to the
// first bad one stand (none: a failure), and offsets that point past the
// flash are refused instead of read.
TEST_F(StillCamTest, CorruptDirectoriesFailWithoutReadingPastTheFlash)
{
    const FlashContent one = Content({Compressed(320, 240, 3, 1500)});
    const devices::FlashRecord r = one.records[0];
    auto withRecords = [&](std::vector<devices::FlashRecord> records) {
        std::vector<std::uint8_t> image = one.image;
        std::fill(image.begin(), image.begin() + 1024, 0xFF);
        for (std::size_t i = 0; i < records.size(); ++i) {
            std::uint8_t* at = &image[10 * i];
            at[0] = 1;
            for (int k = 0; k < 3; ++k) {
                at[1 + k] = static_cast<std::uint8_t>(records[i].image >> (8 * k));
                at[4 + k] = static_cast<std::uint8_t>(records[i].audio >> (8 * k));
                at[7 + k] = static_cast<std::uint8_t>(records[i].next >> (8 * k));
            }
        }
        return image;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        HRESULT countResult;
        int count;
        HRESULT params;
        HRESULT picture;
    } const cases[] = {
        {"first record bad", withRecords({{1, r.image, r.image + 1000, r.next}}), E_FAIL, 0, E_INVALIDARG, E_INVALIDARG},
        {"second record bad", withRecords({r, {1, r.next, r.next + 10, r.next + 20}}), S_OK, 1, S_OK, S_OK},
        {"clip past the flash", withRecords({{1, r.image, r.audio, 0x3FFFF0}}), S_OK, 1, E_UNEXPECTED, E_FAIL},
        {"picture in erased flash", withRecords({{1, 0x1FF000, 0x200000, 0x3FFFFF}}), S_OK, 1, E_INVALIDARG, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera_.reset();
        ResetDevices();
        devices::SimFlashCamera().LoadFlash(c.image);
        ASSERT_TRUE(Create());
        ASSERT_TRUE(RunToEnd());
        int count = -1;
        EXPECT_EQ(camera_->GetPictureCount(&count), c.countResult);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(Params(0), c.params);
        EXPECT_EQ(Picture(0), c.picture);
        if (c.picture == S_OK) ExpectPicture(0, one.items[0]);
    }
}

// A header of a size no camera stores ends header parsing there: the count
// still holds every item, that picture and the later ones have no header.
TEST_F(StillCamTest, UnsupportedHeaderEndsHeaderParsing)
{
    FlashContent demo = devices::DemoFlashContent();
    std::uint8_t* header = &demo.image[demo.records[1].image];
    header[8] = 352 & 0xFF;
    header[9] = 352 >> 8;
    header[10] = 288 & 0xFF;
    header[11] = 288 >> 8;
    Load(demo);
    std::vector<std::string> debug;
    flashcamlink::SetDebugSink([&](const std::string& text) { debug.push_back(text); });
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    int count = -1;
    ASSERT_EQ(camera_->GetPictureCount(&count), S_OK);
    EXPECT_EQ(count, 6);
    ExpectPicture(0, demo.items[0]);
    for (int i = 1; i < 6; ++i) {
        EXPECT_EQ(Params(i), E_INVALIDARG) << i;
        EXPECT_EQ(Picture(i), E_FAIL) << i;
    }
    EXPECT_NE(std::find(debug.begin(), debug.end(), "EX - Internal error: width is 352 height is 288"), debug.end());
}

// Stored layouts nothing reads are not implemented, whatever their code; a
// picture whose data do not decode fails; neither is handed out as a
// picture.
TEST_F(StillCamTest, PicturesThatCannotBeMadeFail)
{
    FlashSourceItem broken = Compressed(320, 240, 6, 0);
    FlashContent content = Content({Uncompressed(320, 240, 20, 100), Uncompressed(320, 240, 5, 0), broken,
                                    Uncompressed(320, 240, devices::kFlashFormatYuy2, 0)});
    // Picture 2's first luma mode becomes a copy from above on its key row.
    std::uint8_t& mode = content.image[content.records[2].image + 16];
    mode = static_cast<std::uint8_t>((mode & 0x3F) | 0x80);
    Load(content);
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    std::vector<BYTE> picture(320 * 240 * 3, 0x77);
    EXPECT_EQ(camera_->GetPicture(0, picture.data(), static_cast<int>(picture.size()), nullptr, 0), E_NOTIMPL);
    EXPECT_EQ(camera_->GetPicture(1, picture.data(), static_cast<int>(picture.size()), nullptr, 0), E_NOTIMPL);
    EXPECT_EQ(camera_->GetPicture(2, picture.data(), static_cast<int>(picture.size()), nullptr, 0), E_FAIL);
    ExpectPicture(3, content.items[3]);
}

// The buffers must be the record's sizes; a null sound buffer takes any
// size, and a picture without a clip copies none into a sound buffer.
TEST_F(StillCamTest, BuffersAndIndexesAreChecked)
{
    const FlashContent demo = devices::DemoFlashContent();
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    const int size = 320 * 240 * 3;
    std::vector<BYTE> picture(size + 1);
    std::vector<BYTE> sound(8001, 0x11);
    struct Case {
        const char* name;
        int index;
        BYTE* picture;
        int pictureSize;
        BYTE* sound;
        int soundSize;
        HRESULT result;
    } const cases[] = {
        {"exact", 0, picture.data(), size, sound.data(), 8000, S_OK},
        {"picture one byte short", 0, picture.data(), size - 1, nullptr, 0, E_INVALIDARG},
        {"picture one byte long", 0, picture.data(), size + 1, nullptr, 0, E_INVALIDARG},
        {"no picture buffer", 0, nullptr, size, nullptr, 0, E_INVALIDARG},
        {"sound one byte long", 0, picture.data(), size, sound.data(), 8001, E_INVALIDARG},
        {"no sound buffer, any size", 0, picture.data(), size, nullptr, 12345, S_OK},
        {"index -1", -1, picture.data(), size, nullptr, 0, E_INVALIDARG},
        {"index = count", 6, picture.data(), size, nullptr, 0, E_INVALIDARG},
    };
    for (const Case& c : cases)
        EXPECT_EQ(camera_->GetPicture(c.index, c.picture, c.pictureSize, c.sound, c.soundSize), c.result) << c.name;

    // Picture 1 has no clip: a sound buffer of size 0 is left as it was.
    std::fill(sound.begin(), sound.end(), 0x11);
    EXPECT_EQ(camera_->GetPicture(1, picture.data(), size, sound.data(), 0), S_OK);
    EXPECT_EQ(std::count(sound.begin(), sound.end(), 0x11), 8001);
    PictureParams params{};
    EXPECT_EQ(camera_->GetPictureParams(1, &params), S_OK);
    EXPECT_EQ(params.audioBytes, 0);
    EXPECT_EQ(camera_->GetPictureParams(-1, &params), E_INVALIDARG);
    EXPECT_EQ(camera_->GetPictureParams(6, &params), E_INVALIDARG);
    EXPECT_EQ(camera_->GetPictureParams(0, nullptr), E_POINTER);
    EXPECT_EQ(camera_->GetPictureCount(nullptr), E_POINTER);
}

// Clearing during an upload stops it first (4, then 3); a finished erase
// empties the camera and the lists.
TEST_F(StillCamTest, ClearFlashStopsTheUploadThenErases)
{
    ASSERT_TRUE(Create());
    ASSERT_TRUE(driver_.RunUntil([] { return devices::SimFlashCamera().BytesSent() > 200000; }, 200000));
    HRESULT result = E_FAIL;
    Worker clearing([&] { result = camera_->ClearFlash(); });
    ASSERT_TRUE(driver_.RunUntil([&] { return clearing.done.load(); }, 300000, {&clearing}));
    EXPECT_EQ(result, S_OK);
    std::vector<BYTE> writes;
    for (const auto& a : devices::SimFlashCamera().RegisterLog())
        if (a.kind == devices::Transfer::Write && a.reg == 0x42) writes.push_back(a.value);
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0], 2);
    EXPECT_EQ(writes[1], 4);
    EXPECT_EQ(writes[2], 3);
    ASSERT_TRUE(RunToEnd());
    int count = -1;
    EXPECT_EQ(camera_->GetPictureCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    const std::vector<std::uint8_t> flash = devices::SimFlashCamera().Flash();
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), static_cast<long>(flash.size()));
}

// An erase that never finishes is reported as the failure it is after the
// last poll, about 240 s on; the pictures stay.
TEST_F(StillCamTest, EraseThatNeverFinishesIsAFailure)
{
    const FlashContent demo = devices::DemoFlashContent();
    devices::SimFlashCamera().SetEraseMs(-1);
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    const std::int64_t start = clock_.NowMs();
    HRESULT result = S_OK;
    Worker clearing([&] { result = camera_->ClearFlash(); });
    ASSERT_TRUE(driver_.RunUntil([&] { return clearing.done.load(); }, 300000, {&clearing}));
    EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_GE(clock_.NowMs() - start, 239000);
    EXPECT_LT(clock_.NowMs() - start, 241000);
    int count = -1;
    EXPECT_EQ(camera_->GetPictureCount(&count), S_OK);
    EXPECT_EQ(count, 6);
    ExpectPicture(5, demo.items[5]);
}

// Deleting the camera mid-upload ends the reader at once, without the clock
// moving, and a call waiting on another thread gives up with E_ABORT: the
// upload is stopped, the bridge's bulk control restored, and every graph
// object gone.
TEST_F(StillCamTest, DeletingMidUploadEndsTheReaderAndLeavesNothing)
{
    const auto before = com::LiveObjects::Snapshot();
    for (std::int64_t runMs : {0, 300}) {
        SCOPED_TRACE(runMs);
        ASSERT_TRUE(Create());
        if (runMs > 0) driver_.RunUntil([] { return false; }, runMs);
        // The last picture is far from in: its caller waits.
        HRESULT waited = S_OK;
        IKDDigitalCamera* camera = camera_.get();
        Worker caller([&] {
            PictureParams params{};
            waited = camera->GetPictureParams(5, &params);
        });
        while (!clock_.Waiting(caller.id) && !caller.done.load()) std::this_thread::yield();
        camera_.reset();
        caller.thread.join();
        EXPECT_EQ(waited, E_ABORT);
        BYTE value = 0;
        ASSERT_TRUE(devices::SimFlashCamera().ReadRegister(7, value));
        EXPECT_EQ(value, 0x30);
        ASSERT_TRUE(devices::SimFlashCamera().ReadRegister(0x42, value));
        EXPECT_EQ(value, 0) << "the camera is not left uploading";
        EXPECT_TRUE(devices::SimBulkPipe().HostIdle()) << "the pin stopped";
    }
    EXPECT_EQ(com::LiveObjects::Snapshot(), before) << com::LiveObjects::Report();
}

// A clock that fails on one thread as a broken platform service would, and
// is the test's manual clock for every other.
class FailingClock final : public win32::Clock {
public:
    FailingClock(win32::ManualClock& clock, std::thread::id failing) : clock_(clock), failing_(failing) {}
    std::int64_t NowMs() override
    {
        Check();
        return clock_.NowMs();
    }
    std::int64_t UtcMs() override { return clock_.UtcMs(); }
    std::int64_t LocalOffsetMs(std::int64_t utcMs) override { return clock_.LocalOffsetMs(utcMs); }
    void SleepMs(std::int64_t ms) override
    {
        Check();
        clock_.SleepMs(ms);
    }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::int64_t deadlineMs,
                   const std::function<bool()>& ready) override
    {
        Check();
        return clock_.WaitUntil(lock, cv, deadlineMs, ready);
    }

private:
    void Check()
    {
        if (std::this_thread::get_id() == failing_) throw std::runtime_error("the clock failed");
    }
    win32::ManualClock& clock_;
    std::thread::id failing_;
};

// Whatever the library meets that it cannot handle stays inside it, on
// every thread it runs on: an exception in the device search is
// CreateDigitalCamera's failure; one in a call of the camera object is that
// call's failure; one on the reader thread ends the upload (the camera
// stopped, its bulk control restored, no directory); one on the capture
// filter's streaming thread cuts the upload short where it came. The host
// goes on.
TEST_F(StillCamTest, AnExceptionInsideTheLibraryStaysInside)
{
    auto throwOn = [](std::string start) {
        flashcamlink::SetDebugSink([start](const std::string& text) {
            if (text.find(start) != std::string::npos) throw std::runtime_error("the debug output failed");
        });
    };

    // The device search.
    throwOn("Cannot create video capture filter");
    devices::AttachBridge(false);
    IKDDigitalCamera* made = reinterpret_cast<IKDDigitalCamera*>(1);
    EXPECT_EQ(CreateDigitalCamera(&made), E_UNEXPECTED);
    EXPECT_EQ(made, nullptr);
    devices::AttachBridge(true);

    // A call of the camera object: its erase meets a clock that fails.
    flashcamlink::SetDebugSink(nullptr);
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    {
        FailingClock failing(clock_, std::this_thread::get_id());
        win32::ScopedClock broken(failing);
        EXPECT_EQ(camera_->ClearFlash(), E_UNEXPECTED);
    }
    ExpectPicture(0, devices::DemoFlashContent().items[0]);

    // The reader thread: its directory's bad record is reported through a
    // failing debug output.
    const FlashContent one = Content({Compressed(320, 240, 3, 1500)});
    std::vector<std::uint8_t> image = one.image;
    std::uint8_t* second = &image[10];
    second[0] = 1;
    for (int k = 0; k < 9; ++k) second[1 + k] = 0x10;  // offsets that make no record
    camera_.reset();
    ResetDevices();
    devices::SimFlashCamera().LoadFlash(image);
    throwOn("EX - Internal error: image offset");
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    int count = -1;
    EXPECT_EQ(camera_->GetPictureCount(&count), E_FAIL);
    BYTE value = 0;
    ASSERT_TRUE(devices::SimFlashCamera().ReadRegister(7, value));
    EXPECT_EQ(value, 0x30) << "bulk control back off";
    ASSERT_TRUE(devices::SimFlashCamera().ReadRegister(0x42, value));
    EXPECT_EQ(value, 0) << "the camera is not left uploading";

    // The streaming thread: the gap after lost bytes is reported through a
    // failing debug output.
    const FlashContent demo = devices::DemoFlashContent();
    camera_.reset();
    ResetDevices();
    devices::SimBulkPipe().LoseBytes(demo.records[2].image + 50000, 64);
    throwOn("bulk data cut short");
    ASSERT_TRUE(Create());
    ASSERT_TRUE(RunToEnd());
    for (int i = 0; i < 2; ++i) ExpectPicture(i, demo.items[static_cast<std::size_t>(i)]);
    EXPECT_EQ(Picture(2), E_ABORT);
    EXPECT_EQ(Params(5), E_ABORT);
}

TEST_F(StillCamTest, NoDeviceWithABulkPinIsNoCamera)
{
    std::vector<std::string> debug;
    flashcamlink::SetDebugSink([&](const std::string& text) { debug.push_back(text); });
    IKDDigitalCamera* made = reinterpret_cast<IKDDigitalCamera*>(1);

    // The bridge unplugged: its device cannot be made.
    devices::AttachBridge(false);
    EXPECT_EQ(CreateDigitalCamera(&made), E_FAIL);
    EXPECT_EQ(made, nullptr);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("Error ", 0), 0u) << debug[0];
    EXPECT_NE(debug[0].find(": Cannot create video capture filter"), std::string::npos) << debug[0];
    devices::AttachBridge(true);

    // Only the wireless camera: a capture device without a bulk pin.
    ASSERT_EQ(dshow::testing::RunRegsvr(dshow::testing::ServerPath("dshow_flashcam"), true), 0);
    ASSERT_TRUE(dshow::testing::RegisterServers({"dshow_devices"}));
    EXPECT_EQ(CreateDigitalCamera(&made), E_NOINTERFACE);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(debug.back(), "Cannot find bulk pin");

    // No video capture device at all.
    ASSERT_EQ(dshow::testing::RunRegsvr(dshow::testing::ServerPath("dshow_devices"), true), 0);
    EXPECT_EQ(CreateDigitalCamera(&made), E_FAIL);
    EXPECT_EQ(CreateDigitalCamera(nullptr), E_POINTER);
}

// The library shows the one function it is for, and nothing of what it is
// built from.
TEST(FlashCamLinkLibrary, ExportsCreateDigitalCameraOnly)
{
    const std::string library = (dshow::testing::BuildDir() / "lib" / "libFlashCamLink.so").string();
    std::string symbols;
    ASSERT_EQ(camward_testing::RunCommand("nm -D --defined-only '" + library + "'", &symbols), 0);
    std::vector<std::string> functions;
    std::size_t at = 0;
    while (at < symbols.size()) {
        const std::size_t end = symbols.find('\n', at);
        const std::string line = symbols.substr(at, end - at);
        at = end == std::string::npos ? symbols.size() : end + 1;
        if (line.size() > 19 && (line[17] == 'T' || line[17] == 'D' || line[17] == 'B')) functions.push_back(line.substr(19));
    }
    EXPECT_EQ(functions, std::vector<std::string>{"CreateDigitalCamera"}) << symbols;
}

}  // namespace
