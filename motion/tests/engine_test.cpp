// The alert engine through its dn_ exports, as a host drives it: levels on
// synthetic frame pairs against values worked by hand, alerts at the
// threshold, rectangles, area masks, the optimise spacing on the manual
// clock, captures, I420 streams, and bad input from the host.
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BmpWriter.h"
#include "motion/AlertRelay.h"
#include "win32/win32.h"

namespace {

constexpr GUID kRgb24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr GUID kI420 = {0x30323449, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

struct Alert {
    double levelTenths;
    std::vector<BYTE> reference;
    std::vector<BYTE> current;
    BITMAPINFOHEADER header;
};

struct Recorder {
    std::vector<double> levels;
    std::vector<Alert> alerts;
    void* engine = nullptr;
    // Run inside the next callback, as a host might.
    std::function<void()> inside;
};

void WINAPI OnLevel(double level, void* context)
{
    auto* r = static_cast<Recorder*>(context);
    r->levels.push_back(level);
    if (r->inside) std::exchange(r->inside, nullptr)();
}

void WINAPI OnAlert(double levelTenths, BYTE* reference, BYTE* current, BITMAPINFOHEADER* header, void* context)
{
    auto* r = static_cast<Recorder*>(context);
    Alert a{levelTenths, {}, {}, *header};
    if (reference) a.reference.assign(reference, reference + header->biSizeImage);
    if (current) a.current.assign(current, current + header->biSizeImage);
    r->alerts.push_back(std::move(a));
    if (r->inside) std::exchange(r->inside, nullptr)();
}

BITMAPINFOHEADER Header(LONG w, LONG h, WORD bits, DWORD sizeImage)
{
    BITMAPINFOHEADER bih{};
    bih.biSize = 40;
    bih.biWidth = w;
    bih.biHeight = h;
    bih.biPlanes = 1;
    bih.biBitCount = bits;
    bih.biSizeImage = sizeImage;
    return bih;
}

// An 8 x 2 RGB24 frame (rows of 24 bytes, no padding), every byte `fill`.
std::vector<BYTE> Frame(BYTE fill = 100) { return std::vector<BYTE>(48, fill); }

// The same with the blue byte of pixel (x, y) changed by `d`.
std::vector<BYTE> Changed(int x, int y, int d, BYTE fill = 100)
{
    auto f = Frame(fill);
    f[std::size_t(y) * 24 + 3 * std::size_t(x)] = BYTE(fill + d);
    return f;
}

// One pixel of 16 changed by d: mean d/16, level d/sqrt(16) = d/4.
constexpr double OnePixelLevel(int d) { return d / 4.0; }

class Engine : public testing::Test {
protected:
    void SetUp() override
    {
        engine_ = dn_Init();
        ASSERT_NE(engine_, nullptr);
        rec_.engine = engine_;
    }
    void TearDown() override { EXPECT_TRUE(dn_UnInit(engine_)); }

    void Connect(LONG w = 8, LONG h = 2, WORD bits = 24, const GUID& subtype = kRgb24, DWORD size = 0)
    {
        BITMAPINFOHEADER bih = Header(w, h, bits, size ? size : DWORD(DibImageBytes(w, h, bits)));
        ASSERT_TRUE(dn_OnConnected(engine_, &bih, subtype));
    }
    void Detect()
    {
        ASSERT_TRUE(dn_SetOnAlertCallBack(engine_, OnAlert, &rec_));
        ASSERT_TRUE(dn_SetOnGetThresholdCallBack(engine_, OnLevel, &rec_));
        ASSERT_TRUE(dn_SetDetectState(engine_, kDetectStateDetecting));
    }
    void Feed(std::vector<BYTE> frame) { dn_OnSample(engine_, frame.data(), nullptr, 0, nullptr); }

    win32::ManualClock clock_{win32::ManualClock::kDefaultStartUtcMs, 100000};
    win32::ScopedClock useClock_{clock_};
    void* engine_ = nullptr;
    Recorder rec_;
};

TEST_F(Engine, FirstFrameIsTheReferenceThenEachFrameIsMeasuredAgainstThePrevious)
{
    Connect();
    Detect();
    Feed(Frame());
    EXPECT_TRUE(rec_.levels.empty());
    Feed(Changed(3, 1, 16));
    Feed(Changed(3, 1, 16));
    Feed(Frame());
    ASSERT_EQ(rec_.levels.size(), 3u);
    EXPECT_DOUBLE_EQ(rec_.levels[0], OnePixelLevel(16));
    EXPECT_DOUBLE_EQ(rec_.levels[1], 0.0);
    EXPECT_DOUBLE_EQ(rec_.levels[2], OnePixelLevel(16));
    // Only the green and red bytes differ: not seen.
    auto greenOnly = Frame();
    greenOnly[1] = 0;
    greenOnly[26] = 255;
    Feed(greenOnly);
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 0.0);
}

// Threshold 70 is 7.0: a level of exactly 7.0 alerts, reporting 70.0 and
// both frames; 6.75 does not; a level callback sees both.
TEST_F(Engine, AlertsAtOrAboveTheThresholdWithBothFrames)
{
    Connect();
    Detect();
    ASSERT_TRUE(dn_SetThreshold(engine_, 70));
    Feed(Frame());
    const auto seven = Changed(5, 0, 28);
    Feed(seven);
    ASSERT_EQ(rec_.alerts.size(), 1u);
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 7.0);
    const Alert& a = rec_.alerts[0];
    EXPECT_DOUBLE_EQ(a.levelTenths, 70.0);
    EXPECT_EQ(a.reference, Frame());
    EXPECT_EQ(a.current, seven);
    EXPECT_EQ(a.header.biWidth, 8);
    EXPECT_EQ(a.header.biHeight, 2);
    EXPECT_EQ(a.header.biBitCount, 24);
    EXPECT_EQ(a.header.biCompression, BI_RGB);
    EXPECT_EQ(a.header.biSizeImage, 48u);

    Feed(Changed(5, 0, 28 - 27));  // d = 27 against the last frame: 6.75
    EXPECT_DOUBLE_EQ(rec_.levels.back(), OnePixelLevel(27));
    EXPECT_EQ(rec_.alerts.size(), 1u);

    // The threshold setter keeps the reference: the next frame is measured.
    ASSERT_TRUE(dn_SetThreshold(engine_, 67));
    Feed(Changed(5, 0, 28));
    EXPECT_EQ(rec_.levels.size(), 3u);
    EXPECT_EQ(rec_.alerts.size(), 2u);
}

TEST_F(Engine, ThresholdIsInTenths)
{
    Connect();
    Detect();
    ASSERT_TRUE(dn_SetThreshold(engine_, 3));
    Feed(Frame());
    Feed(Changed(0, 0, 1));  // 0.25: below 0.3
    EXPECT_TRUE(rec_.alerts.empty());
    Feed(Changed(0, 0, 3));  // 0.5
    ASSERT_EQ(rec_.alerts.size(), 1u);
    EXPECT_DOUBLE_EQ(rec_.alerts[0].levelTenths, 5.0);
}

TEST_F(Engine, AlertsOnlyWhileDetecting)
{
    Connect();
    ASSERT_TRUE(dn_SetOnAlertCallBack(engine_, OnAlert, &rec_));
    ASSERT_TRUE(dn_SetThreshold(engine_, 0));
    for (int state : {0, 1, 3}) {
        ASSERT_TRUE(dn_SetDetectState(engine_, state));
        Feed(Frame());
        Feed(Changed(0, 0, 40));
        EXPECT_TRUE(rec_.alerts.empty()) << state;
    }
    // With a level callback the engine measures in any state, alerting only
    // in state 2.
    ASSERT_TRUE(dn_SetOnGetThresholdCallBack(engine_, OnLevel, &rec_));
    ASSERT_TRUE(dn_SetDetectState(engine_, 0));
    Feed(Frame());
    Feed(Changed(0, 0, 40));
    EXPECT_EQ(rec_.levels.size(), 1u);
    EXPECT_TRUE(rec_.alerts.empty());
    ASSERT_TRUE(dn_SetDetectState(engine_, kDetectStateDetecting));
    Feed(Frame());
    Feed(Changed(0, 0, 40));
    EXPECT_EQ(rec_.alerts.size(), 1u);
}

// After the state and callback setters the next frame only becomes the
// reference.
TEST_F(Engine, SettersThatClearTheReference)
{
    Connect();
    Detect();
    Feed(Frame());
    Feed(Changed(0, 0, 8));
    ASSERT_EQ(rec_.levels.size(), 1u);
    const std::function<void()> setters[] = {
        [&] { dn_SetDetectState(engine_, kDetectStateDetecting); },
        [&] { dn_SetDetectState(engine_, 1); },
        [&] { dn_SetOnAlertCallBack(engine_, OnAlert, &rec_); },
        [&] { dn_SetOnGetThresholdCallBack(engine_, OnLevel, &rec_); },
    };
    for (const auto& set : setters) {
        set();
        const std::size_t before = rec_.levels.size();
        Feed(Frame());
        EXPECT_EQ(rec_.levels.size(), before);
        Feed(Changed(0, 0, 8));
        EXPECT_EQ(rec_.levels.size(), before + 1);
    }
}

TEST_F(Engine, RectanglesAreRaisedAndClampedToTheFrame)
{
    Connect();
    Detect();
    // The whole frame and more: the same as no rectangles.
    DetectRect beyond[] = {{-5, -5, 100, 100}};
    ASSERT_TRUE(dn_SetDetectRects(engine_, beyond, 1));
    Feed(Frame());
    Feed(Changed(7, 1, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 7.0);

    // The left half: a change on the right is not seen; one on the left is,
    // over N = 8: d / sqrt(8).
    DetectRect left[] = {{0, 0, 4, 2}};
    ASSERT_TRUE(dn_SetDetectRects(engine_, left, 1));
    Feed(Changed(6, 0, 20));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 0.0);
    Feed(Changed(1, 1, 20));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 20 / std::sqrt(8.0));

    // None at all: -0.
    ASSERT_TRUE(dn_SetDetectRects(engine_, left, 0));
    Feed(Frame());
    EXPECT_EQ(rec_.levels.back(), 0.0);
    EXPECT_TRUE(std::signbit(rec_.levels.back()));

    // A negative count is refused and the rectangles stay.
    EXPECT_FALSE(dn_SetDetectRects(engine_, left, -1));
    Feed(Changed(1, 1, 20));
    EXPECT_TRUE(std::signbit(rec_.levels.back()));

    // No array: the whole frame again.
    ASSERT_TRUE(dn_SetDetectRects(engine_, nullptr, 5));
    Feed(Frame());
    EXPECT_DOUBLE_EQ(rec_.levels.back(), OnePixelLevel(20));
}

TEST_F(Engine, RectanglesSetBeforeTheConnectionAreClampedByIt)
{
    DetectRect wide[] = {{0, 0, 1000, 1000}};
    ASSERT_TRUE(dn_SetDetectRects(engine_, wide, 1));
    Connect();
    Detect();
    Feed(Frame());
    Feed(Changed(7, 1, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 7.0);
}

class EngineMask : public Engine {
protected:
    // An 8 x 2 mask of `bits`, white (255) on the left half, black on the
    // right, at `w` x `h` (scaled from that pattern).
    std::string WriteMask(const std::string& name, WORD bits, LONG w = 8, LONG h = 2)
    {
        bmptest::BmpSpec spec;
        spec.bits = bits;
        spec.width = w;
        spec.height = h;
        std::vector<std::uint32_t> values;
        for (LONG y = 0; y < h; ++y)
            for (LONG x = 0; x < w; ++x) values.push_back(x < w / 2 ? (bits == 8 ? 255u : 0xFFFFFFu) : 0u);
        if (bits == 8) spec.palette = bmptest::GreyPalette(256);
        spec.pixels = bmptest::PackRows(values, w, h, bits);
        std::filesystem::create_directories(win32::DriveFolder('c') / "masks");
        bmptest::WriteFile((win32::DriveFolder('c') / "masks" / name).string(), bmptest::MakeBmp(spec));
        return "C:\\masks\\" + name;
    }
};

// Whole frame: the mask keeps pixels whose byte is not 0, over N = 16.
// One kept pixel changed by 28 of 8 kept: mean 1.75, squares 7 * 1.75^2 +
// 26.25^2 = 710.5.
TEST_F(EngineMask, WholeFrameCountsWhereTheMaskIsSet)
{
    Connect();
    Detect();
    ASSERT_TRUE(dn_SetAreaFile(engine_, WriteMask("half.bmp", 24).c_str()));
    ASSERT_TRUE(dn_SetAreaApply(engine_, TRUE));
    Feed(Frame());
    Feed(Changed(6, 1, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 0.0);
    Feed(Frame());
    Feed(Changed(1, 0, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), std::sqrt(710.5 / 15));

    // Switched off: both changed pixels count: mean 56/16 = 3.5, squares
    // 14 * 3.5^2 + 2 * 24.5^2 = 1372.
    ASSERT_TRUE(dn_SetAreaApply(engine_, FALSE));
    Feed(Changed(6, 1, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), std::sqrt(1372.0 / 15));
}

// Inside rectangles the sense turns: pixels whose mask byte is 0 count.
TEST_F(EngineMask, RectanglesCountWhereTheMaskIsClear)
{
    Connect();
    Detect();
    ASSERT_TRUE(dn_SetAreaFile(engine_, WriteMask("half.bmp", 24).c_str()));
    ASSERT_TRUE(dn_SetAreaApply(engine_, TRUE));
    DetectRect all[] = {{0, 0, 8, 2}};
    ASSERT_TRUE(dn_SetDetectRects(engine_, all, 1));
    Feed(Frame());
    Feed(Changed(1, 0, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 0.0);
    Feed(Frame());
    Feed(Changed(6, 1, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), std::sqrt(710.5 / 15));
}

TEST_F(EngineMask, MaskOfAnotherDepthIsIgnoredAndOneOfAnotherSizeIsResampled)
{
    Connect();
    Detect();
    ASSERT_TRUE(dn_SetAreaApply(engine_, TRUE));
    // An 8-bit mask on RGB24 frames: ignored.
    ASSERT_TRUE(dn_SetAreaFile(engine_, WriteMask("grey.bmp", 8).c_str()));
    Feed(Frame());
    Feed(Changed(6, 1, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 7.0);

    // A 2 x 1 mask (left white, right black) stretched over 8 x 2.
    ASSERT_TRUE(dn_SetAreaFile(engine_, WriteMask("small.bmp", 24, 2, 1).c_str()));
    Feed(Frame());
    Feed(Changed(6, 1, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 0.0);
    for (int i = 0; i < 2; ++i) {
        Feed(Frame());
        Feed(Changed(3, 1, 28));
        EXPECT_DOUBLE_EQ(rec_.levels.back(), std::sqrt(710.5 / 15));
    }
}

TEST_F(EngineMask, AreaFileResults)
{
    EXPECT_FALSE(dn_SetAreaFile(engine_, ""));
    EXPECT_FALSE(dn_SetAreaFile(engine_, nullptr));
    EXPECT_FALSE(dn_SetAreaFile(engine_, "C:\\masks\\none.bmp"));
    const std::string path = WriteMask("ok.bmp", 24);
    EXPECT_TRUE(dn_SetAreaFile(engine_, path.c_str()));
    // A failed load drops the old mask too.
    Connect();
    Detect();
    ASSERT_TRUE(dn_SetAreaApply(engine_, TRUE));
    EXPECT_FALSE(dn_SetAreaFile(engine_, "C:\\masks\\none.bmp"));
    Feed(Frame());
    Feed(Changed(6, 1, 28));
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 7.0);
}

// With optimisation on, evaluations of all engines in the process are more
// than 200 ms apart; frames in between are neither measured nor rolled into
// the reference.
TEST_F(Engine, OptimiseSpacingIsSharedByTheProcessEngines)
{
    Recorder other;
    void* second = dn_Init();
    ASSERT_NE(second, nullptr);
    Connect();
    Detect();
    BITMAPINFOHEADER bih = Header(8, 2, 24, 48);
    ASSERT_TRUE(dn_OnConnected(second, &bih, kRgb24));
    ASSERT_TRUE(dn_SetOnGetThresholdCallBack(second, OnLevel, &other));
    dn_SetOpitimizeMode(engine_, 1);
    dn_SetOpitimizeMode(second, 1);
    // Well clear of any evaluation earlier in this process.
    clock_.Advance(5000);

    auto feedBoth = [&](const std::vector<BYTE>& frame) {
        auto copy = frame;
        dn_OnSample(engine_, copy.data(), nullptr, 0, nullptr);
        dn_OnSample(second, copy.data(), nullptr, 0, nullptr);
    };
    feedBoth(Frame());            // references
    feedBoth(Changed(0, 0, 8));   // the first engine evaluates; the second is too close
    EXPECT_EQ(rec_.levels.size(), 1u);
    EXPECT_EQ(other.levels.size(), 0u);
    clock_.Advance(200);
    feedBoth(Changed(0, 0, 16));  // 200 ms: still too close for both
    EXPECT_EQ(rec_.levels.size(), 1u);
    EXPECT_EQ(other.levels.size(), 0u);
    clock_.Advance(1);
    feedBoth(Changed(0, 0, 16));  // 201 ms: the first engine again, then the second waits
    ASSERT_EQ(rec_.levels.size(), 2u);
    // Measured against the last evaluated frame, not the skipped one.
    EXPECT_DOUBLE_EQ(rec_.levels[1], OnePixelLevel(8));
    EXPECT_EQ(other.levels.size(), 0u);
    clock_.Advance(201);
    dn_OnSample(second, Changed(0, 0, 4).data(), nullptr, 0, nullptr);
    ASSERT_EQ(other.levels.size(), 1u);
    EXPECT_DOUBLE_EQ(other.levels[0], OnePixelLevel(4));

    // Off: every frame is measured.
    dn_SetOpitimizeMode(engine_, 0);
    Feed(Frame());
    Feed(Frame());
    EXPECT_EQ(rec_.levels.size(), 4u);
    EXPECT_TRUE(dn_UnInit(second));
}

TEST_F(Engine, OptimiseSpacingUsesTheUnsignedTickDifference)
{
    Connect();
    Detect();
    dn_SetOpitimizeMode(engine_, 1);
    clock_.Advance(5000);
    Feed(Frame());
    Feed(Frame());
    ASSERT_EQ(rec_.levels.size(), 1u);
    // The tick count wraps at 2^32 ms: 150 ms later across the wrap is
    // still too close, 250 ms is not.
    clock_.AdvanceTo((std::int64_t(1) << 32) - 50);
    Feed(Frame());
    EXPECT_EQ(rec_.levels.size(), 2u);
    clock_.Advance(150);
    Feed(Frame());
    EXPECT_EQ(rec_.levels.size(), 2u);
    clock_.Advance(100);
    Feed(Frame());
    EXPECT_EQ(rec_.levels.size(), 3u);
}

TEST_F(Engine, CaptureGetsTheNextRawFrame)
{
    Connect();
    std::vector<BYTE> buffer(48, 0);
    BITMAPINFOHEADER header{};
    auto capture = std::async(std::launch::async, [&] { return dn_CaptureBmp(engine_, buffer.data(), &header); });
    clock_.WaitForWaiters(1);
    // A null frame is no frame.
    dn_OnSample(engine_, nullptr, nullptr, 0, nullptr);
    const auto frame = Changed(2, 1, 9, 33);
    Feed(frame);
    EXPECT_TRUE(capture.get());
    EXPECT_EQ(buffer, frame);
    EXPECT_EQ(header.biWidth, 8);
    EXPECT_EQ(header.biSizeImage, 48u);
}

TEST_F(Engine, CaptureWithoutAFrameTimesOutAfterOneSecond)
{
    Connect();
    std::vector<BYTE> buffer(48, 0xAB);
    auto capture = std::async(std::launch::async, [&] { return dn_CaptureBmp(engine_, buffer.data(), nullptr); });
    clock_.WaitForWaiters(1);
    clock_.Advance(999);
    EXPECT_EQ(capture.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock_.Advance(1);
    EXPECT_FALSE(capture.get());
    EXPECT_EQ(buffer, std::vector<BYTE>(48, 0xAB));
}

// Each engine's capture waits for that engine's frames only.
TEST_F(Engine, AnotherEnginesFrameDoesNotEndACapture)
{
    void* other = dn_Init();
    ASSERT_NE(other, nullptr);
    Connect();
    BITMAPINFOHEADER bih = Header(8, 2, 24, 48);
    ASSERT_TRUE(dn_OnConnected(other, &bih, kRgb24));
    std::vector<BYTE> buffer(48, 0xAB);
    auto capture = std::async(std::launch::async, [&] { return dn_CaptureBmp(engine_, buffer.data(), nullptr); });
    clock_.WaitForWaiters(1);
    auto frame = Frame(7);
    dn_OnSample(other, frame.data(), nullptr, 0, nullptr);
    clock_.Advance(1000);
    EXPECT_FALSE(capture.get());
    EXPECT_EQ(buffer, std::vector<BYTE>(48, 0xAB));
    EXPECT_TRUE(dn_UnInit(other));
}

TEST_F(Engine, CaptureAnswersAtOnceWithoutABufferOrAConnection)
{
    BITMAPINFOHEADER header{};
    header.biWidth = 77;
    std::vector<BYTE> buffer(48);
    // Not connected: true, and the (empty) connection header.
    EXPECT_TRUE(dn_CaptureBmp(engine_, buffer.data(), &header));
    EXPECT_EQ(header.biWidth, 0);
    Connect();
    // A null buffer: true with only the header.
    EXPECT_TRUE(dn_CaptureBmp(engine_, nullptr, &header));
    EXPECT_EQ(header.biWidth, 8);
    EXPECT_EQ(header.biBitCount, 24);
}

TEST_F(Engine, I420FramesAreMeasuredAsConvertedRgb)
{
    const int w = 8, h = 4;
    Connect(w, h, 12, kI420, w * h * 3 / 2);
    Detect();
    ASSERT_TRUE(dn_SetThreshold(engine_, 0));
    std::vector<BYTE> grey(w * h * 3 / 2, 128);
    std::fill(grey.begin(), grey.begin() + w * h, 126);  // converts to 128 everywhere
    auto bright = grey;
    for (int y : {0, 1})
        for (int x : {4, 5}) bright[y * w + x] = 235;  // blue 254: d = 126 at 4 of 32 pixels
    Feed(grey);
    Feed(bright);
    ASSERT_EQ(rec_.levels.size(), 1u);
    // mean 504/32 = 15.75; squares 28 * 15.75^2 + 4 * 110.25^2 = 55566.
    EXPECT_DOUBLE_EQ(rec_.levels[0], std::sqrt(55566.0 / 31));
    ASSERT_EQ(rec_.alerts.size(), 1u);
    const Alert& a = rec_.alerts[0];
    EXPECT_EQ(a.header.biBitCount, 24);
    EXPECT_EQ(a.header.biSizeImage, std::uint32_t(w * h * 3));
    EXPECT_EQ(a.reference, std::vector<BYTE>(w * h * 3, 128));
    // Picture row 0 is the last converted row.
    EXPECT_EQ(a.current[(h - 1) * 3 * w + 3 * 4], 254);
    EXPECT_EQ(a.current[0], 128);
    // The converted frame is the next reference.
    Feed(bright);
    EXPECT_DOUBLE_EQ(rec_.levels.back(), 0.0);
    Feed(grey);
    EXPECT_DOUBLE_EQ(rec_.levels.back(), std::sqrt(55566.0 / 31));
}

// Formats the engine cannot take are refused and frames of them ignored;
// an image size of 0 means the size of the rows.
TEST_F(Engine, ConnectionFormatsAreChecked)
{
    Detect();
    struct Case {
        const char* name;
        BITMAPINFOHEADER header;
        GUID subtype;
        bool accepted;
    };
    const Case cases[] = {
        {"RGB24 with its size", Header(8, 2, 24, 48), kRgb24, true},
        {"RGB24 with size 0", Header(8, 2, 24, 0), kRgb24, true},
        {"RGB24 with a larger size", Header(8, 2, 24, 64), kRgb24, true},
        {"RGB24 smaller than its rows", Header(8, 2, 24, 47), kRgb24, false},
        {"odd width RGB24 with size 0", Header(5, 2, 24, 0), kRgb24, true},
        {"top-down", Header(8, -2, 24, 48), kRgb24, false},
        {"no width", Header(0, 2, 24, 48), kRgb24, false},
        {"I420 of 8 x 4", Header(8, 4, 12, 48), kI420, true},
        {"I420 6 wide", Header(6, 4, 12, 36), kI420, false},
        {"I420 of odd height", Header(8, 3, 12, 36), kI420, false},
        {"I420 smaller than its planes", Header(8, 4, 12, 40), kI420, false},
        {"size over 32 bits", Header(70000, 70000, 24, 0), kRgb24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BITMAPINFOHEADER bih = c.header;
        ASSERT_TRUE(dn_SetDetectState(engine_, kDetectStateDetecting));
        EXPECT_EQ(dn_OnConnected(engine_, &bih, c.subtype) != 0, c.accepted);
        BITMAPINFOHEADER now{};
        dn_CaptureBmp(engine_, nullptr, &now);
        if (c.accepted && c.header.biSizeImage == 0) {
            EXPECT_EQ(now.biSizeImage, DibImageBytes(c.header.biWidth, c.header.biHeight, 24));
        }
        const std::size_t bytes = std::max<std::size_t>(now.biSizeImage, 48);
        std::vector<BYTE> a(bytes, 1), b(bytes, 200);
        const std::size_t before = rec_.levels.size();
        Feed(a);
        Feed(b);
        EXPECT_EQ(rec_.levels.size(), before + (c.accepted ? 1 : 0));
    }
}

// 32-bit frames are larger than width x height x 3: the reference holds a
// whole one (the sanitizers watch the copies).
TEST_F(Engine, ThirtyTwoBitFramesFitTheReference)
{
    Connect(8, 2, 32);
    Detect();
    std::vector<BYTE> a(64, 10), b(64, 10);
    b[60] = 30;  // pixel 15's first byte
    Feed(a);
    Feed(b);
    EXPECT_DOUBLE_EQ(rec_.levels.back(), OnePixelLevel(20));
    Feed(a);
    EXPECT_DOUBLE_EQ(rec_.levels.back(), OnePixelLevel(20));
}

// A new format remakes the buffers and the next frame only becomes the
// reference; the same format again keeps the reference.
TEST_F(Engine, NewFormatStartsOver)
{
    Connect();
    Detect();
    Feed(Frame());
    Connect();
    Feed(Changed(0, 0, 8));
    EXPECT_EQ(rec_.levels.size(), 1u);
    Connect(16, 4);
    std::vector<BYTE> big(192, 100), big2(192, 100);
    big2[0] = 140;
    Feed(big);
    EXPECT_EQ(rec_.levels.size(), 1u);
    Feed(big2);
    ASSERT_EQ(rec_.levels.size(), 2u);
    EXPECT_DOUBLE_EQ(rec_.levels[1], 40 / std::sqrt(64.0));
}

TEST_F(Engine, NullFramesAreIgnored)
{
    Connect();
    Detect();
    dn_OnSample(engine_, nullptr, nullptr, 0, nullptr);
    Feed(Frame());
    dn_OnSample(engine_, nullptr, nullptr, 0, nullptr);
    Feed(Changed(0, 0, 8));
    ASSERT_EQ(rec_.levels.size(), 1u);
    EXPECT_DOUBLE_EQ(rec_.levels[0], OnePixelLevel(8));
}

// A host may reconfigure the engine from inside its callbacks.
TEST_F(Engine, CallbacksMayCallTheEngine)
{
    Connect();
    Detect();
    ASSERT_TRUE(dn_SetThreshold(engine_, 0));
    rec_.inside = [&] {
        DetectRect r[] = {{0, 0, 1, 1}};
        dn_SetDetectRects(engine_, r, 1);
        dn_SetAreaFile(engine_, "");
        dn_SetOnAlertCallBack(engine_, nullptr, nullptr);
        dn_SetDetectState(engine_, 0);
    };
    Feed(Frame());
    Feed(Changed(0, 0, 8));
    // The level callback came first and switched alerts off.
    EXPECT_EQ(rec_.levels.size(), 1u);
    EXPECT_TRUE(rec_.alerts.empty());
    Feed(Frame());
    Feed(Changed(0, 0, 8));
    EXPECT_EQ(rec_.levels.size(), 2u);
    EXPECT_TRUE(std::isnan(rec_.levels.back()));  // one 1 x 1 rectangle
}

// Setters on one thread while frames stream on another: nothing they drop
// is freed under an evaluation (the sanitizers watch).
TEST_F(Engine, SettersWhileFramesStream)
{
    Connect();
    Detect();
    bmptest::BmpSpec spec;
    spec.width = 8;
    spec.height = 2;
    spec.pixels.assign(48, 0xFF);
    std::filesystem::create_directories(win32::DriveFolder('c'));
    bmptest::WriteFile((win32::DriveFolder('c') / "m.bmp").string(), bmptest::MakeBmp(spec));
    ASSERT_TRUE(dn_SetAreaApply(engine_, TRUE));
    std::atomic<bool> done{false};
    std::thread streaming([&] {
        for (int i = 0; i < 3000; ++i) Feed(Changed(i % 8, i % 2, i % 50));
        done = true;
    });
    DetectRect r[] = {{1, 0, 6, 2}, {0, 1, 8, 2}};
    for (int i = 0; !done; ++i) {
        dn_SetDetectRects(engine_, i % 3 ? r : nullptr, i % 2 + 1);
        dn_SetAreaFile(engine_, i % 2 ? "C:\\m.bmp" : "");
        if (i % 5 == 0) dn_SetOnGetThresholdCallBack(engine_, OnLevel, &rec_);
        if (i % 7 == 0) {
            BITMAPINFOHEADER bih = Header(8, 2, 24, 48);
            dn_OnConnected(engine_, &bih, kRgb24);
        }
    }
    streaming.join();
    EXPECT_FALSE(rec_.levels.empty());
}

TEST(EngineHandle, NullHandleDoesNothing)
{
    BITMAPINFOHEADER bih = Header(8, 2, 24, 48);
    std::vector<BYTE> frame(48);
    DetectRect r{0, 0, 1, 1};
    EXPECT_FALSE(dn_CaptureBmp(nullptr, frame.data(), &bih));
    EXPECT_FALSE(dn_OnConnected(nullptr, &bih, kRgb24));
    dn_OnSample(nullptr, frame.data(), nullptr, 0, nullptr);
    EXPECT_FALSE(dn_SetAreaApply(nullptr, TRUE));
    EXPECT_FALSE(dn_SetAreaFile(nullptr, "C:\\x.bmp"));
    EXPECT_FALSE(dn_SetDetectRects(nullptr, &r, 1));
    EXPECT_FALSE(dn_SetDetectState(nullptr, 2));
    EXPECT_FALSE(dn_SetOnAlertCallBack(nullptr, OnAlert, nullptr));
    EXPECT_FALSE(dn_SetOnGetThresholdCallBack(nullptr, OnLevel, nullptr));
    dn_SetOpitimizeMode(nullptr, 1);
    EXPECT_FALSE(dn_SetThreshold(nullptr, 5));
    EXPECT_FALSE(dn_UnInit(nullptr));
    EXPECT_FALSE(dn_CaptureBmp2(nullptr, 1, 2, 3, 4));
    void* engine = dn_Init();
    EXPECT_FALSE(dn_CaptureBmp2(engine, 1, 2, 3, 4));
    dn_UnInit(engine);
}

}  // namespace
