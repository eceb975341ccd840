// The driver loader: opens a driver's shared library, calls its DriverEntry,
// installs it on devices that a bus shows (a physical device), starts them,
// sends them power changes and removal, and unloads it, checking that the
// driver left nothing behind.
//
//     auto driver = kernel::DriverImage::Load(path, "usbqn740_w");
//     kernel::RootDevice bus("ROOT\\SAMPLE\\0000");       // or a simulated USB device
//     auto node = driver->Install(bus);                    // makes the device's registry keys
//     ... seed registry values under node->DriverKeyPath() ...
//     ASSERT_EQ(node->Start(), STATUS_SUCCESS);            // AddDevice, IRP_MN_START_DEVICE
//     ... drive it (kernel/stream_client.h) ...
//     node.reset();                                        // IRP_MN_REMOVE_DEVICE
//     driver.reset();                                      // DriverUnload, leak checks, dlclose
//
// Every call that reaches driver code goes through kernel::Call, so under a
// ManualClock virtual time moves as the driver needs it.
//
// Unloading reports as faults (kernel/faults.h) everything the library's
// code still has: pool blocks (with their tags), requests, open handles, set
// timers, queued DPCs and work items, running system threads, devices. A
// library that still has timers, DPCs, work or threads is not closed, so its
// code stays in place for them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kernel/io.h"

namespace kernel {

// A device as its bus shows it: a physical device object that answers the
// plug-and-play requests a bus answers, and whatever the bus offers besides
// (the USB stack's requests, for a simulated USB device).
class PhysicalDevice {
public:
    virtual ~PhysicalDevice();
    PhysicalDevice(const PhysicalDevice&) = delete;
    PhysicalDevice& operator=(const PhysicalDevice&) = delete;

    PDEVICE_OBJECT Pdo() const { return pdo_; }
    // The device's instance path: "USB\VID_04A5&PID_0740\1", "ROOT\SAMPLE\0000".
    const std::string& InstancePath() const { return instancePath_; }
    // Whether the device is still there (false after the bus lost it).
    virtual bool Present() const { return present_; }
    // The bus loses the device (it is pulled out).
    virtual void Unplug() { present_ = false; }

protected:
    explicit PhysicalDevice(std::string instancePath);

    // A request that reached the physical device; the bus completes it. By
    // default, plug-and-play and power requests succeed where a bus answers
    // them (start, stop, removal, power) and keep their status otherwise;
    // every other request is refused with STATUS_INVALID_DEVICE_REQUEST.
    virtual NTSTATUS Dispatch(PIRP irp);
    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

private:
    static NTSTATUS DispatchAny(PDEVICE_OBJECT device, PIRP irp);
    std::string instancePath_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::atomic<bool> present_{true};
};

// A device with nothing behind it, enumerated by the root bus.
class RootDevice : public PhysicalDevice {
public:
    explicit RootDevice(std::string instancePath) : PhysicalDevice(std::move(instancePath)) {}
};

class DriverImage;

// One device driven by a loaded driver.
class DeviceNode {
public:
    ~DeviceNode();  // removes the device when it is still there
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;

    // The device's keys, relative to HKEY_LOCAL_MACHINE: its driver (software)
    // key, which tests seed before Start, and its hardware key.
    const std::string& DriverKeyPath() const { return driverKey_; }
    const std::string& HardwareKeyPath() const { return hardwareKey_; }

    // AddDevice, then IRP_MN_START_DEVICE; the status of the first that fails.
    NTSTATUS Start();
    bool Started() const { return started_; }
    // The top of the device's stack (the driver's functional device).
    PDEVICE_OBJECT Fdo() const { return fdo_; }
    PhysicalDevice& Physical() const { return physical_; }

    // IRP_MN_QUERY_POWER, then (when not refused) IRP_MN_SET_POWER for a
    // device power state.
    NTSTATUS SetPower(DEVICE_POWER_STATE state);
    // IRP_MN_SURPRISE_REMOVAL: the bus lost the device.
    NTSTATUS SurpriseRemoval();
    // The device is pulled out: the bus loses it, then IRP_MN_SURPRISE_REMOVAL.
    NTSTATUS Unplug();
    // IRP_MN_REMOVE_DEVICE; the driver's device is gone afterwards.
    void Remove();

private:
    friend class DriverImage;
    DeviceNode(DriverImage& driver, PhysicalDevice& physical, std::string driverKey);
    NTSTATUS SendPnp(UCHAR minor);

    DriverImage& driver_;
    PhysicalDevice& physical_;
    std::string driverKey_;
    std::string hardwareKey_;
    PDEVICE_OBJECT fdo_ = nullptr;
    bool added_ = false;
    bool started_ = false;
    bool removed_ = false;
};

class DriverImage {
public:
    // Opens the library, makes the driver object and calls DriverEntry with
    // "\Registry\Machine\System\CurrentControlSet\Services\<serviceName>".
    // Null (with a fault) when the library cannot be opened, has no
    // DriverEntry, or DriverEntry fails.
    static std::unique_ptr<DriverImage> Load(const std::string& libraryPath, const std::string& serviceName);
    ~DriverImage();  // unloads
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    PDRIVER_OBJECT Object() const { return driver_; }
    // The service key, relative to HKEY_LOCAL_MACHINE.
    const std::string& ServiceKeyPath() const { return serviceKey_; }
    // An address inside the library (for kernel::Outstanding).
    const void* Module() const { return module_; }

    // Installs the driver on a physical device: makes the device's hardware
    // key and a driver key under the device class (the image class unless
    // given), numbered in order of installation.
    std::unique_ptr<DeviceNode> Install(PhysicalDevice& device, const GUID* deviceClass = nullptr);
    // Installs it with a driver key an installer chose (under
    // HKEY_LOCAL_MACHINE), so that what the driver keeps there is found again
    // by the next process that loads it on the same device.
    std::unique_ptr<DeviceNode> InstallAt(PhysicalDevice& device, const std::string& driverKeyPath);

private:
    friend class DeviceNode;
    DriverImage() = default;
    void* library_ = nullptr;
    const void* module_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    std::string serviceKey_;
    int devices_ = 0;  // nodes not yet destroyed
};

}  // namespace kernel
