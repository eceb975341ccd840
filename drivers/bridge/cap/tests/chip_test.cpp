// The chip family on the simulated bridge: what each model writes at start,
// power-up, power-down and removal (golden logs from the register tables),
// register access with its shadow, and start-up failures.
#include "chip_fixture.h"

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

}  // namespace
