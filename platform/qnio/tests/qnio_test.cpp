/*
 * Drives the QNIO control through its COM wrapper against a simulated bridge and checks both the
 * status codes and the register words that result. The fixture resets the bridge, starts COM and
 * registers the built server before a test body runs, because constructing the control needs that
 * registration. Tests preset or peek registers behind the control's back, so a value is checked on
 * the far side of the dispatch call and not by the control's own getter. The last test stands
 * outside the fixture and expects construction to fail when nothing is registered.
 */
#include "qnio/QNIOControl.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "com/objbase.h"
#include "devices/bridge_lines.h"
#include "vcl/sysutils.h"

namespace {

using devices::LineRegister;
using devices::LineWords;
using devices::Transfer;

// Registers the built server in this test's machine root, as the set-up
// step does.
void RegisterServer()
{
    // CAMWARD_BUILD_DIR must be set in the environment of the test run; the server is taken from
    // the lib folder below it.
    std::string path = std::string(std::getenv("CAMWARD_BUILD_DIR")) + "/lib/QNIOControl.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    // The module can go once registration is done: later constructions find the server by what it
    // registered, not through this handle.
    dlclose(module);
}

class QnioControl : public testing::Test {
protected:
    void SetUp() override
    {
        // Presets, injected failures and a detached bridge are state outside the fixture, so they
        // are cleared on the way in as well as on the way out.
        devices::ResetBridge();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        RegisterServer();
    }
    void TearDown() override
    {
        devices::ResetBridge();
        // The control is a local of the test body and is already destroyed here, so its COM
        // references are gone before COM shuts down.
        CoUninitialize();
    }
};

TEST_F(QnioControl, OpensOnlyTheBridgeByItsIds)
{
    TQNIOControl control(nullptr);
    // Neither 0 nor 1, so the check below proves that the call wrote the status. Opening reports 1
    // for success and 0 for failure, while gets and sets report 0 for success.
    LONG status = -5;
    control.InitializeVideoDevice(devices::kBridgeVendorId + 1, devices::kBridgeProductId, status);
    EXPECT_EQ(status, 0);
    SHORT a = 1, b = 1, c = 1;
    status = 0;
    control.GetVendorLevel(a, b, c, status);
    EXPECT_EQ(status, qnio::kStatusNotOpened);
    EXPECT_EQ(b, 1);  // a failed get leaves the values

    control.InitializeVideoDevice(devices::kBridgeVendorId, devices::kBridgeProductId, status);
    EXPECT_EQ(status, 1);
    // After release the same object answers as if it had never been opened.
    control.ReleaseDevice();
    control.GetVendorMode(a, b, c, status);
    EXPECT_EQ(status, qnio::kStatusNotOpened);
}

// The three 16-bit values travel through the dispatch interface both ways,
// the sign bit included, into the register the call names.
TEST_F(QnioControl, GetsAndSetsEachRegisterThroughDispatch)
{
    TQNIOControl control(nullptr);
    LONG status;
    control.InitializeVideoDevice(devices::kBridgeVendorId, devices::kBridgeProductId, status);
    ASSERT_EQ(status, 1);

    devices::PresetLineRegister(LineRegister::Direction, {0x8001, 0xFFFF, 0x1234});
    SHORT a = 1, b = 1, c = 1;
    status = 99;
    control.GetVendorDir(a, b, c, status);
    EXPECT_EQ(status, 0);
    // SHORT is signed: 0x8001 arrives as -32767 and would not equal the int 32769, so the bits are
    // compared as WORD.
    EXPECT_EQ(static_cast<WORD>(a), 0x8001);
    EXPECT_EQ(static_cast<WORD>(b), 0xFFFF);
    EXPECT_EQ(static_cast<WORD>(c), 0x1234);

    control.SetVendorLevel(static_cast<SHORT>(0xABCD), 0x0047, static_cast<SHORT>(0x8008), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(devices::PeekLineRegister(LineRegister::Level), (LineWords{0xABCD, 0x0047, 0x8008}));
    // Still zero, which shows that the level write did not spill into the mode register.
    EXPECT_EQ(devices::PeekLineRegister(LineRegister::Mode), (LineWords{}));
    control.SetVendorMode(1, 2, 3, status);
    EXPECT_EQ(devices::PeekLineRegister(LineRegister::Mode), (LineWords{1, 2, 3}));
}

TEST_F(QnioControl, DeviceFailuresBecomeStatuses)
{
    TQNIOControl control(nullptr);
    LONG status;
    control.InitializeVideoDevice(devices::kBridgeVendorId, devices::kBridgeProductId, status);
    SHORT a = 1, b = 1, c = 1;

    // One failure is armed: the first read uses it up and the second succeeds, so a failed
    // transfer does not close the device.
    devices::FailLineTransfers(LineRegister::Mode, Transfer::Read, 1);
    control.GetVendorMode(a, b, c, status);
    EXPECT_EQ(status, qnio::kStatusTransferFailed);
    EXPECT_EQ(a, 1);
    control.GetVendorMode(a, b, c, status);
    EXPECT_EQ(status, 0);

    devices::FailLineTransfers(LineRegister::Level, Transfer::Write, 1);
    control.SetVendorLevel(7, 7, 7, status);
    EXPECT_EQ(status, qnio::kStatusTransferFailed);
    EXPECT_EQ(devices::PeekLineRegister(LineRegister::Level), (LineWords{}));

    // Unplugs the bridge while the control still has it open, hence "not connected" and not "not
    // opened".
    devices::AttachBridge(false);
    control.GetVendorDir(a, b, c, status);
    EXPECT_EQ(status, qnio::kStatusNotConnected);
    SHORT br = 1, hue = 1, con = 1, sat = 1;
    control.SetDefaultColorSpace(br, hue, con, sat, status);
    EXPECT_EQ(status, qnio::kStatusNotConnected);
    EXPECT_EQ(br, 1);

    // A device that is gone cannot be opened either.
    control.InitializeVideoDevice(devices::kBridgeVendorId, devices::kBridgeProductId, status);
    EXPECT_EQ(status, 0);
}

TEST_F(QnioControl, DefaultColorSpaceComesFromTheDevice)
{
    TQNIOControl control(nullptr);
    LONG status;
    control.InitializeVideoDevice(devices::kBridgeVendorId, devices::kBridgeProductId, status);
    // Four different values, so that swapped output arguments would show.
    devices::PresetDefaultColorSpace({100, 5, 90, 80});
    SHORT br = 1, hue = 1, con = 1, sat = 1;
    control.SetDefaultColorSpace(br, hue, con, sat, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(br, 100);
    EXPECT_EQ(hue, 5);
    EXPECT_EQ(con, 90);
    EXPECT_EQ(sat, 80);
}

// A form with the control cannot be made on a machine where it is not
// installed: the failure says which control.
TEST(QnioControlInstall, UnregisteredControlRaises)
{
    // Nothing here registers the server, and the machine root must not already hold a registration
    // for it.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    try {
        TQNIOControl control(nullptr);
        FAIL() << "made without registration";
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, REGDB_E_CLASSNOTREG);
        EXPECT_NE(std::string(e.Message).find("QNIOControl"), std::string::npos);
    }
    CoUninitialize();
}

}  // namespace
