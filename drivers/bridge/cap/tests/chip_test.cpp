// The chip family on the simulated bridge: what each model writes at start,
// power-up, power-down and removal (golden logs from the register tables),
// register access with its shadow, and start-up failures.
#include "chip_fixture.h"

#include <atomic>
#include <thread>

#include "FrameConverter.h"
#include "kernel/pool.h"
#include "lumacord/ChipTable.h"

namespace {

using lumacord::chiptest::ChipTest;
using lumacord::chiptest::TestClient;
using lumacord::chiptest::Writes;

// Writes outside the serial port's registers (8-13), which the I2C tests cover.
Writes BridgeWrites(const devices::lumacord::Bridge& bridge)
{
    Writes out;
    for (const auto& w : bridge.RegisterWrites()) {
        if (w.first < 8 || w.first > 13) out.push_back(w);
    }
    return out;
}

struct ModelCase {
    std::uint16_t version;
    Writes start;
    UCHAR poweredControl;
};

// Start: the encoder reset pulse on register 18 and the control byte (the
// generic class's bit 1; the 2206's bit 3 and its register 18 bit 1 around
// the pulse, then register 66); power-up: the serial port in I2C mode, the
// input control with its hold bit, the powered bit.
TEST_F(ChipTest, EachModelWritesItsStartAndPowerSequences)
{
    const ModelCase cases[] = {
        {0x1234, {{18, {0x1C}}, {18, {0x00}}, {0, {0x06}}}, 0x26},
        {0x2204, {{18, {0x1C}}, {18, {0x00}}, {0, {0x04}}}, 0x24},
        {0x2214, {{18, {0x1C}}, {18, {0x00}}, {0, {0x04}}}, 0x24},
        {0x2206, {{18, {0x1C}}, {18, {0x00}}, {18, {0x02}}, {0, {0x0C}}, {66, {0x01}}}, 0x2C},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.version));
        UseModel(c.version);
        // The 2214 takes its Vin bytes from the standard row in use.
        SetParameter(c.version == 0x2214 ? "Vin01" : "Vin1", {0x11});
        SetParameter(c.version == 0x2214 ? "Vin02" : "Vin2", {0x05});
        SetParameter("SerialMode0", {0, 0, 1, 0x4A});
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        EXPECT_EQ(BridgeWrites(*bridge_), c.start);
        bridge_->ClearRegisterLog();
        OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
        EXPECT_TRUE(bridge_->Powered());
        const Writes powerUp = {{7, {0x30}}, {27, {0x11, 0x85}}, {0, {c.poweredControl}}};
        EXPECT_EQ(BridgeWrites(*bridge_), powerUp);
        // Removed while powered: the power-down still reaches the bridge.
        bridge_->ClearRegisterLog();
        DestroyChip();
        const Writes removal = {{27, {0x10, 0x85}}, {0, {static_cast<UCHAR>(c.poweredControl & ~0x20)}}};
        EXPECT_EQ(BridgeWrites(*bridge_), removal);
        EXPECT_FALSE(bridge_->Powered());
        Destroy();
    }
}

// The 2204's start with a watchdog and a KD2205 companion, and what its
// audio and bulk paths write to the bridge and the companion as they start
// and stop; the power-up waits its 200 ms on the clock.
TEST_F(ChipTest, The2204sWatchdogCompanionAudioAndBulkSequences)
{
    SetParameter("WatchDogTimeout", {0x20});
    SetParameter("KD2205I2cAddress", {0x40});
    SetParameter("Vin1", {0x11});
    SetParameter("Vin2", {0x05});
    ASSERT_NE(Make(), nullptr);
    auto& companion = bridge_->AddI2cDevice(0x40, std::make_unique<devices::lumacord::RegisterDevice>());
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.Start(); }), STATUS_SUCCESS);
    // Register 53 and control bits 0 (watchdog) and 3 (companion) with the
    // encoder reset.
    EXPECT_EQ(BridgeWrites(*bridge_), (Writes{{53, {0x20}}, {18, {0x1C}}, {18, {0x00}}, {0, {0x0D}}}));
    bridge_->ClearRegisterLog();
    const ULONGLONG before = KeQueryInterruptTime();
    OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
    EXPECT_GE(KeQueryInterruptTime() - before, 200u * 10000);
    EXPECT_EQ(BridgeWrites(*bridge_), (Writes{{7, {0x30}}, {27, {0x11, 0x85}}, {0, {0x2D}}}));

    // Audio, one channel of 16 bits at 16 kHz: register 50 = 0xC0 | 16 kHz
    // (0x20) | 16 bits (0x0C) | on, register 51 = the 64-byte audio packets;
    // the companion gets {5, 8 | on (4) | 16 kHz (2)}.
    TestClient& audio = NewClient(3200, 1, 16, 16000);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenAudio(&audio.client); }), 0u);
    audio.client.Running = 1;
    bridge_->ClearRegisterLog();
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudio(); }), 0);
    EXPECT_EQ(BridgeWrites(*bridge_), (Writes{{50, {0xED, 0x40}}}));
    EXPECT_EQ(companion.Writes(), (std::vector<std::vector<std::uint8_t>>{{5, 0x0E}}));
    // Bulk beside it: register 52 = 64, register 50 bit 1; the companion's
    // bit 7.
    TestClient& raw = NewClient(512);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenBulk(&raw.client); }), 0u);
    raw.client.Running = 1;
    bridge_->ClearRegisterLog();
    companion.ClearWrites();
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartBulk(); }), 0);
    EXPECT_EQ(BridgeWrites(*bridge_), (Writes{{52, {64}}, {50, {0xEF, 0x40}}}));
    EXPECT_EQ(companion.Writes(), (std::vector<std::vector<std::uint8_t>>{{5, 0x8E}}));
    // Audio stops first: bit 0 off, the companion's bit 2 off.
    bridge_->ClearRegisterLog();
    companion.ClearWrites();
    OnChip([](CAsic& chip) { chip.StopAudio(); });
    EXPECT_EQ(BridgeWrites(*bridge_), (Writes{{50, {0xEE, 0x40}}}));
    EXPECT_EQ(companion.Writes(), (std::vector<std::vector<std::uint8_t>>{{5, 0x8A}}));
    // Bulk stops: bit 1 off, the companion's bit 7 off.
    bridge_->ClearRegisterLog();
    companion.ClearWrites();
    OnChip([](CAsic& chip) { chip.StopBulk(); });
    EXPECT_EQ(BridgeWrites(*bridge_), (Writes{{50, {0xEC, 0x40}}}));
    EXPECT_EQ(companion.Writes(), (std::vector<std::vector<std::uint8_t>>{{5, 0x0A}}));
    // Bulk alone: the companion's audio format bits give way to bit 3, and
    // register 50 keeps no audio format.
    companion.ClearWrites();
    bridge_->ClearRegisterLog();
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartBulk(); }), 0);
    EXPECT_EQ(BridgeWrites(*bridge_), (Writes{{50, {0xC2, 0x40}}}));
    EXPECT_EQ(companion.Writes(), (std::vector<std::vector<std::uint8_t>>{{5, 0x88}}));
    OnChip([](CAsic& chip) { chip.StopBulk(); });

    // A companion that does not answer: audio does not start, says why,
    // and gives the bandwidth back; once it answers, audio starts.
    companion.NakNext(1);
    EXPECT_EQ(OnChip([](CAsic& chip) { return chip.StartAudio(); }), STATUS_DEVICE_DATA_ERROR);
    EXPECT_FALSE(Chip2204().AudioIsoRunning());
    EXPECT_EQ(bridge_->Register(50) & 1, 0);
    EXPECT_EQ(bridge_->Alternate(), 0);
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartAudio(); }), 0);
    EXPECT_TRUE(Chip2204().AudioIsoRunning());
    OnChip([](CAsic& chip) {
        chip.StopAudio();
        chip.CloseAudio();
        chip.CloseBulk();
        chip.CloseAnalogIn();
    });
}

}  // namespace

namespace {

// The bridge stays powered for 30 s after its last user; a user who comes
// back meanwhile, or at the very moment it powers down, finds it powered.
TEST_F(ChipTest, PowerDownWaitsThirtySecondsForTheLastUser)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    OnChip([](CAsic& chip) {
        chip.OpenAnalogIn(nullptr);
        chip.CloseAnalogIn();
    });
    kernel::Advance(29000);
    EXPECT_TRUE(bridge_->Powered());
    // Back within the 30 s and still there when they end: still powered.
    OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
    kernel::Advance(5000);
    EXPECT_TRUE(bridge_->Powered());
    OnChip([](CAsic& chip) { chip.CloseAnalogIn(); });
    kernel::Advance(29999);
    EXPECT_TRUE(bridge_->Powered());
    kernel::Advance(1);
    EXPECT_FALSE(bridge_->Powered());
    EXPECT_EQ(bridge_->Register(0) & 0x20, 0);
    // A user who arrives exactly as the power-down thread wakes.
    OnChip([](CAsic& chip) {
        chip.OpenAnalogIn(nullptr);
        chip.CloseAnalogIn();
    });
    kernel::Advance(29999);
    OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
    kernel::Advance(60000);
    EXPECT_TRUE(bridge_->Powered());
    EXPECT_EQ(chip_->StreamUsers(), 1);
}

// A bridge that never reads ready holds nobody up for ever: the wait gives
// up after 27 reads of register 5, 2 ms apart on the bus clock.
TEST_F(ChipTest, ABridgeThatNeverGetsReadyTimesOut)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
    bridge_->SetNeverReady(true);
    bridge_->ClearRegisterLog();
    const ULONGLONG before = KeQueryInterruptTime();
    OnChip([](CAsic& chip) { chip.WaitReady(); });
    const ULONGLONG waited = KeQueryInterruptTime() - before;
    int reads = 0;
    for (const auto& r : bridge_->RegisterLog()) reads += !r.write && r.first == 5 ? 1 : 0;
    EXPECT_EQ(reads, 27);
    EXPECT_GE(waited, 26u * 2 * 10000);
    EXPECT_LT(waited, 27u * 3 * 10000);
    OnChip([](CAsic& chip) { chip.CloseAnalogIn(); });
}

// The shadow: a byte already in a register outside 6..18 is not sent
// again; the serial registers and 66 always are; a write the bridge did not
// take is sent again; reads and writes stay inside the register file.
TEST_F(ChipTest, RegisterAccessKeepsAWriteShadow)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    bridge_->ClearRegisterLog();
    OnChip([](CAsic& chip) {
        chip.WriteRegisterByte(20, 0x33);
        chip.WriteRegisterByte(20, 0x33);
        chip.WriteRegisterByte(7, 0x30);
        chip.WriteRegisterByte(7, 0x30);
        chip.WriteRegisterByte(66, 1);
        chip.WriteRegisterByte(66, 1);
        const UCHAR group[3] = {0x33, 0x01, 0x02};
        chip.WriteRegisters(20, group, 3);
    });
    const Writes expected = {{20, {0x33}}, {7, {0x30}}, {7, {0x30}}, {66, {1}}, {66, {1}}, {20, {0x33, 0x01, 0x02}}};
    EXPECT_EQ(bridge_->RegisterWrites(), expected);
    bridge_->ClearRegisterLog();
    bridge_->StallRegisterRequests(1);
    OnChip([](CAsic& chip) {
        EXPECT_NE(chip.WriteRegisterByte(30, 0x44), STATUS_SUCCESS);
        EXPECT_EQ(chip.WriteRegisterByte(30, 0x44), STATUS_SUCCESS);
        UCHAR nine[9];
        EXPECT_EQ(chip.ReadRegisters(10, nine, 9), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(chip.ReadRegisters(66, nine, 2), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(chip.WriteRegisters(60, nine, 8), STATUS_INVALID_PARAMETER);
    });
    const auto log = bridge_->RegisterLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].stalled);
    EXPECT_FALSE(log[1].stalled);
    EXPECT_EQ(bridge_->Register(30), 0x44);
}

// Before an alternate setting is selected nothing reaches the bridge: a
// write is kept as an image, a read says it has nothing to answer.
TEST_F(ChipTest, RegisterReadsBeforeASettingFail)
{
    ASSERT_NE(Make(), nullptr);
    OnChip([](CAsic& chip) {
        UCHAR value = 0xAB;
        EXPECT_EQ(chip.ReadRegisterByte(5, &value), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(value, 0xAB);
        EXPECT_EQ(chip.WriteRegisterByte(20, 1), STATUS_SUCCESS);
    });
    EXPECT_TRUE(bridge_->RegisterLog().empty());
}

// The model comes from "AsicVersion"; what each class offers.
TEST_F(ChipTest, TheFactoryPicksTheClassByModelNumber)
{
    struct Case {
        std::vector<std::uint8_t> version;  // empty: missing
        AsicModel model;
        ULONG vbi, variant;
        bool published;
    } cases[] = {
        {{}, AsicModel::Generic, 1, 1, false},          {{0x34, 0x12}, AsicModel::Generic, 1, 1, false},
        {{0x04}, AsicModel::Generic, 1, 1, false},      {{0x04, 0x22}, AsicModel::K2204, 0, 2, true},
        {{0x14, 0x22}, AsicModel::K2214, 0, 2, true},   {{0x06, 0x22}, AsicModel::K2206, 0, 3, true},
        {{0x06, 0x22, 0x00}, AsicModel::Generic, 1, 1, false},  // too long: not read
    };
    for (const Case& c : cases) {
        if (c.version.empty()) {
            RemoveParameter("AsicVersion");
        } else {
            SetParameter("AsicVersion", c.version);
        }
        SetParameter("SerialMode0", {0, 0, 1, 0x4A});
        lumacord::testing::PutSettingValue("KDEncoder", 0);
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        EXPECT_EQ(chip_->Model(), c.model);
        EXPECT_EQ(chip_->IsVbiSupported(), c.vbi);
        EXPECT_EQ(chip_->GetCompressionVariant(), c.variant);
        EXPECT_EQ(chip_->IsAudioEnabled() != 0, c.published);
        EXPECT_EQ(lumacord::testing::SettingValue("KDEncoder") != 0, c.published);
        Destroy();
        EXPECT_EQ(lumacord::testing::SettingValue("KDEncoder"), 0);
    }
}

// Outside input: values that leave no usable input, or name an audio
// encoding the chip cannot write, fail the start cleanly.
TEST_F(ChipTest, UnusableParametersFailTheStart)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> value;  // empty: removed
    } cases[] = {
        {"MaxFrameRate0", {}},   {"MaxFrameRate0", {0}},         {"InputWindowSize0", {}},
        {"InitValues0", {}},     {"HorzOffset0", {1}},           {"ActivateAudio", {2, 16, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parameters_ = lumacord::setup::DefaultParameters(0x2204);
        if (c.value.empty()) {
            RemoveParameter(c.name);
        } else {
            SetParameter(c.name, c.value);
        }
        EXPECT_EQ(MakeAndStart(), STATUS_UNSUCCESSFUL);
        Destroy();
    }
}

// The chip object reaches a second driver only through the chip table:
// by the handle in "KDEncoder", for this device only, and not once the chip
// has stopped, which waits for a use in progress to end.
TEST_F(ChipTest, ThePublishedChipIsReachedThroughTheTable)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    const auto handle = static_cast<ULONG>(lumacord::testing::SettingValue("KDEncoder"));
    ASSERT_NE(handle, 0u);
    const PCWSTR path = chip_->ParametersPath();
    EXPECT_EQ(LumacordReferenceChip(handle, u"Kaldora\\VID_1234&PID_5678\\Parameters"), nullptr);
    EXPECT_EQ(LumacordReferenceChip(handle + 1, path), nullptr);
    CAsicBase* chip = LumacordReferenceChip(handle, path);
    ASSERT_EQ(chip, static_cast<CAsicBase*>(chip_));
    EXPECT_EQ(chip->IsAudioEnabled(), 1u);
    // The chip stops on a kernel thread while the reference is held: it
    // waits for it.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] { kernel::Call([&] {
        chip_->Stop(0);
        stopped = true;
    }); });
    kernel::Advance(1000);
    EXPECT_FALSE(stopped);
    LumacordDereferenceChip(handle);
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(LumacordReferenceChip(handle, path), nullptr);
    EXPECT_EQ(lumacord::testing::SettingValue("KDEncoder"), 0);
}

// The capture worker lives with the bridge's power, not with a video run:
// it starts at the first user's power-up, serves between two runs, and ends
// when the bridge powers down.
TEST_F(ChipTest, TheWorkerLivesWhileTheBridgeIsPowered)
{
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    EXPECT_FALSE(AsicTestAccess::WorkerRunning(*chip_));
    OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
    EXPECT_TRUE(AsicTestAccess::WorkerRunning(*chip_));
    OnChip([](CAsic& chip) { chip.CloseAnalogIn(); });
    kernel::Advance(29000);
    EXPECT_TRUE(AsicTestAccess::WorkerRunning(*chip_));
    kernel::Advance(1500);
    EXPECT_FALSE(bridge_->Powered());
    EXPECT_FALSE(AsicTestAccess::WorkerRunning(*chip_));
    // Powered again: a video run's end leaves it there.
    TestClient& capture = NewClient(176, 144, 30, 20);
    ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenCapture(&capture.client); }), 0u);
    EXPECT_TRUE(AsicTestAccess::WorkerRunning(*chip_));
    capture.client.Running = 1;
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StartVideo(); }), 0);
    kernel::Advance(200);
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.StopVideo(); }), 0);
    EXPECT_TRUE(AsicTestAccess::WorkerRunning(*chip_));
    OnChip([](CAsic& chip) { chip.CloseCapture(); });
}

}  // namespace

namespace {

using lumacord::chiptest::ChipTest;

// A compressed frame of `heights` rows (one band a row at band code 1):
// each band {0x5A, size byte, sequence} padded to the length its size byte
// gives.
std::vector<UCHAR> CompressedFrame(std::vector<std::pair<UCHAR, UCHAR>> bands, bool key, USHORT height)
{
    std::vector<UCHAR> f = {0x55, 0xAA, 12, 0, 0, 0, 96, static_cast<UCHAR>(key ? 0x80 : 0), 0x40, 0x01,
                            static_cast<UCHAR>(height & 0xFF), static_cast<UCHAR>(height >> 8)};
    for (const auto& [size, sequence] : bands) {
        const std::size_t length = size == 2 ? 398 : 2u * size;
        const std::size_t at = f.size();
        f.resize(at + std::max<std::size_t>(length, 3), 0x11);
        f[at] = 0x5A;
        f[at + 1] = size;
        f[at + 2] = sequence;
    }
    return f;
}

// The check of a compressed frame: N = height / rows-per-band bands, each
// starting 0x5A with a nonzero size (2 standing for 398 bytes), the last
// numbered first + N - 1; a bad frame turns recovery on, and while it is on
// only a good key frame passes and turns it off.
TEST_F(ChipTest, CompressedFramesAreCheckedBandByBand)
{
    UseModel(0x2204);
    ASSERT_NE(Make(), nullptr);
    struct Case {
        const char* name;
        std::vector<UCHAR> frame;
        ULONG expected;
    };
    std::vector<UCHAR> truncated = CompressedFrame({{3, 7}, {3, 8}, {3, 9}, {3, 10}}, true, 4);
    truncated.resize(truncated.size() - 6);
    std::vector<UCHAR> notABand = CompressedFrame({{3, 7}, {3, 8}, {3, 9}, {3, 10}}, true, 4);
    notABand[12 + 6] = 0x5B;
    const std::vector<UCHAR> good = CompressedFrame({{3, 7}, {3, 8}, {3, 9}, {3, 10}}, true, 4);
    const Case cases[] = {
        {"good", good, 1},
        {"sequence wrapping", CompressedFrame({{3, 254}, {3, 255}, {3, 0}, {3, 1}}, true, 4), 1},
        {"a 398-byte band", CompressedFrame({{3, 7}, {2, 8}, {3, 9}, {3, 10}}, true, 4), 1},
        {"last band misnumbered", CompressedFrame({{3, 7}, {3, 8}, {3, 9}, {3, 11}}, true, 4), 0},
        {"size byte 0", CompressedFrame({{3, 7}, {0, 8}, {3, 9}, {3, 10}}, true, 4), 0},
        {"cut short", truncated, 0},
        {"a band without its mark", notABand, 0},
        {"fewer bands than rows", CompressedFrame({{3, 7}, {3, 8}, {3, 9}}, true, 4), 0},
        {"shorter than its header", std::vector<UCHAR>(good.begin(), good.begin() + 11), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnChip([&](CAsic& chip) {
            while (chip.GetMessage() != 0) {
            }
            chip.RequestRecovery(false);
            chip.GetMessage();
            std::vector<UCHAR> frame = c.frame;
            EXPECT_EQ(chip.ValidateFrame(frame.data(), static_cast<ULONG>(frame.size())), c.expected);
            // A bad frame asks for recovery; a good one leaves it off.
            EXPECT_EQ(chip.GetMessage(), c.expected == 1 ? 0u : static_cast<ULONG>(MSG_RECOVERY_ON));
        });
    }
    OnChip([&](CAsic& chip) {
        std::vector<UCHAR> good = CompressedFrame({{3, 7}, {3, 8}, {3, 9}, {3, 10}}, false, 4);
        EXPECT_EQ(chip.ValidateFrame(good.data(), static_cast<ULONG>(good.size())), 0u);  // recovery is on: not a key frame
        std::vector<UCHAR> key = CompressedFrame({{3, 7}, {3, 8}, {3, 9}, {3, 10}}, true, 4);
        while (chip.GetMessage() != 0) {
        }
        EXPECT_EQ(chip.ValidateFrame(key.data(), static_cast<ULONG>(key.size())), 1u);
        EXPECT_EQ(chip.GetMessage(), static_cast<ULONG>(MSG_RECOVERY_OFF));
        EXPECT_EQ(chip.ValidateFrame(good.data(), static_cast<ULONG>(good.size())), 1u);
    });
}

// A feature descriptor of one register whose identifier is `id`.
std::vector<std::uint8_t> FeatureDescriptor(std::uint8_t id)
{
    return {1, 0x0A, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, id, 2, 0, 0x10, 0x20};
}

// Feature numbers take one digit below ten and two from ten on: the
// Parameters names the descriptors are read under ("Feature12"; a
// "Feature07" is not feature 7, so the features end there), the Settings
// names the values are kept under ("FeatureVTCS12", the tag by the crossbar
// input's connector), and the 2214's per-row names ("Feature012" is row 0's
// feature 12, "Feature112" row 1's).
TEST_F(ChipTest, FeatureNumbersTakeTwoDigitsFromTen)
{
    UseModel(0x2204);
    for (int j = 0; j <= 12; ++j) SetParameter("Feature" + std::to_string(j), FeatureDescriptor(static_cast<std::uint8_t>(100 + j)));
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    const BRIDGE_DEVICE_INFO* info = chip_->GetDeviceInfo();
    ASSERT_EQ(info->Features, 13u);
    for (ULONG j = 0; j <= 12; ++j) EXPECT_EQ(info->Feature[j].Identifier, 100 + j) << j;
    struct Name {
        ULONG feature;
        std::u16string name;
    };
    for (const Name& n : {Name{3, u"FeatureVTCS3"}, Name{9, u"FeatureVTCS9"}, Name{10, u"FeatureVTCS10"},
                          Name{12, u"FeatureVTCS12"}, Name{15, u"FeatureVTCS15"}}) {
        WCHAR buffer[32] = {};
        OnChip([&](CAsic& chip) { chip.GetFeatureName(n.feature, buffer); });
        EXPECT_EQ(std::u16string(buffer), n.name);
    }
    Destroy();
    RemoveParameter("Feature7");
    SetParameter("Feature07", FeatureDescriptor(107));
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    EXPECT_EQ(chip_->GetDeviceInfo()->Features, 7u);
    Destroy();

    // The 2214: two standard rows, each with its own thirteen features.
    parameters_ = lumacord::setup::DefaultParameters(0x2214);
    UseModel(0x2214);
    SetParameter("SerialMode0", {0, 0, 1, 0x4A});
    SetParameter("SerialMode1", {0, 0, 1, 0x4A});
    SetParameter("InitValues1", {1, 0x02, 0xC4});
    SetParameter("HorzOffset1", {1, 0, 0x10, 0x00});
    SetParameter("VertOffset1", {1, 0, 0x08, 0x00});
    SetParameter("InputWindowSize1", {0xD0, 0x02, 0x40, 0x02});
    SetParameter("MaxFrameRate1", {25});
    SetParameter("VideoInput1", {3, 0, 0, 0, 1, 0x03, 0x99});
    for (int row = 0; row < 2; ++row) {
        for (int j = 0; j <= 12; ++j) {
            SetParameter("Feature" + std::to_string(row) + std::to_string(j),
                         FeatureDescriptor(static_cast<std::uint8_t>(100 * (row + 1) + j)));
        }
    }
    ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
    info = chip_->GetDeviceInfo();
    ASSERT_EQ(info->Features, 13u);
    for (ULONG j = 0; j <= 12; ++j) EXPECT_EQ(info->Feature[j].Identifier, 100 + j) << j;
    OnChip([](CAsic& chip) { chip.OpenAnalogIn(nullptr); });
    ASSERT_EQ(OnChip([](CAsic& chip) { return chip.SelectCrossbarInput(1); }), 0);
    for (ULONG j = 0; j <= 12; ++j) EXPECT_EQ(info->Feature[j].Identifier, 200 + j) << j;
}

// The worker's queue holds 256 codes: a 257th post finds it full and
// empties it first, so only that last code is left.
TEST_F(ChipTest, AFullMessageQueueKeepsOnlyTheNewestCode)
{
    ASSERT_NE(Make(), nullptr);  // not started: no worker takes the codes
    OnChip([](CAsic& chip) {
        while (chip.GetMessage() != 0) {
        }
        for (ULONG i = 0; i < 256; ++i) chip.PostMessage(100 + i % 7);
        chip.PostMessage(42);
        EXPECT_EQ(chip.GetMessage(), 42u);
        EXPECT_EQ(chip.GetMessage(), 0u);
        for (ULONG i = 0; i < 256; ++i) chip.PostMessage(10 + i);
        for (ULONG i = 0; i < 256; ++i) EXPECT_EQ(chip.GetMessage(), 10 + i);
        EXPECT_EQ(chip.GetMessage(), 0u);
    });
}

// Two threads posting at once while a third takes the codes (never letting
// the queue fill): every code arrives once, each thread's in its order.
TEST_F(ChipTest, CodesPostedFromTwoThreadsAtOnceAllArriveOnce)
{
    ASSERT_NE(Make(), nullptr);  // not started: the test takes the codes
    CAsic* chip = chip_;
    while (chip->GetMessage() != 0) {
    }
    constexpr ULONG kEach = 20000;
    constexpr ULONG kBase[2] = {1000, 1000000};
    std::atomic<ULONG> posted{0};
    std::atomic<ULONG> taken{0};
    auto poster = [&](ULONG base) {
        for (ULONG i = 0; i < kEach; ++i) {
            while (posted.load() - taken.load() >= 200) std::this_thread::yield();
            ++posted;
            chip->PostMessage(base + i);
        }
    };
    std::thread a(poster, kBase[0]);
    std::thread b(poster, kBase[1]);
    ULONG next[2] = {kBase[0], kBase[1]};
    ULONG wrong = 0;
    while (taken.load() < 2 * kEach) {
        const ULONG code = chip->GetMessage();
        if (code == 0) {
            std::this_thread::yield();
            continue;
        }
        const int from = code >= kBase[1] ? 1 : 0;
        wrong += code != next[from];
        next[from] = code + 1;
        ++taken;
    }
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(next[0], kBase[0] + kEach);
    EXPECT_EQ(next[1], kBase[1] + kEach);
    EXPECT_EQ(chip->GetMessage(), 0u);
}

}  // namespace

namespace {

using lumacord::chiptest::ChipTest;
using lumacord::chiptest::TestClient;

// What StartVideo programs for the paths that run: compressed frames
// (intra cycle off, or the "IntraCycle" value for compressed capture), the
// packed or the block layout in uncompressed-only mode, and the refusals:
// another capture format or a preview alone there, no running client at all.
TEST_F(ChipTest, StartVideoProgramsTheFormatThePathsNeed)
{
    struct Case {
        const char* name;
        bool uncompressedOnly;
        LONG captureCode;  // -1: no capture client
        bool preview;
        LONG result;
        int format;     // register 43, when started
        int intra;      // register 44, -1 when not looked at
    };
    const Case cases[] = {
        {"I420 capture", false, 3, false, 0, 96, 0xFF},
        {"compressed capture", false, 4, false, 0, 96, 5},
        {"preview alone", false, -1, true, 0, 96, 0xFF},
        {"uncompressed YUY2", true, 2, false, 0, 3, -1},
        {"uncompressed I420", true, 3, false, 0, 20, -1},
        {"uncompressed RGB24", true, 0, false, ASIC_E_INVALID, 0, -1},
        {"uncompressed preview alone", true, -1, true, ASIC_E_INVALID, 0, -1},
        {"nothing running", false, -1, false, ASIC_E_NO_CLIENT, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.uncompressedOnly) SetParameter("ForceUncompressedMode", {1});
        SetParameter("IntraCycle", {5});
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        TestClient& capture = NewClient(320, 240, 30, static_cast<ULONG>(c.captureCode));
        TestClient& preview = NewClient(320, 240, 30, 2);
        if (c.captureCode >= 0) {
            ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenCapture(&capture.client); }), 0u);
            capture.client.Running = 1;
        }
        if (c.preview) {
            ASSERT_NE(OnChip([&](CAsic& chip) { return chip.OpenPreview(&preview.client); }), 0u);
            preview.client.Running = 1;
        }
        EXPECT_EQ(OnChip([](CAsic& chip) { return chip.StartVideo(); }), c.result);
        if (c.result == 0) {
            EXPECT_EQ(bridge_->Register(43), c.format);
            if (c.intra >= 0) {
                EXPECT_EQ(bridge_->Register(44), c.intra);
            }
        }
        capture.client.Running = 0;
        preview.client.Running = 0;
        OnChip([&](CAsic& chip) {
            chip.StopVideo();
            if (c.captureCode >= 0) chip.CloseCapture();
            if (c.preview) chip.ClosePreview();
        });
        Destroy();
        RemoveParameter("ForceUncompressedMode");
    }
}

}  // namespace

namespace {

using lumacord::chiptest::ChipTest;
using lumacord::chiptest::TestClient;

std::size_t LiveBlocks()
{
    return kernel::PoolUsage(kAsicPoolTag).liveBlocks + kernel::PoolUsage(kConverterPoolTag).liveBlocks +
           kernel::PoolUsage(kCodecPoolTag).liveBlocks;
}

// Each path's open with the pool running dry at each of its allocations in
// turn: refused, with everything it had taken given back; once the pool
// lasts, the open succeeds and its close gives everything back too.
TEST_F(ChipTest, AnOpenThatRunsOutOfPoolGivesBackWhatItTook)
{
    struct Case {
        const char* name;
        std::uint16_t version;
        bool uncompressedOnly;
        ULONG (*open)(CAsic&, ChipClient*);
        void (*close)(CAsic&);
        ULONG width, height, code;
    };
    const Case cases[] = {
        {"capture", 0x2204, false, [](CAsic& c, ChipClient* k) { return c.OpenCapture(k); }, [](CAsic& c) { c.CloseCapture(); }, 320, 240, 3},
        {"preview", 0x2204, false, [](CAsic& c, ChipClient* k) { return c.OpenPreview(k); }, [](CAsic& c) { c.ClosePreview(); }, 320, 240, 2},
        {"still", 0x2204, false, [](CAsic& c, ChipClient* k) { return c.OpenStill(k); }, [](CAsic& c) { c.CloseStill(); }, 640, 480, 0},
        {"uncompressed capture", 0x2204, true, [](CAsic& c, ChipClient* k) { return c.OpenCapture(k); }, [](CAsic& c) { c.CloseCapture(); }, 320, 240, 2},
        {"VBI", 0x1234, false, [](CAsic& c, ChipClient* k) { return c.OpenVbi(k); }, [](CAsic& c) { c.CloseVbi(); }, 704, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseModel(c.version);
        if (c.uncompressedOnly) SetParameter("ForceUncompressedMode", {1});
        ASSERT_EQ(MakeAndStart(), STATUS_SUCCESS);
        TestClient& keeper = NewClient();
        TestClient& client = NewClient(c.width, c.height, 30, c.code);
        OnChip([&](CAsic& chip) { chip.OpenAnalogIn(&keeper.client); });  // the chip powered up beforehand
        const std::size_t before = LiveBlocks();
        ULONG opened = 0;
        std::size_t failures = 0;
        for (std::size_t n = 0; n < 16 && opened == 0; ++n) {
            kernel::FailNthPoolAllocation(n);
            opened = OnChip([&](CAsic& chip) { return c.open(chip, &client.client); });
            kernel::SetPoolFailureInjection({});
            if (opened == 0) {
                ++failures;
                EXPECT_EQ(LiveBlocks(), before) << "failing allocation " << n;
            }
        }
        EXPECT_NE(opened, 0u);
        EXPECT_GE(failures, 1u);
        OnChip([&](CAsic& chip) {
            c.close(chip);
            chip.CloseAnalogIn();
        });
        EXPECT_EQ(LiveBlocks(), before);
        Destroy();
        RemoveParameter("ForceUncompressedMode");
    }
}

}  // namespace
