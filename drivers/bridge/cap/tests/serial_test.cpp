// The serial peripherals on the simulated bridge's serial port: transfers
// through the bridge registers, as the bridge receives them.
#include "Serial.h"

#include <gtest/gtest.h>

#include "devices/lumacord_bridge.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"

namespace {

using devices::lumacord::Bridge;
using devices::lumacord::FrontEnd;
using devices::lumacord::RegisterDevice;
using devices::lumacord::Setup;
using Writes = std::vector<std::pair<int, std::vector<std::uint8_t>>>;

// Register access straight onto the simulated bridge's register protocol.
class ModelRegisters : public CAsicRegisters {
public:
    explicit ModelRegisters(Bridge& bridge) : bridge_(bridge) {}
    NTSTATUS ReadRegisterByte(ULONG reg, PUCHAR value) override { return ReadRegisters(reg, value, 1); }
    NTSTATUS WriteRegisterByte(ULONG reg, UCHAR value) override { return WriteRegisters(reg, &value, 1); }
    NTSTATUS ReadRegisters(ULONG first, PUCHAR buffer, ULONG count) override
    {
        Setup s{0xC2, 0x33, 0, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count)};
        return bridge_.ControlTransfer(s, buffer) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    NTSTATUS WriteRegisters(ULONG first, const UCHAR* buffer, ULONG count) override
    {
        std::vector<std::uint8_t> bytes(buffer, buffer + count);
        Setup s{0x42, 0x33, 0, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count)};
        return bridge_.ControlTransfer(s, bytes.data()) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

private:
    Bridge& bridge_;
};

// A registry table held by the test.
struct Table {
    std::vector<UCHAR> bytes;
    SerialTable View() const { return {bytes.data(), static_cast<ULONG>(bytes.size())}; }
};

class SerialTest : public kernel::testing::KernelTest {
protected:
    SerialTest() : registers_(bridge_) {}

    // A peripheral of `type` at `address`, activated.
    std::unique_ptr<CSerialDevice, void (*)(CSerialDevice*)> Make(UCHAR type, UCHAR address, UCHAR width = 1,
                                                                   bool attach = true)
    {
        mode_[0] = type;
        mode_[2] = width;
        mode_[3] = address;
        SerialTables tables;
        for (std::size_t i = 0; i < init_.size(); ++i) tables.init[i] = init_[i].View();
        for (std::size_t i = 0; i < crossbar_.size(); ++i) tables.crossbar[i] = crossbar_[i].View();
        for (std::size_t i = 0; i < features_.size(); ++i) tables.feature[i] = features_[i].View();
        if (!extra_.bytes.empty()) tables.extraInit = extra_.View();
        CSerialDevice* device = CreateSerialDevice(&registers_, mode_, tables);
        EXPECT_NE(device, nullptr);
        kernel::Call([&] {
            if (attach) device->Attach();
            device->Activate();
        });
        bridge_.ClearRegisterLog();
        bridge_.ClearI2cLog();
        return {device, [](CSerialDevice* d) { delete d; }};
    }

    Bridge bridge_;
    ModelRegisters registers_;
    UCHAR mode_[4] = {};
    std::vector<Table> init_;
    std::vector<Table> crossbar_;
    std::vector<Table> features_;
    Table extra_;
};

// The control byte of every kind of transfer, and the data a read returns.
TEST_F(SerialTest, I2cTransfersCarryTheirFlagsAndReportBusErrors)
{
    RegisterDevice& dev = bridge_.AddI2cDevice(0x48, std::make_unique<RegisterDevice>());
    struct Case {
        bool read, cont, hold;
        ULONG n;
        UCHAR control;
    } cases[] = {
        {false, false, false, 2, 0x12}, {false, false, true, 4, 0x94}, {false, true, true, 3, 0xD3},
        {false, true, false, 1, 0x51},  {true, false, false, 1, 0x19},
    };
    kernel::Call([&] {
        UCHAR pointer[2] = {5, 0};
        for (const Case& c : cases) {
            bridge_.ClearRegisterLog();
            UCHAR data[4] = {5, 6, 7, 8};
            const NTSTATUS status = I2cTransfer(&registers_, c.read, 0x48, c.read ? pointer + 1 : data, c.n, c.cont, c.hold);
            EXPECT_EQ(status, STATUS_SUCCESS);
            const Writes writes = bridge_.RegisterWrites();
            ASSERT_FALSE(writes.empty());
            EXPECT_EQ(writes[0].first, 8);
            EXPECT_EQ(writes[0].second[1], c.control);
            EXPECT_EQ(writes[0].second.size(), c.read ? 2u : 2u + c.n);
        }
        // Set the pointer, read it back.
        dev.SetRegister(5, 0xAB);
        ASSERT_EQ(I2cTransfer(&registers_, false, 0x48, pointer, 1, false, false), STATUS_SUCCESS);
        UCHAR value = 0;
        ASSERT_EQ(I2cTransfer(&registers_, true, 0x48, &value, 1, false, false), STATUS_SUCCESS);
        EXPECT_EQ(value, 0xAB);
        UCHAR five[5] = {};
        EXPECT_EQ(I2cTransfer(&registers_, false, 0x48, five, 5, false, false), STATUS_INVALID_PARAMETER);
        // Nobody answers at 0x50; a bus busy for 20 polls is waited for; one
        // that never gets ready is a time-out.
        EXPECT_EQ(I2cTransfer(&registers_, false, 0x50, five, 1, false, false), STATUS_DEVICE_DATA_ERROR);
        bridge_.SetI2cBusyPolls(20);
        EXPECT_EQ(I2cTransfer(&registers_, false, 0x48, pointer, 1, false, false), STATUS_SUCCESS);
        bridge_.SetI2cBusyPolls(-1);
        bridge_.ClearRegisterLog();
        EXPECT_EQ(I2cTransfer(&registers_, false, 0x48, pointer, 1, false, false), STATUS_IO_TIMEOUT);
        EXPECT_EQ(bridge_.RegisterLog().size(), 1u + 26u);  // the start and 26 polls
        bridge_.SetI2cBusyPolls(0);
        dev.NakNext(1);
        EXPECT_EQ(I2cTransfer(&registers_, false, 0x48, pointer, 1, false, false), STATUS_DEVICE_DATA_ERROR);
    });
}

TEST_F(SerialTest, LongWritesGoOutInChunksOfFour)
{
    RegisterDevice& dev = bridge_.AddI2cDevice(0x48, std::make_unique<RegisterDevice>());
    auto chunked = Make(0, 0x48);
    kernel::Call([&] {
        const UCHAR bytes[10] = {0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        ASSERT_EQ(chunked->Write(0x48, bytes, 10), 0);
    });
    std::vector<UCHAR> controls;
    for (const auto& [first, bytes] : bridge_.RegisterWrites()) controls.push_back(bytes[1]);
    EXPECT_EQ(controls, (std::vector<UCHAR>{0x94, 0xD4, 0x52}));
    ASSERT_EQ(dev.Writes().size(), 1u);
    EXPECT_EQ(dev.Writes()[0].size(), 10u);
    EXPECT_EQ(dev.Register(0x28), 9);
    auto single = Make(0, 0x48, 1, false);
    kernel::Call([&] {
        const UCHAR bytes[5] = {};
        EXPECT_EQ(single->Write(0x48, bytes, 5), STATUS_INVALID_PARAMETER);
    });
}

// Consecutive registers of an init table go out as one write each; the
// shadow keeps every value; the extra table goes to its own address.
TEST_F(SerialTest, InitTablesAreGroupedOnAMultiChunkDevice)
{
    RegisterDevice& decoder = bridge_.AddI2cDevice(0x48, std::make_unique<RegisterDevice>());
    RegisterDevice& other = bridge_.AddI2cDevice(0x60, std::make_unique<RegisterDevice>());
    init_ = {{{3, 0x02, 0x11, 0x03, 0x22, 0x07, 0x33}}, {{9, 0x01, 0x44}}};  // the second claims 9, holds 1
    extra_ = {{0x60, 2, 0x10, 0xAA, 0x11, 0xBB}};
    auto device = Make(0, 0x48);
    kernel::Call([&] {
        ASSERT_EQ(device->SelectInput(0), 0);
        EXPECT_EQ(device->SelectInput(0), 0);  // the same input again sends nothing
    });
    EXPECT_EQ(decoder.Writes(), (std::vector<std::vector<std::uint8_t>>{{0x02, 0x11, 0x22}, {0x07, 0x33}}));
    EXPECT_EQ(device->Shadow(2), 0x11u);
    EXPECT_EQ(device->Shadow(3), 0x22u);
    EXPECT_EQ(device->Shadow(7), 0x33u);
    EXPECT_EQ(other.Writes(), (std::vector<std::vector<std::uint8_t>>{{0x10, 0xAA, 0xBB}}));
    EXPECT_EQ(device->Shadow(0x10), 0u);
    decoder.ClearWrites();
    kernel::Call([&] {
        ASSERT_EQ(device->SelectInput(1), 0);
        EXPECT_EQ(device->SelectInput(2), ASIC_E_RANGE);
    });
    EXPECT_EQ(decoder.Writes(), (std::vector<std::vector<std::uint8_t>>{{0x01, 0x44}}));
}

// The VBI output of a decoder at 0x48: switched on, its registers 9, 14 and
// 8 (bit 3 of what the shadow holds cleared) are written in that order, and
// the same mode again sends nothing; switched off they go back, bit 3 set.
// A decoder at another address is left alone.
TEST_F(SerialTest, VbiModeSwitchesADecoderAt0x48Only)
{
    struct Case {
        UCHAR address;
        std::vector<std::vector<std::uint8_t>> on, off;
    };
    const Case cases[] = {
        {0x48, {{9, 128}, {14, 9}, {8, 0x54}}, {{9, 1}, {14, 1}, {8, 0x5C}}},
        {0x4A, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.address));
        RegisterDevice& decoder = bridge_.AddI2cDevice(c.address, std::make_unique<RegisterDevice>());
        init_ = {{{1, 0x08, 0x5C}}};
        auto device = Make(0, c.address);
        kernel::Call([&] { ASSERT_EQ(device->SelectInput(0), 0); });
        decoder.ClearWrites();
        kernel::Call([&] {
            EXPECT_EQ(device->SetVbiMode(TRUE), 0);
            EXPECT_EQ(device->SetVbiMode(TRUE), 0);
        });
        EXPECT_EQ(decoder.Writes(), c.on);
        decoder.ClearWrites();
        kernel::Call([&] {
            EXPECT_EQ(device->SetVbiMode(FALSE), 0);
            EXPECT_EQ(device->SetVbiMode(FALSE), 0);
        });
        EXPECT_EQ(decoder.Writes(), c.off);
    }
}

TEST_F(SerialTest, FeaturesAreMergedUnderTheirMasksAtCommit)
{
    RegisterDevice& decoder = bridge_.AddI2cDevice(0x48, std::make_unique<RegisterDevice>());
    init_ = {{{2, 0x0A, 0xF0, 0x0B, 0x0F}}};
    // Two registers 0x0A and 0x0B, masks 0x0F and 0xF0, 3 steps, default 1.
    features_ = {{{2, 0x0A, 0x0B, 0, 0, 0x0F, 0, 0xF0, 0, 0, 0, 0, 0, 7, 3, 1, 0x01, 0x10, 0x02, 0x20, 0x03, 0x35}},
                 {{2, 0x0C, 0x0D, 0, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0, 8, 9, 0, 1}}};  // 9 steps, values for one
    auto device = Make(0, 0x48);
    kernel::Call([&] {
        ASSERT_EQ(device->SelectInput(0), 0);
        decoder.ClearWrites();
        ASSERT_EQ(device->SetFeature(0, 2), 0);
        EXPECT_TRUE(device->FeaturePending(0));
        EXPECT_TRUE(decoder.Writes().empty());  // stored, not sent
        EXPECT_EQ(device->SetFeature(0, 3), ASIC_E_RANGE);
        EXPECT_EQ(device->SetFeature(1, 0), ASIC_E_RANGE);  // its value table is short
        EXPECT_EQ(device->SetFeature(2, 0), ASIC_E_RANGE);
        ASSERT_EQ(device->CommitFeatures(), 0);
        EXPECT_FALSE(device->FeaturePending(0));
    });
    EXPECT_EQ(decoder.Register(0x0A), 0xF3);
    EXPECT_EQ(decoder.Register(0x0B), 0x3F);
    EXPECT_EQ(device->Shadow(0x0A), 0xF3u);
}

TEST_F(SerialTest, StandardDetectionReadsTheFrontEndStatus)
{
    struct Case {
        UCHAR address;
        int lines;
        LONG detected;
    } cases[] = {
        {0x48, 525, 525}, {0x4A, 625, 625}, {0x48, 0, 0}, {0x88, 625, 625}, {0x8A, 525, 525}, {0x88, 0, 0},
    };
    for (const Case& c : cases) {
        FrontEnd& fe = bridge_.AddI2cDevice(c.address, std::make_unique<FrontEnd>(c.address));
        fe.SetSignal(c.lines);
        auto device = Make(0, c.address);
        kernel::Call([&] { EXPECT_EQ(device->DetectStandard(), c.detected) << std::hex << int(c.address); });
    }
    auto unknown = Make(0, 0x42);
    kernel::Call([&] { EXPECT_EQ(unknown->DetectStandard(), -1); });
    // A front end that does not answer reports no signal, not a standard.
    auto missing = Make(0, 0x4A);
    bridge_.AddI2cDevice(0x4A, std::make_unique<RegisterDevice>()).NakNext(5);
    kernel::Call([&] { EXPECT_EQ(missing->DetectStandard(), 0); });
}

// The 16-bit modes drive the serial port through bridge registers 6, 7, 9
// and 10-12, in these orders (address 5, register 0x13, value 0x1234).
TEST_F(SerialTest, SixteenBitModesWriteTheirRegisterSequences)
{
    init_ = {{{1, 0x13, 0x34, 0x12}}};
    const Writes mode1 = {{7, {0}},    {6, {2}}, {7, {1}}, {7, {0}}, {7, {1}},
                          {7, {0}},    {10, {0x53, 0x12, 0x34}}, {7, {0x10}}, {9, {0x13}}, {6, {0}}};
    const Writes mode3 = {{7, {0}},    {6, {1}},    {7, {0}}, {6, {3}}, {7, {2}}, {7, {3}}, {7, {0}},
                          {10, {0x53, 0x12, 0x34}}, {7, {0x10, 0x00, 0x13}}, {6, {1}}, {7, {3}}, {6, {2}}};
    for (UCHAR type : {1, 3}) {
        auto device = Make(type, 5, 2);
        kernel::Call([&] { ASSERT_EQ(device->SelectInput(0), 0); });
        EXPECT_EQ(bridge_.RegisterWrites(), type == 1 ? mode1 : mode3) << int(type);
    }
    // Mode 3 wakes its device up at activation.
    mode_[0] = 3;
    mode_[2] = 2;
    mode_[3] = 5;
    CSerialDevice* device = CreateSerialDevice(&registers_, mode_, SerialTables{});
    bridge_.ClearRegisterLog();
    kernel::Call([&] {
        ASSERT_EQ(device->EnableSerialPort(), 0);
        ASSERT_EQ(device->Activate(), 0);
    });
    Writes wake = {{6, {3}}, {7, {0}}, {6, {1}}, {6, {3}}};
    for (UCHAR v : {2, 3, 0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 0, 1, 0, 1, 0}) wake.push_back({7, {v}});
    wake.push_back({6, {1}});
    EXPECT_EQ(bridge_.RegisterWrites(), wake);
    delete device;
}

// Mode 8 frames its input set-up with register 6 and waits 850 and 17 ms;
// its registers are I2C writes to address 0.
TEST_F(SerialTest, ModeEightFramesSetUpAndCommitsOnTheClock)
{
    RegisterDevice& zero = bridge_.AddI2cDevice(0x00, std::make_unique<RegisterDevice>());
    init_ = {{{2, 0x01, 0x10, 0x02, 0x20}}};
    features_ = {{{1, 0x05, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0x50, 0x60}}};
    auto device = Make(8, 0x77);
    const std::int64_t start = clock_.NowMs();
    kernel::Call([&] { ASSERT_EQ(device->SelectInput(0), 0); });
    EXPECT_EQ(clock_.NowMs() - start, 850 + 17);
    Writes writes = bridge_.RegisterWrites();
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0], (std::pair<int, std::vector<std::uint8_t>>{7, {16}}));
    EXPECT_EQ(writes[1], (std::pair<int, std::vector<std::uint8_t>>{6, {3}}));
    EXPECT_EQ(writes[2].first, 8);
    EXPECT_EQ(writes[2].second, (std::vector<std::uint8_t>{0x00, 0x12, 0x01, 0x10}));
    EXPECT_EQ(writes[4], (std::pair<int, std::vector<std::uint8_t>>{6, {2}}));
    EXPECT_EQ(zero.Register(2), 0x20);
    bridge_.ClearRegisterLog();
    kernel::Call([&] { ASSERT_EQ(device->CommitFeatures(), 0); });  // nothing pending: no framing
    EXPECT_TRUE(bridge_.RegisterWrites().empty());
    const std::int64_t commit = clock_.NowMs();
    kernel::Call([&] {
        ASSERT_EQ(device->SetFeature(0, 1), 0);
        ASSERT_EQ(device->CommitFeatures(), 0);
    });
    EXPECT_EQ(clock_.NowMs() - commit, 17);
    writes = bridge_.RegisterWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], (std::pair<int, std::vector<std::uint8_t>>{6, {3}}));
    EXPECT_EQ(writes[2], (std::pair<int, std::vector<std::uint8_t>>{6, {2}}));
    EXPECT_EQ(zero.Register(5), 0x60);
}

TEST_F(SerialTest, NothingMovesBeforeActivation)
{
    init_ = {{{1, 1, 1}}};
    crossbar_ = {{{2, 0, 0, 0, 1, 3, 3}}};
    features_ = {{{1, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}}};
    auto device = Make(0, 0x48);
    kernel::Call([&] {
        device->Deactivate();
        UCHAR b = 0;
        EXPECT_EQ(device->Read(0x48, &b, 1), ASIC_E_NOT_ACTIVE);
        EXPECT_EQ(device->Write(0x48, &b, 1), ASIC_E_NOT_ACTIVE);
        EXPECT_EQ(device->SelectInput(0), ASIC_E_NOT_ACTIVE);
        EXPECT_EQ(device->SelectStandard(0), ASIC_E_NOT_ACTIVE);
        EXPECT_EQ(device->SetFeature(0, 0), ASIC_E_NOT_ACTIVE);
        EXPECT_EQ(device->DetectStandard(), 0);
    });
    EXPECT_TRUE(bridge_.RegisterWrites().empty());
}

// The 2214's rows: a row the tables do not have changes nothing; a new
// standard row resets the front end and marks the remembered steps again.
TEST_F(SerialTest, MultiInputDeviceSwitchesRows)
{
    RegisterDevice& a = bridge_.AddI2cDevice(0x48, std::make_unique<RegisterDevice>());
    RegisterDevice& b = bridge_.AddI2cDevice(0x4A, std::make_unique<RegisterDevice>());
    UCHAR rowModes[6][4] = {{0, 0, 1, 0x48}, {0, 0, 1, 0x4A}};
    Table init0{{1, 0x01, 0xA0}}, init1{{1, 0x01, 0xB1}};
    Table xbar0{{2, 0, 0, 0, 1, 0x02, 0xC0}}, xbar1{{3, 0, 0, 0, 1, 0x02, 0xC1}};
    Table feat0{{1, 0x03, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 3, 1, 0x10, 0x11, 0x12}};
    Table feat1{{1, 0x04, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0x20, 0x21, 0x22}};
    SerialTables tables;
    tables.init[0] = init0.View();
    tables.init[1] = init1.View();
    tables.crossbar[0] = xbar0.View();
    tables.crossbar[1] = xbar1.View();
    SerialTable rowFeatures[6][16] = {};
    rowFeatures[0][0] = feat0.View();
    rowFeatures[1][0] = feat1.View();
    CSerialDevice* device = CreateMultiInputDevice(&registers_, rowModes, tables, rowFeatures);
    kernel::Call([&] {
        device->Attach();
        device->Activate();
        EXPECT_EQ(device->SelectInput(2), ASIC_E_RANGE);
        ASSERT_EQ(device->SelectInput(0), 0);
        ASSERT_EQ(device->SetFeature(0, 2), 0);
        ASSERT_EQ(device->CommitFeatures(), 0);
        ASSERT_EQ(device->SelectInput(1), 0);
        ASSERT_EQ(device->SelectStandard(1), 0);
        EXPECT_TRUE(device->FeaturePending(0));
        EXPECT_EQ(device->FeatureStep(0), 2);
        ASSERT_EQ(device->CommitFeatures(), 0);
    });
    EXPECT_EQ(a.Register(0x01), 0xA0);
    EXPECT_EQ(a.Register(0x03), 0x12);
    EXPECT_EQ(b.Register(0x01), 0xB1);
    EXPECT_EQ(b.Register(0x02), 0xC1);
    EXPECT_EQ(b.Register(0x04), 0x22);  // row 1's feature at the remembered step
    delete device;
}

// Every serial mode under the bus's and the bridge's faults: an I2C device
// that does not acknowledge, a bus busy for a while, a bus that never gets
// ready, a register request the bridge stalls. The modes on the I2C master
// report each failure; modes 1 and 3 read no answer from the bus, so only a
// stalled request fails them. Mode 8 takes its 850 and 17 ms whatever
// happens. A failed set-up is sent again when the input is asked for again.
TEST_F(SerialTest, EveryModeReportsBusAndBridgeFaults)
{
    enum class Fault { None, Nak, Busy, NeverReady, Stall };
    struct Case {
        UCHAR type;
        Fault fault;
        NTSTATUS status;
    } cases[] = {
        {0, Fault::None, STATUS_SUCCESS},        {0, Fault::Nak, STATUS_DEVICE_DATA_ERROR},
        {0, Fault::Busy, STATUS_SUCCESS},        {0, Fault::NeverReady, STATUS_IO_TIMEOUT},
        {0, Fault::Stall, STATUS_UNSUCCESSFUL},  {8, Fault::None, STATUS_SUCCESS},
        {8, Fault::Nak, STATUS_DEVICE_DATA_ERROR}, {8, Fault::Busy, STATUS_SUCCESS},
        {8, Fault::NeverReady, STATUS_IO_TIMEOUT}, {8, Fault::Stall, STATUS_UNSUCCESSFUL},
        {1, Fault::Nak, STATUS_SUCCESS},         {1, Fault::NeverReady, STATUS_SUCCESS},
        {1, Fault::Stall, STATUS_UNSUCCESSFUL},  {3, Fault::NeverReady, STATUS_SUCCESS},
        {3, Fault::Stall, STATUS_UNSUCCESSFUL},
    };
    RegisterDevice& decoder = bridge_.AddI2cDevice(0x48, std::make_unique<RegisterDevice>());
    RegisterDevice& zero = bridge_.AddI2cDevice(0x00, std::make_unique<RegisterDevice>());
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.type) + " fault " + std::to_string(static_cast<int>(c.fault)));
        const bool i2c = c.type == 0 || c.type == 8;
        init_ = {i2c ? Table{{1, 0x05, 0x77}} : Table{{1, 0x13, 0x34, 0x12}}};
        auto device = Make(c.type, i2c ? 0x48 : 5, i2c ? 1 : 2);
        RegisterDevice& target = c.type == 8 ? zero : decoder;
        target.SetRegister(0x05, 0);
        switch (c.fault) {
        case Fault::None:
            break;
        case Fault::Nak:
            target.NakNext(1);
            break;
        case Fault::Busy:
            bridge_.SetI2cBusyPolls(20);
            break;
        case Fault::NeverReady:
            bridge_.SetI2cBusyPolls(-1);
            break;
        case Fault::Stall:
            bridge_.StallRegisterRequests(1);
            break;
        }
        const std::int64_t start = clock_.NowMs();
        NTSTATUS status = STATUS_SUCCESS;
        kernel::Call([&] { status = device->SelectInput(0); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(clock_.NowMs() - start, c.type == 8 ? 850 + 17 : 0);
        bridge_.SetI2cBusyPolls(0);
        // (A bus that never reports ready may have carried the bytes.)
        if (i2c && c.fault != Fault::NeverReady) {
            EXPECT_EQ(target.Register(0x05), NT_SUCCESS(c.status) ? 0x77 : 0x00);
        }
        if (!NT_SUCCESS(c.status)) {
            kernel::Call([&] { status = device->SelectInput(0); });
            EXPECT_EQ(status, STATUS_SUCCESS);
            if (i2c) {
                EXPECT_EQ(target.Register(0x05), 0x77);
            }
        }
    }
}

// A feature whose commit fails stays pending and goes out with the next
// commit; the error comes back.
TEST_F(SerialTest, AFailedCommitIsReportedAndKept)
{
    RegisterDevice& decoder = bridge_.AddI2cDevice(0x48, std::make_unique<RegisterDevice>());
    features_ = {{{1, 0x06, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0x50, 0x60}}};
    auto device = Make(0, 0x48);
    kernel::Call([&] {
        ASSERT_EQ(device->SetFeature(0, 1), 0);
        decoder.NakNext(1);
        EXPECT_EQ(device->CommitFeatures(), STATUS_DEVICE_DATA_ERROR);
        EXPECT_TRUE(device->FeaturePending(0));
        EXPECT_EQ(device->CommitFeatures(), 0);
        EXPECT_FALSE(device->FeaturePending(0));
    });
    EXPECT_EQ(decoder.Register(0x06), 0x60);
}

}  // namespace
