#include "host.h"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <optional>

#include "dshow/errors.h"
#include "dshow/ksdevices.h"
#include "registry_text.h"
#include "usb/sim.h"
#include "win32/errors.h"
#include "win32/paths.h"

namespace dshow::ks {

// A driver library, loaded once for all the devices it drives.
struct DriverModule {
    std::unique_ptr<kernel::DriverImage> image;
};

namespace {

// The image class: where a device without a driver key of its own keeps its
// settings.
constexpr const char* kImageClass = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

struct Host {
    std::mutex lock;               // guards the fields below; held while a device loads
    std::condition_variable gone;  // a device finished unloading
    std::map<std::string, std::weak_ptr<LoadedDevice>> devices;     // by upper-case instance path
    std::map<std::string, std::weak_ptr<DriverModule>> drivers;     // by service
};

Host& TheHost()
{
    static Host* host = new Host;  // outlives every device unloaded at exit
    return *host;
}

std::string Key(const std::string& instancePath)
{
    std::string key = instancePath;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return key;
}

std::shared_ptr<DriverModule> LoadDriver(Host& host, const std::string& service, const std::string& library,
                                         std::string* why)
{
    if (auto loaded = host.drivers[service].lock()) return loaded;
    auto module = std::make_shared<DriverModule>();
    module->image = kernel::DriverImage::Load(library, service);
    if (module->image == nullptr) {
        *why = "the driver " + (library.empty() ? service : library) + " did not load";
        return nullptr;
    }
    host.drivers[service] = module;
    return module;
}

// A library named as the installer wrote it ("C:\WINDOWS\...", or a host
// path), where this process finds it.
std::string LibraryFile(const std::string& name)
{
    std::optional<std::filesystem::path> mapped = win32::MapPath(name);
    return mapped ? mapped->string() : name;
}

std::nullptr_t Fail(HRESULT hr, std::string text, HRESULT* result, std::string* detail)
{
    *result = hr;
    if (detail != nullptr) *detail = std::move(text);
    return nullptr;
}

}  // namespace

HRESULT ResultFromStatus(NTSTATUS status)
{
    if (NT_SUCCESS(status)) return S_OK;
    switch (status) {
    case STATUS_NOT_FOUND:
    case STATUS_NOT_SUPPORTED:
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
        return E_NOTIMPL;
    case STATUS_INVALID_PARAMETER:
        return E_INVALIDARG;
    case STATUS_BUFFER_TOO_SMALL:
    case STATUS_INVALID_BUFFER_SIZE:
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    case STATUS_BUFFER_OVERFLOW:
        return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    case STATUS_NO_MATCH:
        return VFW_E_NO_ACCEPTABLE_TYPES;
    case STATUS_INSUFFICIENT_RESOURCES:
        return E_OUTOFMEMORY;
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_DEVICE_REMOVED:
    case STATUS_NO_SUCH_DEVICE:
        return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    default:
        return static_cast<HRESULT>(static_cast<ULONG>(status) | 0x10000000);  // the NT facility bit
    }
}

std::string HardwareKeyPath(const std::string& instancePath) { return "SYSTEM\\CurrentControlSet\\Enum\\" + instancePath; }

std::string DefaultDriverKey(const std::string& instancePath)
{
    std::string tail = instancePath;
    std::replace(tail.begin(), tail.end(), '\\', '#');
    return std::string(kImageClass) + "\\" + tail;
}

void LoadedDevice::CableRelay::Unplugged(void* context)
{
    auto* relay = static_cast<CableRelay*>(context);
    std::lock_guard guard(relay->lock);
    if (relay->device != nullptr) relay->device->Unplug();
}

LoadedDevice::~LoadedDevice()
{
    {
        std::lock_guard guard(relay_->lock);
        relay_->device = nullptr;
    }
    stream_.reset();
    node_.reset();  // the device is removed
    if (port_ != nullptr) host_->Remove(*port_);
    host_.reset();
    sim_.reset();
    if (simLibrary_ != nullptr) dlclose(simLibrary_);
    driver_.reset();  // unloaded with its last device
    companion_.reset();  // after the device that used it
}

PDEVICE_OBJECT LoadedDevice::PhysicalDevice() const { return node_->Physical().Pdo(); }

void LoadedDevice::Unplug()
{
    std::map<int, std::function<void()>> listeners;
    {
        std::lock_guard guard(lock_);
        if (lost_) return;
        lost_ = true;
        listeners = listeners_;
    }
    node_->Unplug();
    std::lock_guard hearing(hearing_);
    {
        // Only those still listening.
        std::lock_guard guard(lock_);
        std::erase_if(listeners, [&](const auto& entry) { return listeners_.count(entry.first) == 0; });
    }
    for (auto& [id, lost] : listeners) lost();
}

int LoadedDevice::Listen(std::function<void()> lost)
{
    std::lock_guard guard(lock_);
    listeners_[nextListener_] = std::move(lost);
    return nextListener_++;
}

void LoadedDevice::StopListening(int id)
{
    {
        std::lock_guard guard(lock_);
        listeners_.erase(id);
    }
    std::lock_guard hearing(hearing_);
}

bool LoadedDevice::Lost() const
{
    std::lock_guard guard(lock_);
    return lost_;
}

std::shared_ptr<LoadedDevice> FindLoadedDevice(const std::string& instancePath)
{
    Host& host = TheHost();
    std::lock_guard guard(host.lock);
    auto it = host.devices.find(Key(instancePath));
    return it != host.devices.end() ? it->second.lock() : nullptr;
}

std::shared_ptr<LoadedDevice> AcquireDevice(const std::string& instancePath, HRESULT* hr, std::string* detail)
{
    return Acquire(instancePath, true, hr, detail);
}

std::shared_ptr<LoadedDevice> Acquire(const std::string& instancePath, bool withCompanion, HRESULT* hr,
                                      std::string* detail)
{
    HRESULT ignored;
    if (hr == nullptr) hr = &ignored;
    Host& host = TheHost();
    const std::string key = Key(instancePath);
    // The device to load beside this one comes first, outside the host's
    // lock (loading it takes the lock); its own companion is not followed,
    // so two devices naming each other cannot load each other forever.
    std::shared_ptr<LoadedDevice> companion;
    std::optional<RegistryText> named = RegistryText::Open(HardwareKeyPath(instancePath));
    const std::string beside = withCompanion && named ? named->Get(kLoadWithValue) : std::string();
    if (!beside.empty() && Key(beside) != key) {
        companion = Acquire(beside, false, hr, detail);
        if (companion == nullptr) return nullptr;
    }
    // Declared before the lock: a last reference dropped here unloads the
    // device, which takes the lock.
    std::shared_ptr<LoadedDevice> found;
    std::unique_lock guard(host.lock);
    for (;;) {
        auto it = host.devices.find(key);
        if (it == host.devices.end()) break;
        if (std::shared_ptr<LoadedDevice> device = (found = it->second.lock())) {
            if (device->Lost())
                return Fail(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED), instancePath + " was pulled out", hr, detail);
            *hr = S_OK;
            return device;
        }
        // Its last filter let go: it is loaded again once it is unloaded.
        host.gone.wait(guard);
    }

    std::optional<RegistryText> registration = RegistryText::Open(HardwareKeyPath(instancePath));
    const std::string service = registration ? registration->Get("Service") : std::string();
    if (service.empty()) return Fail(REGDB_E_CLASSNOTREG, instancePath + " is not registered", hr, detail);
    std::optional<RegistryText> serviceKey = RegistryText::Open("SYSTEM\\CurrentControlSet\\Services\\" + service);
    const std::string library = LibraryFile(serviceKey ? serviceKey->Get("ImagePath") : std::string());
    std::string driverKey = registration->Get("Driver");
    if (driverKey.empty()) driverKey = DefaultDriverKey(instancePath);
    const std::string simulated = LibraryFile(registration->Get("SimulatedDevice"));
    const std::string model = registration->Get("SimulatedModel");
    if (registration->Get("SimulatedDevice").empty()) return Fail(E_FAIL, instancePath + " names no simulated device", hr, detail);

    // Loaded whole before the host knows of it: a device that fails half way
    // is taken apart here and never listed.
    std::unique_ptr<LoadedDevice> device(new LoadedDevice);
    device->instance_ = instancePath;
    device->companion_ = std::move(companion);
    std::string why;
    device->driver_ = LoadDriver(host, service, library, &why);
    if (device->driver_ == nullptr) return Fail(E_FAIL, why, hr, detail);
    device->simLibrary_ = dlopen(simulated.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (device->simLibrary_ == nullptr) {
        const char* error = dlerror();
        return Fail(E_FAIL, "cannot open " + simulated + ": " + (error != nullptr ? error : "?"), hr, detail);
    }
    auto create = reinterpret_cast<CreateSimulatedUsbDeviceFunction>(dlsym(device->simLibrary_, kCreateSimulatedUsbDevice));
    usb::SimDevice* sim = create != nullptr ? create(model.c_str(), &LoadedDevice::CableRelay::Unplugged, device->relay_.get())
                                            : nullptr;
    if (sim == nullptr)
        return Fail(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED),
                    simulated + " makes no simulated device \"" + model + "\" now", hr, detail);
    device->sim_.reset(sim);
    device->host_ = std::make_unique<usb::HostController>();
    device->port_ = &device->host_->Plug(*sim, instancePath);
    device->node_ = device->driver_->image->InstallAt(*device->port_, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey);
    const NTSTATUS status = device->node_->Start();
    if (!NT_SUCCESS(status)) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
        return Fail(ResultFromStatus(status), service + " did not start " + instancePath + " (" + text + ")", hr, detail);
    }
    device->stream_ = std::make_unique<kernel::StreamDevice>(device->node_->Fdo());
    {
        std::lock_guard relay(device->relay_->lock);
        device->relay_->device = device.get();
    }
    std::shared_ptr<LoadedDevice> shared(device.release(), [](LoadedDevice* d) {
        // The last filter let go: the device is unloaded outside the host's
        // lock (a driver may take a while), then forgotten.
        const std::string k = Key(d->InstancePath());
        delete d;
        Host& h = TheHost();
        std::lock_guard g(h.lock);
        auto e = h.devices.find(k);
        if (e != h.devices.end() && e->second.expired()) h.devices.erase(e);
        h.gone.notify_all();
    });
    host.devices[key] = shared;
    *hr = S_OK;
    return shared;
}

bool UnplugDevice(const std::string& instancePath)
{
    std::shared_ptr<LoadedDevice> device = FindLoadedDevice(instancePath);
    if (device == nullptr) return false;
    device->Unplug();
    return true;
}

bool DeviceLoaded(const std::string& instancePath) { return FindLoadedDevice(instancePath) != nullptr; }

}  // namespace dshow::ks
