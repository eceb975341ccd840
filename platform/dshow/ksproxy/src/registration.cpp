// The set-up step's registration of a driver on its simulated device, and
// device paths.
#include <algorithm>
#include <cctype>
#include <optional>

#include "dshow/filtermapper.h"
#include "dshow/ks.h"
#include "dshow/ksdevices.h"
#include "dshow/ksproxy.h"
#include "dshow/uuids.h"
#include "host.h"
#include "kernel/stream_client.h"
#include "pinnames.h"
#include "registry_text.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/strings.h"

namespace dshow::ks {

namespace {

constexpr const char16_t* kDevicePathPrefix = u"\\\\?\\";
constexpr const char16_t* kDevicePathSuffix = u"\\global";

// The categories a device is listed in: where capture devices are found,
// by the kind of device its topology says it is; the path names the
// interface category through which it was found.
struct Listing {
    // The category the entry is written under; `topology` is looked for in the driver's own
    // category list, and `majorType` is given to every pin of the entry.
    const GUID* category;
    const GUID* topology;
    const GUID* pathCategory;
    const GUID* majorType;
};
const Listing kListings[] = {
    {&CLSID_VideoInputDeviceCategory, &KSCATEGORY_VIDEO, &KSCATEGORY_CAPTURE, &MEDIATYPE_Video},
    {&CLSID_AudioInputDeviceCategory, &KSCATEGORY_AUDIO, &KSCATEGORY_AUDIO, &MEDIATYPE_Audio},
};

// The filters without pins a driver registers for its device, by their
// kernel-streaming category, and the name their entry gets after the
// device's.
struct UpstreamListing {
    const GUID* category;
    const GUID* kernelCategory;
    const char16_t* suffix;
};
const UpstreamListing kUpstream[] = {
    {&AM_KSCATEGORY_CROSSBAR, &KSCATEGORY_CROSSBAR, u" Crossbar"},
    {&AM_KSCATEGORY_TVTUNER, &KSCATEGORY_TVTUNER, u" TV Tuner"},
};

// A category entry's key name: the instance path as a device path spells it.
std::string EntryKey(const std::string& instancePath)
{
    // Backslashes would split a registry key into subkeys, so USB\VID_1234\A1 becomes
    // usb#vid_1234#a1. The same key is used in each category, which lets RemoveEntries find the
    // entries from the instance path alone.
    std::string key = instancePath;
    for (char& c : key) c = c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

bool SetText(HKEY key, const char16_t* name, const std::u16string& text)
{
    // The size is in bytes and counts the terminating zero: a text of 7 characters is stored as 16
    // bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

bool TopologyHas(kernel::StreamDevice& device, const GUID& category)
{
    const KSTOPOLOGY* topology = device.Header().Topology;
    // A driver without a topology belongs to no category, so RegisterDevice ends up refusing it.
    if (topology == nullptr) return false;
    for (ULONG i = 0; i < topology->CategoriesCount; ++i)
        if (topology->Categories[i] == category) return true;
    return false;
}

HRESULT Failed(HRESULT hr, std::string text, std::string* detail)
{
    if (detail != nullptr) *detail = std::move(text);
    return hr;
}

bool RemoveEntries(const std::string& instancePath)
{
    bool had = false;
    // The removal stands before `|| had` so that it runs for every category; the other way round,
    // the first success would short-circuit the rest.
    for (const Listing& listing : kListings)
        had = UnregisterFilter(*listing.category, EntryKey(instancePath)) == S_OK || had;
    for (const UpstreamListing& listing : kUpstream)
        had = UnregisterFilter(*listing.category, EntryKey(instancePath)) == S_OK || had;
    return had;
}

// The entry's device values beside what the filter registry wrote.
bool WriteDeviceValues(const GUID& category, const std::string& key, const std::u16string& devicePath)
{
    // The key is opened, not created, so RegisterFilter must have made the entry first. It stays
    // null when opening fails, and the chain then skips both writes.
    HKEY entry = nullptr;
    const std::string path = "CLSID\\" + win32::GuidToString(category) + "\\Instance\\" + key;
    const bool ok = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, &entry) == ERROR_SUCCESS &&
                    SetText(entry, u"GUID", win32::ToUtf16(win32::GuidToString(CLSID_KsProxy))) &&
                    SetText(entry, u"DevicePath", devicePath);
    if (entry != nullptr) RegCloseKey(entry);
    return ok;
}

}  // namespace

std::u16string DevicePath(const std::string& instancePath, const GUID& category)
{
    std::string guid = win32::GuidToString(category);
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return kDevicePathPrefix + win32::ToUtf16(EntryKey(instancePath) + "#" + guid) + kDevicePathSuffix;
}

// Undoes DevicePath, except that letters lowered there stay lower case. The outputs are written
// only when the whole path is accepted, and either may be null.
bool ParseDevicePath(std::u16string_view path, std::string* instancePath, GUID* category)
{
    const std::u16string_view prefix(kDevicePathPrefix), suffix(kDevicePathSuffix);
    // The length check comes first because the subtractions below are unsigned: prefix and suffix
    // take 4 + 7 characters, and a shorter path would wrap around.
    if (path.size() < prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix) return false;
    std::u16string_view tail = path.substr(path.size() - suffix.size());
    // The suffix matches in either case, but only ASCII goes through tolower, which is undefined
    // for values outside the range of unsigned char.
    if (!std::equal(tail.begin(), tail.end(), suffix.begin(), [](char16_t a, char16_t b) {
            return (a < 128 ? std::tolower(a) : a) == (b < 128 ? std::tolower(b) : b);
        }))
        return false;
    std::u16string_view middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // The instance path holds '#' separators of its own, so the split is at the last one; a '#' in
    // first place would leave the instance empty.
    const size_t hash = middle.rfind(u'#');
    if (hash == std::u16string_view::npos || hash == 0) return false;
    std::optional<GUID> guid = win32::GuidFromString(win32::ToUtf8(std::u16string(middle.substr(hash + 1))));
    if (!guid) return false;
    std::string instance = win32::ToUtf8(std::u16string(middle.substr(0, hash)));
    // A device path spells its separators as '#'. A backslash here would be indistinguishable from
    // a converted one after the replacement below.
    if (instance.find('\\') != std::string::npos) return false;
    std::replace(instance.begin(), instance.end(), '#', '\\');
    if (instancePath != nullptr) *instancePath = instance;
    if (category != nullptr) *category = *guid;
    return true;
}

HRESULT RegisterDevice(const DeviceRegistration& device, std::string* detail)
{
    // A '#' in the instance path could not be told from a converted backslash, and ParseDevicePath
    // would turn it into one.
    if (device.instancePath.empty() || device.instancePath.find('#') != std::string::npos || device.service.empty() ||
        device.friendlyName.empty())
        return Failed(E_INVALIDARG, "a device needs an instance path (without '#'), a service and a name", detail);
    const std::string hardwareKey = HardwareKeyPath(device.instancePath);
    {
        // The enclosing block closes both keys before the device is loaded. These values have to
        // be written by then, since AcquireDevice takes only the instance path and looks for a
        // registered device.
        std::optional<RegistryText> key = RegistryText::Open(hardwareKey, true);
        std::optional<RegistryText> service =
            RegistryText::Open("SYSTEM\\CurrentControlSet\\Services\\" + device.service, true);
        if (!key || !service) return Failed(SELFREG_E_CLASS, "cannot write the keys of " + device.instancePath, detail);
        const std::string driverKey = device.driverKey.empty() ? DefaultDriverKey(device.instancePath) : device.driverKey;
        if (!key->Set("Service", device.service) || !key->Set("Driver", driverKey) ||
            !key->Set("FriendlyName", win32::ToUtf8(device.friendlyName)) ||
            !key->Set("SimulatedDevice", device.simulatedDevice) || !key->Set("SimulatedModel", device.simulatedModel) ||
            !key->Set(kLoadWithValue, device.loadWith) ||
            !service->Set("ImagePath", device.driverLibrary))
            return Failed(SELFREG_E_CLASS, "cannot write the values of " + device.instancePath, detail);
    }
    // Entries of an earlier registration go first, so a device that now reports other categories
    // does not stay listed under its old ones.
    RemoveEntries(device.instancePath);

    // The first start after an installation: what the driver says it is
    // decides where it is listed.
    HRESULT hr = S_OK;
    // Holding this pointer until the function returns keeps the device loaded, and with it the
    // stream reference and the physical device compared below.
    std::shared_ptr<LoadedDevice> loaded = AcquireDevice(device.instancePath, &hr, detail);
    if (loaded == nullptr) return hr;
    kernel::StreamDevice& stream = loaded->Stream();
    const std::string key = EntryKey(device.instancePath);
    int listed = 0;
    for (const Listing& listing : kListings) {
        // A device naming both the video and the audio category gets an entry in each, and
        // `listed` ends at 2.
        if (!TopologyHas(stream, *listing.topology)) continue;
        RegFilterInfo info;
        info.clsid = CLSID_KsProxy;
        info.friendlyName = device.friendlyName;
        // At this merit the graph builder does not try the filter on its own; it is reached by
        // picking the device from its category.
        info.merit = MERIT_DO_NOT_USE;
        for (ULONG s = 0; s < stream.StreamCount(); ++s) {
            const HW_STREAM_INFORMATION& pin = stream.Info(s);
            RegFilterPin reg;
            reg.name = PinName(pin, s);
            reg.output = pin.DataFlow == KSPIN_DATAFLOW_OUT;
            // GUID_NULL as the subtype leaves it open, so the entry tells only the major type; the
            // exact formats come from the streams themselves.
            reg.mediaTypes = {{*listing.majorType, GUID_NULL}};
            info.pins.push_back(reg);
        }
        if (FAILED(RegisterFilter(*listing.category, info, key)) ||
            !WriteDeviceValues(*listing.category, key, DevicePath(device.instancePath, *listing.pathCategory)))
            return Failed(SELFREG_E_CLASS, "cannot list " + device.instancePath, detail);
        ++listed;
    }
    if (listed == 0) {
        RemoveEntries(device.instancePath);
        if (detail != nullptr) *detail = device.service + " is no capture device";
        return E_FAIL;
    }
    // The crossbar and tuner the driver registered for this device; their
    // pins exist only as mediums, by which a graph builder joins them to
    // the capture filter.
    for (const kernel::stream::RegisteredFilter& filter : kernel::stream::RegisteredFilters()) {
        // The list can hold filters of other devices too; the physical device object tells which
        // belong to this one.
        if (filter.physicalDevice != loaded->PhysicalDevice()) continue;
        for (const UpstreamListing& listing : kUpstream) {
            if (filter.category != *listing.kernelCategory) continue;
            RegFilterInfo info;
            info.clsid = CLSID_KsProxy;
            info.friendlyName = device.friendlyName + listing.suffix;
            info.merit = MERIT_DO_NOT_USE;
            // These pins have no stream information to take names from, so they are numbered in
            // the order the driver gave their directions: "Pin 0", "Pin 1".
            for (size_t p = 0; p < filter.pinDirections.size(); ++p) {
                RegFilterPin reg;
                reg.name = u"Pin " + win32::ToUtf16(std::to_string(p));
                reg.output = filter.pinDirections[p] != FALSE;
                reg.mediaTypes = {{MEDIATYPE_AnalogVideo, GUID_NULL}};
                info.pins.push_back(reg);
            }
            if (FAILED(RegisterFilter(*listing.category, info, key)) ||
                !WriteDeviceValues(*listing.category, key, DevicePath(device.instancePath, *listing.kernelCategory)))
                return Failed(SELFREG_E_CLASS, "cannot list " + device.instancePath, detail);
        }
    }
    if (detail != nullptr) *detail = win32::ToUtf8(device.friendlyName) + " (" + device.instancePath + ")";
    return S_OK;
}

HRESULT UnregisterDevice(const std::string& instancePath)
{
    bool had = RemoveEntries(instancePath);
    // The deletion runs even when entries were already removed, for the same short-circuit reason
    // as in RemoveEntries. S_FALSE means that neither step removed anything.
    had = RegDeleteTreeA(HKEY_LOCAL_MACHINE, HardwareKeyPath(instancePath).c_str()) == ERROR_SUCCESS || had;
    return had ? S_OK : S_FALSE;
}

}  // namespace dshow::ks
