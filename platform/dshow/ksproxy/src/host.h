// The devices loaded in this process: each registered device whose filters
// are alive, with its driver, its simulated device and the stream-class
// device the filters talk to. A device is loaded by the first filter that
// asks for it and unloaded when the last one lets go of it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/loader.h"
#include "kernel/stream_client.h"

namespace usb {
class HostController;
class Port;
class SimDevice;
}  // namespace usb

namespace dshow::ks {

struct DriverModule;

class LoadedDevice {
public:
    ~LoadedDevice();
    LoadedDevice(const LoadedDevice&) = delete;
    LoadedDevice& operator=(const LoadedDevice&) = delete;

    const std::string& InstancePath() const { return instance_; }
    kernel::StreamDevice& Stream() { return *stream_; }
    // The device as its bus shows it: what the driver registers its
    // filters without pins (crossbar, tuner) for.
    PDEVICE_OBJECT PhysicalDevice() const;

    // The device is pulled out (once): the bus loses it, then the driver
    // hears of the surprise removal.
    void Unplug();
    bool Lost() const;
    // Hears the device pulled out, once, on the thread that pulled it;
    // stopping waits for a call under way.
    int Listen(std::function<void()> lost);
    void StopListening(int id);

private:
    friend std::shared_ptr<LoadedDevice> Acquire(const std::string&, bool, HRESULT*, std::string*);
    LoadedDevice() = default;

    // How the simulated device's cable reaches the device: cut first when
    // the device goes, so a late call finds nothing.
    struct CableRelay {
        std::mutex lock;
        LoadedDevice* device = nullptr;  // guarded by lock
        static void Unplugged(void* context);
    };

    std::string instance_;
    // The device registered to be loaded beside this one, held while it is
    // (a driver that borrows another's hardware).
    std::shared_ptr<LoadedDevice> companion_;
    std::shared_ptr<CableRelay> relay_ = std::make_shared<CableRelay>();
    std::shared_ptr<DriverModule> driver_;
    void* simLibrary_ = nullptr;
    std::unique_ptr<usb::SimDevice> sim_;
    std::unique_ptr<usb::HostController> host_;
    usb::Port* port_ = nullptr;
    std::unique_ptr<kernel::DeviceNode> node_;
    std::unique_ptr<kernel::StreamDevice> stream_;

    mutable std::mutex lock_;  // guards the fields below
    bool lost_ = false;
    int nextListener_ = 1;
    std::map<int, std::function<void()>> listeners_;
    std::mutex hearing_;  // held while listeners hear the loss
};

// The registered device at `instancePath`, loaded when it is not yet (after
// the device its registration names to be loaded beside it); null with *hr
// (and *detail) saying why when it is not registered, cannot be loaded or
// started, or was pulled out while filters of it are still alive.
std::shared_ptr<LoadedDevice> AcquireDevice(const std::string& instancePath, HRESULT* hr,
                                            std::string* detail = nullptr);
// The same, loading the companion only when `withCompanion`.
std::shared_ptr<LoadedDevice> Acquire(const std::string& instancePath, bool withCompanion, HRESULT* hr,
                                      std::string* detail);

// The value of a device's hardware key naming the instance path of the
// device to load beside it.
inline constexpr const char* kLoadWithValue = "LoadWith";

// The device if it is loaded now (no load).
std::shared_ptr<LoadedDevice> FindLoadedDevice(const std::string& instancePath);

// The hardware key of a device: SYSTEM\CurrentControlSet\Enum\<instance path>.
std::string HardwareKeyPath(const std::string& instancePath);
// Where a device without a driver key of its own keeps its settings.
std::string DefaultDriverKey(const std::string& instancePath);

// A driver status as a result code.
HRESULT ResultFromStatus(NTSTATUS status);

}  // namespace dshow::ks
