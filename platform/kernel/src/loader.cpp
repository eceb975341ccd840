// The driver loader and the buses' physical devices.
#include "kernel/loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

#include "kernel/faults.h"
#include "kernel/rtl.h"
#include "kernel/system.h"
#include "kernel/virtual_time.h"
#include "win32/guid.h"
#include "win32/registry.h"

namespace kernel {

namespace {

// The image class: the default class of the devices the loader installs.
constexpr GUID kImageClass = {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// Process-wide state shared by the loaded images. The counters in instancesByClass are keyed by
// the text of the class GUID and only go up, so a driver key number is not handed out twice in one
// process.
struct LoaderState {
    std::mutex lock;  // guards the fields below
    PDRIVER_OBJECT busDriver = nullptr;
    std::map<std::string, int> instancesByClass;
};

LoaderState& State()
{
    // The object is never deleted, so images and devices torn down during static destruction can
    // still take the lock.
    static LoaderState* state = new LoaderState;
    return *state;
}

// Creates the driver object behind the physical devices on the first call and hands the same one
// out afterwards. dispatchAny is stored in every major function slot on that first call only;
// later calls ignore their argument.
PDRIVER_OBJECT BusDriver(PDRIVER_DISPATCH dispatchAny)
{
    std::lock_guard guard(State().lock);
    if (State().busDriver == nullptr) {
        State().busDriver = CreateDriverObject("\\Driver\\SimBus");
        for (auto& dispatch : State().busDriver->MajorFunction) dispatch = dispatchAny;
        // It lives as long as the process: its name is not a pool block a
        // test would see left over.
        static const WCHAR kName[] = u"\\Driver\\SimBus";
        // RtlInitUnicodeString does not copy, it points DriverName at kName. The array must
        // therefore be static, and this name must not be given to RtlFreeUnicodeString again.
        RtlFreeUnicodeString(&State().busDriver->DriverName);
        RtlInitUnicodeString(&State().busDriver->DriverName, kName);
    }
    return State().busDriver;
}

// Creates the key, with any missing parents, and closes it at once: only its existence matters
// here. Failure is not reported to the caller.
void MakeKey(const std::string& path)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS)
        RegCloseKey(key);
}

// Requests must enter at the top of the stack so that the drivers attached above the physical
// device see them first. With nothing attached, the result is the device itself.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

// Sends a plug-and-play or power request down the device's stack and waits.
NTSTATUS SendRequest(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& fill)
{
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    // The lambda writes to locals of this function by reference, so status is valid only because
    // Call has run it by the time it returns.
    Call([&] {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildSynchronousFsdRequest(major, top, nullptr, 0, nullptr, &done, &iosb);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a request nobody answers keeps
        // The next stack location is the one IoCallDriver makes current for the top device, so the
        // minor code and parameters have to be written before the call.
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MinorFunction = minor;
        if (fill) fill(*stack);
        // done and iosb live on this stack frame. Leaving before a pending request completes would
        // let the completion write into a dead frame.
        if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // The final status comes from iosb, since the return value of IoCallDriver may be just
        // STATUS_PENDING.
        status = iosb.Status;
    });
    return status;
}

}  // namespace

// ---- physical devices ----

PhysicalDevice::PhysicalDevice(std::string instancePath) : instancePath_(std::move(instancePath))
{
    // The device extension holds one pointer back to this object, which DispatchAny follows. The
    // object must therefore stay at its address for as long as the device exists.
    IoCreateDevice(BusDriver(DispatchAny), sizeof(PhysicalDevice*), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo_);
    *static_cast<PhysicalDevice**>(pdo_->DeviceExtension) = this;
    // In the Windows driver model nothing can attach to a device while this flag is set, and a
    // device created outside DriverEntry has to clear it itself.
    pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
}

PhysicalDevice::~PhysicalDevice()
{
    if (pdo_->AttachedDevice != nullptr)
        ReportFault("physical device " + instancePath_ + " destroyed while a driver's device is attached to it");
    ClearDeviceRegistryKeys(pdo_);
    // The link is cut even after the fault above was reported, so the device is deleted without a
    // pointer to a driver's device.
    pdo_->AttachedDevice = nullptr;
    IoDeleteDevice(pdo_);
}

NTSTATUS PhysicalDevice::DispatchAny(PDEVICE_OBJECT device, PIRP irp)
{
    return (*static_cast<PhysicalDevice**>(device->DeviceExtension))->Dispatch(irp);
}

NTSTATUS PhysicalDevice::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The bottom of the stack: nothing lies below to pass a request to, so each one is completed here,
// synchronously.
NTSTATUS PhysicalDevice::Dispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP) {
        switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            return Complete(irp, STATUS_SUCCESS);
        default:
            // An unhandled minor code keeps the status it arrived with: either what a driver above
            // has set, or the STATUS_NOT_SUPPORTED that SendRequest put there.
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
    }
    if (stack->MajorFunction == IRP_MJ_POWER) return Complete(irp, STATUS_SUCCESS);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// ---- device nodes ----

DeviceNode::DeviceNode(DriverImage& driver, PhysicalDevice& physical, std::string driverKey)
    : driver_(driver), physical_(physical), driverKey_(std::move(driverKey))
{
    // An instance path of SIM\DEV\0 gives SYSTEM\CurrentControlSet\Enum\SIM\DEV\0. Both keys are
    // made and recorded here, before Start can run the driver's AddDevice.
    hardwareKey_ = "SYSTEM\\CurrentControlSet\\Enum\\" + physical.InstancePath();
    MakeKey(hardwareKey_);
    MakeKey(driverKey_);
    SetDeviceRegistryKeys(physical.Pdo(), hardwareKey_, driverKey_);
}

// A device that was added but not removed gets its remove request now. The count taken in Install
// or InstallAt is given back last, so the DriverImage must outlive its nodes.
DeviceNode::~DeviceNode()
{
    if (added_ && !removed_) Remove();
    --driver_.devices_;
}

// AddDevice runs until it has succeeded once; later calls, for example after a stop, send only the
// start request. If the start itself fails, added_ stays true, so the destructor still removes the
// device.
NTSTATUS DeviceNode::Start()
{
    if (!added_) {
        PDRIVER_ADD_DEVICE addDevice = driver_.Object()->DriverExtension->AddDevice;
        if (addDevice == nullptr) return STATUS_NOT_SUPPORTED;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Call([&] { status = addDevice(driver_.Object(), physical_.Pdo()); });
        if (!NT_SUCCESS(status)) return status;
        // Has to be set before SendPnp, which refuses devices that are not added.
        added_ = true;
        // Whatever AddDevice attached is now on top. If it attached nothing, this is the physical
        // device itself.
        fdo_ = TopOf(physical_.Pdo());
    }
    NTSTATUS status = SendPnp(IRP_MN_START_DEVICE);
    started_ = NT_SUCCESS(status);
    return status;
}

NTSTATUS DeviceNode::SendPnp(UCHAR minor)
{
    if (!added_ || removed_) return STATUS_INVALID_DEVICE_STATE;
    return SendRequest(TopOf(physical_.Pdo()), IRP_MJ_PNP, minor, {});
}

// Asks first and sets second: if a driver fails the query, its status is returned and the set
// request is not sent. Both requests carry the same parameters through fill.
NTSTATUS DeviceNode::SetPower(DEVICE_POWER_STATE state)
{
    if (!added_ || removed_) return STATUS_INVALID_DEVICE_STATE;
    auto fill = [&](IO_STACK_LOCATION& stack) {
        stack.Parameters.Power.Type = DevicePowerState;
        stack.Parameters.Power.State.DeviceState = state;
    };
    NTSTATUS status = SendRequest(TopOf(physical_.Pdo()), IRP_MJ_POWER, IRP_MN_QUERY_POWER, fill);
    if (!NT_SUCCESS(status)) return status;
    return SendRequest(TopOf(physical_.Pdo()), IRP_MJ_POWER, IRP_MN_SET_POWER, fill);
}

NTSTATUS DeviceNode::SurpriseRemoval() { return SendPnp(IRP_MN_SURPRISE_REMOVAL); }

NTSTATUS DeviceNode::Unplug()
{
    // The hardware goes first, so the driver receives the surprise removal with the device already
    // unplugged.
    Call([&] { physical_.Unplug(); });
    return SurpriseRemoval();
}

// Does nothing for a device that was never added or is already removed, so the destructor and
// callers may both ask for it.
void DeviceNode::Remove()
{
    if (!added_ || removed_) return;
    // Must come before removed_ is set, or SendPnp would reject the request.
    SendPnp(IRP_MN_REMOVE_DEVICE);
    removed_ = true;
    started_ = false;
    fdo_ = nullptr;
    if (physical_.Pdo()->AttachedDevice != nullptr)
        ReportFault("the driver's device is still attached to " + physical_.InstancePath() + " after its removal");
}

// ---- driver images ----

std::unique_ptr<DriverImage> DriverImage::Load(const std::string& libraryPath, const std::string& serviceName)
{
    // The image is owned from the start, so every early return runs the destructor on whatever has
    // been set up by then.
    std::unique_ptr<DriverImage> image(new DriverImage);
    // RTLD_NOW makes an unresolved import fail here instead of at its first call. RTLD_LOCAL keeps
    // the DriverEntry symbols of several drivers apart.
    image->library_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image->library_ == nullptr) {
        const char* error = dlerror();
        ReportFault("loader: cannot open " + libraryPath + ": " + (error != nullptr ? error : "?"));
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image->library_, "DriverEntry"));
    if (entry == nullptr) {
        ReportFault("loader: " + libraryPath + " has no DriverEntry");
        dlclose(image->library_);
        // Cleared so that the destructor does not close the library a second time.
        image->library_ = nullptr;
        return nullptr;
    }
    image->module_ = reinterpret_cast<const void*>(entry);
    image->serviceKey_ = "SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
    MakeKey(image->serviceKey_);
    image->driver_ = CreateDriverObject("\\Driver\\" + serviceName);
    image->driver_->DriverInit = entry;
    MakeUnicodeString(serviceName, &image->driver_->DriverExtension->ServiceKeyName);
    // Each byte of the name is widened to one UTF-16 unit, so the service name has to be plain
    // ASCII.
    std::u16string registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                                  std::u16string(serviceName.begin(), serviceName.end());
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Call([&] {
        // path points into registryPath, which dies with this function. A driver that needs the
        // path later must copy it.
        UNICODE_STRING path = View(registryPath);
        status = entry(image->driver_, &path);
    });
    if (!NT_SUCCESS(status)) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
        ReportFault("loader: DriverEntry of " + libraryPath + " failed with " + text);
        return nullptr;  // the destructor unloads
    }
    return image;
}

// Tears down in dependency order: the driver's unload routine, then Settle, then the driver
// object, then the check for leftovers, and last the library that holds the code.
DriverImage::~DriverImage()
{
    if (devices_ != 0)
        ReportFault("loader: driver unloaded while " + std::to_string(devices_) + " of its devices are installed");
    if (driver_ != nullptr) {
        if (driver_->DriverUnload != nullptr) Call([&] { driver_->DriverUnload(driver_); });
        Settle();
        RtlFreeUnicodeString(&driver_->DriverExtension->ServiceKeyName);
        DeleteDriverObject(driver_);
    }
    bool stillRunning = false;
    if (module_ != nullptr) {
        Settle();
        for (const std::string& left : Outstanding(module_)) {
            ReportFault("driver unloaded with " + left);
            // The decision rests on the wording of the Outstanding messages. Changing one of these
            // words where the messages are built would let a library be closed under code that may
            // still run.
            stillRunning = stillRunning || left.find("timer") != std::string::npos ||
                           left.find("DPC") != std::string::npos || left.find("work item") != std::string::npos ||
                           left.find("running") != std::string::npos;
        }
    }
    // A library whose code may still run stays open.
    if (library_ != nullptr && !stillRunning) dlclose(library_);
}

std::unique_ptr<DeviceNode> DriverImage::Install(PhysicalDevice& device, const GUID* deviceClass)
{
    std::string classText = win32::GuidToString(deviceClass != nullptr ? *deviceClass : kImageClass);
    int instance;
    {
        std::lock_guard guard(State().lock);
        // Post-increment on a fresh map entry, so the first device of a class gets 0 and the key
        // suffix 0000, the second 0001.
        instance = State().instancesByClass[classText]++;
    }
    char number[8];
    std::snprintf(number, sizeof number, "%04d", instance);
    // Counted before the node exists, to pair with the decrement in ~DeviceNode.
    ++devices_;
    return std::unique_ptr<DeviceNode>(
        new DeviceNode(*this, device, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + classText + "\\" + number));
}

// Like Install, but the caller picks the driver key, given relative to HKEY_LOCAL_MACHINE, and the
// class counters stay untouched.
std::unique_ptr<DeviceNode> DriverImage::InstallAt(PhysicalDevice& device, const std::string& driverKeyPath)
{
    ++devices_;
    return std::unique_ptr<DeviceNode>(new DeviceNode(*this, device, driverKeyPath));
}

}  // namespace kernel
