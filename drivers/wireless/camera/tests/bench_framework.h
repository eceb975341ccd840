// A bench for the camera layer's own routines (register access, sensor
// detection and set-up, settings): the framework's vendor-command and
// alternate-setting services answered straight by a simulated bridge, and a
// device with a driver key in the registry. The whole driver, framework and
// USB included, is tested through the loader elsewhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "camera.h"
#include "devices/wireless_bridge.h"
#include "kernel/testing.h"
#include "kernel/virtual_time.h"

namespace camera_bench {

// Every alternate setting selected, in order, and those the bus refuses.
struct Selections {
    std::vector<int> selected;
    std::vector<int> refused;
};

class CameraBench : public kernel::testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The driver key, relative to HKEY_LOCAL_MACHINE.
    static std::string DriverKey();
    // Writes a value under the driver key (`path` relative to it).
    void SetDword(const std::string& path, const std::string& name, DWORD value);
    void SetBinary(const std::string& path, const std::string& name, const std::vector<BYTE>& data);
    bool GetDword(const std::string& path, const std::string& name, DWORD* value);
    bool GetBinary(const std::string& path, const std::string& name, std::vector<BYTE>* data);

    // Virtual milliseconds spent by `work`, run on a kernel thread.
    std::int64_t Timed(const std::function<void()>& work);

    devices::WirelessBridge bridge_;
    CAMERA_CONTEXT* context_ = nullptr;
    Selections selections_;

private:
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::unique_ptr<CAMERA_CONTEXT> storage_;
};

}  // namespace camera_bench
