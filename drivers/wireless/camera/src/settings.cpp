// Registry access and the picture settings: loaded from and saved to the
// registry, the sensor's defaults, and applied to the device.
#include <cstring>

#include "registry.h"

namespace {

std::size_t Length(const WCHAR* text)
{
    // Counts WCHAR units, not bytes, and leaves the terminator out, so callers add one for it and
    // multiply by sizeof(WCHAR) when they copy.
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool Same(const WCHAR* a, const WCHAR* b)
{
    // The loop stops at the first difference or at the end of a, so the last comparison is true
    // only when both texts end together. "Set" against "Settings" stops at 0 against 't' and is
    // false. Case matters here, unlike in the registry lookups.
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

NTSTATUS OpenDriverKey(PCAMERA_CONTEXT context, ACCESS_MASK access, PHANDLE key)
{
    // Without this device object there is no driver key to open, so every path function below
    // fails here before it touches the registry.
    if (context->RegistryPdo == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return IoOpenDeviceRegistryKey(context->RegistryPdo, PLUGPLAY_REGKEY_DRIVER, access, key);
}

// The registry values of the settings, in the order they are saved.
struct SettingValue {
    const WCHAR* name;
    // A pointer to member lets one loop pair each value name with its field.
    LONG CAM_PICTURE_SETTINGS::*field;
};

}  // namespace

// Joins the parts with one backslash between them. On false the text may already hold some parts
// but has no terminator yet, so the caller must not use it.
bool CamJoinPath(CAM_REGISTRY_PATH* path, const WCHAR* const* parts, ULONG count)
{
    std::size_t at = 0;
    // The capacity is in characters, because all the lengths below are counted that way.
    const std::size_t capacity = sizeof path->Text / sizeof(WCHAR);
    for (ULONG i = 0; i < count; ++i) {
        const std::size_t n = Length(parts[i]);
        // Room is needed for the part, a separator before every part but the first, and the
        // terminator. Adding "SupportSensor" (13) after "ChipConfig" (10) needs 10 + 13 + 1 + 1 =
        // 25 characters.
        if (at + n + (i > 0 ? 1 : 0) + 1 > capacity) return false;
        if (i > 0) path->Text[at++] = u'\\';
        std::memcpy(path->Text + at, parts[i], n * sizeof(WCHAR));
        at += n;
    }
    path->Text[at] = 0;
    return true;
}

bool CamSensorKeyPath(const CAMERA_CONTEXT* context, CAM_REGISTRY_PATH* path)
{
    const WCHAR* parts[] = {u"ChipConfig", u"SupportSensor", CamSensorName(context->SensorType)};
    return CamJoinPath(path, parts, 3);
}

// Creates the path one component at a time, since ZwCreateKey makes only the last key of a name
// and fails when a parent is missing. Each key opened becomes the root for the next one. An empty
// path yields the driver key itself. The key is set only on success, and the caller then closes
// it.
NTSTATUS CamCreateKeyPath(PCAMERA_CONTEXT context, const WCHAR* path, PHANDLE key)
{
    HANDLE current;
    NTSTATUS status = OpenDriverKey(context, KEY_ALL_ACCESS, &current);
    if (!NT_SUCCESS(status)) return status;
    WCHAR component[128];
    const WCHAR* at = path;
    while (*at != 0) {
        std::size_t n = 0;
        while (at[n] != 0 && at[n] != u'\\') ++n;
        // An empty component, from a leading or doubled backslash, is refused. The longest one
        // accepted is 127 characters, which leaves the last place of the array for the terminator.
        if (n == 0 || n >= sizeof component / sizeof(WCHAR)) {
            ZwClose(current);
            return STATUS_OBJECT_NAME_INVALID;
        }
        std::memcpy(component, at, n * sizeof(WCHAR));
        component[n] = 0;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, component);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, current, nullptr);
        HANDLE next;
        status = ZwCreateKey(&next, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr);
        // The parent is closed before the status is looked at, so it is released on success and on
        // failure alike; the child's handle does not depend on it.
        ZwClose(current);
        if (!NT_SUCCESS(status)) return status;
        current = next;
        at += n;
        // Steps over one separator only. "A\" therefore ends the loop normally, while in "A\\B"
        // the second backslash gives an empty component and fails.
        if (*at == u'\\') ++at;
    }
    *key = current;
    return STATUS_SUCCESS;
}

// The reading counterpart of CamCreateKeyPath: it creates nothing, and a missing key is an error.
// One call is enough because ZwOpenKey resolves a name of several components by itself.
NTSTATUS CamOpenKeyPath(PCAMERA_CONTEXT context, const WCHAR* path, PHANDLE key)
{
    HANDLE driver;
    NTSTATUS status = OpenDriverKey(context, KEY_READ, &driver);
    if (!NT_SUCCESS(status)) return status;
    // For an empty path the driver key's handle passes to the caller, so it must not be closed
    // here as it is below.
    if (path[0] == 0) {
        *key = driver;
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, driver, nullptr);
    status = ZwOpenKey(key, KEY_READ, &attributes);
    ZwClose(driver);
    return status;
}

// Asks for the size first, then reads into a pool buffer of that size. The value's type is not
// checked, and on failure neither data nor length is written.
NTSTATUS CamReadValueUpTo(HANDLE key, const WCHAR* name, PVOID data, ULONG capacity, PULONG length)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
    // With no buffer the first query is expected to fail with one of these two codes while still
    // reporting the size. Other errors, such as a missing value, go back to the caller.
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status)) return status;
    if (needed < FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) return STATUS_INVALID_BUFFER_SIZE;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, CAM_POOL_TAG));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // If the value has grown since the first query, this one fails, because STATUS_BUFFER_OVERFLOW
    // does not count as success for NT_SUCCESS, and nothing is copied.
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed, &needed);
    if (NT_SUCCESS(status)) {
        // A longer value is cut to what the caller holds.
        const ULONG n = info->DataLength < capacity ? info->DataLength : capacity;
        std::memcpy(data, info->Data, n);
        *length = n;
    }
    ExFreePoolWithTag(info, CAM_POOL_TAG);
    return status;
}

// The strict form of CamReadValueUpTo: a value of another length is an error instead of being cut,
// so a caller gets either the whole value or a failure.
NTSTATUS CamReadValue(HANDLE key, const WCHAR* name, PVOID data, ULONG length)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(status)) return status;
    // The reported size includes the fixed part before Data. A DWORD needs 12 + 4 = 16 bytes; an
    // eight-byte value reports 20 and is refused.
    if (needed != FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + length) return STATUS_INVALID_BUFFER_SIZE;
    ULONG got = 0;
    status = CamReadValueUpTo(key, name, data, length, &got);
    // The value may have been replaced by a shorter one between the two calls, so the length
    // actually copied is checked as well.
    if (NT_SUCCESS(status) && got != length) status = STATUS_INVALID_BUFFER_SIZE;
    return status;
}

NTSTATUS CamWriteDword(HANDLE key, const WCHAR* name, ULONG value)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
}

NTSTATUS CamWriteBinary(HANDLE key, const WCHAR* name, const VOID* data, ULONG length)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_BINARY, const_cast<PVOID>(data), length);
}

// A missing device, key or value and a value that is not four bytes long all end in the fallback,
// so the caller can't tell them apart from a stored value equal to it.
LONG CamReadRegistryDword(PCAMERA_CONTEXT context, const WCHAR* path, const WCHAR* name, LONG fallback)
{
    HANDLE key;
    if (!NT_SUCCESS(CamOpenKeyPath(context, path, &key))) return fallback;
    ULONG value = 0;
    const NTSTATUS status = CamReadValue(key, name, &value, sizeof value);
    ZwClose(key);
    return NT_SUCCESS(status) ? static_cast<LONG>(value) : fallback;
}

// ---- the settings ----

NTSTATUS CamLoadSettings(PCAMERA_CONTEXT context, const WCHAR* path)
{
    HANDLE key;
    // Loading uses the creating variant, so a key that does not exist yet is made here and the
    // values below simply read as missing.
    NTSTATUS status = CamCreateKeyPath(context, path, &key);
    if (!NT_SUCCESS(status)) return status;
    ULONG value = 0;
    CamWriteField(context->Testmode, NT_SUCCESS(CamReadValue(key, u"Testmode", &value, sizeof value)) ? value : 0);
    // A missing Testmode counts as 0. When it is set, the picture settings in the context are left
    // as they are, and CamApplyPictureSettings sends nothing either.
    if (!CamReadField(context->Testmode)) {
        struct Default {
            const WCHAR* name;
            LONG CAM_PICTURE_SETTINGS::*field;
            LONG fallback;
        };
        // A default stands in only for a value that can't be read: a missing Brightness becomes
        // 20, but a stored 0 stays 0. Fields not listed here keep what the context already holds.
        static const Default kDefaults[] = {
            {u"Brightness", &CAM_PICTURE_SETTINGS::Brightness, 20},
            {u"Contrast", &CAM_PICTURE_SETTINGS::Contrast, 20},
            {u"Hue", &CAM_PICTURE_SETTINGS::Hue, 18},
            {u"Saturation", &CAM_PICTURE_SETTINGS::Saturation, 50},
        };
        for (const Default& d : kDefaults) {
            ULONG v = 0;
            context->Settings.*d.field =
                NT_SUCCESS(CamReadValue(key, d.name, &v, sizeof v)) ? static_cast<LONG>(v) : d.fallback;
        }
    }
    ZwClose(key);
    return STATUS_SUCCESS;
}

// Spreads the settings over up to three keys: the given path, the sensor's own "Settings" key for
// gamma, and the given path below the sensor's key for the two tables. In test mode only Testmode
// and the tables are written.
NTSTATUS CamSaveSettings(PCAMERA_CONTEXT context, const WCHAR* path)
{
    HANDLE key;
    NTSTATUS status = CamCreateKeyPath(context, path, &key);
    if (!NT_SUCCESS(status)) return status;
    const bool testmode = CamReadField(context->Testmode) != 0;
    status = CamWriteDword(key, u"Testmode", static_cast<ULONG>(CamReadField(context->Testmode)));
    CAM_REGISTRY_PATH sensorKey;
    // Both the gamma key and the tables key below build on this path. If it doesn't fit, those
    // writes are skipped and the rest is still saved.
    const bool haveSensorKey = CamSensorKeyPath(context, &sensorKey);
    if (!testmode) {
        const CAM_PICTURE_SETTINGS& s = context->Settings;
        CamWriteDword(key, u"Sensor_Type", context->SensorType);
        CamWriteDword(key, u"Brightness", static_cast<ULONG>(s.Brightness));
        CamWriteDword(key, u"Contrast", static_cast<ULONG>(s.Contrast));
        CamWriteDword(key, u"Hue", static_cast<ULONG>(s.Hue));
        CamWriteDword(key, u"Saturation", static_cast<ULONG>(s.Saturation));
        CamWriteDword(key, u"Sharpness", static_cast<ULONG>(s.Sharpness));
        // Saving to "Settings" puts gamma under ChipConfig\SupportSensor, the sensor's name and
        // then Settings, so each sensor keeps its own. For any other path gamma stays beside the
        // other values.
        if (Same(path, u"Settings")) {
            // Gamma belongs to the sensor.
            CAM_REGISTRY_PATH gammaPath;
            const WCHAR* parts[] = {sensorKey.Text, u"Settings"};
            HANDLE gammaKey;
            if (haveSensorKey && CamJoinPath(&gammaPath, parts, 2) &&
                NT_SUCCESS(CamCreateKeyPath(context, gammaPath.Text, &gammaKey))) {
                CamWriteDword(gammaKey, u"Gamma", static_cast<ULONG>(s.Gamma));
                ZwClose(gammaKey);
            }
        } else {
            CamWriteDword(key, u"Gamma", static_cast<ULONG>(s.Gamma));
        }
        static const SettingValue kRest[] = {
            {u"WhiteBalance", &CAM_PICTURE_SETTINGS::WhiteBalance},
            {u"AutoExposure", &CAM_PICTURE_SETTINGS::AutoExposure},
            {u"Gain", &CAM_PICTURE_SETTINGS::Gain},
            {u"Mirror", &CAM_PICTURE_SETTINGS::Mirror},
            {u"Vertical", &CAM_PICTURE_SETTINGS::Vertical},
            {u"BandWidth", &CAM_PICTURE_SETTINGS::BandWidth},
            {u"Antiflicker", &CAM_PICTURE_SETTINGS::Antiflicker},
            {u"Rgain", &CAM_PICTURE_SETTINGS::Rgain},
            {u"Ggain", &CAM_PICTURE_SETTINGS::Ggain},
            {u"Bgain", &CAM_PICTURE_SETTINGS::Bgain},
            {u"BandwidthAuto", &CAM_PICTURE_SETTINGS::BandwidthAuto},
            {u"AutoRGBGain", &CAM_PICTURE_SETTINGS::AutoRGBGain},
            {u"WhiteBalanceAuto", &CAM_PICTURE_SETTINGS::WhiteBalanceAuto},
            {u"Shutter", &CAM_PICTURE_SETTINGS::Shutter},
        };
        for (const SettingValue& v : kRest) status = CamWriteDword(key, v.name, static_cast<ULONG>(s.*v.field));
    }
    ZwClose(key);
    CAM_REGISTRY_PATH tablesPath;
    const WCHAR* parts[] = {sensorKey.Text, path};
    HANDLE tablesKey;
    if (haveSensorKey && CamJoinPath(&tablesPath, parts, 2) &&
        NT_SUCCESS(CamCreateKeyPath(context, tablesPath.Text, &tablesKey))) {
        CamWriteBinary(tablesKey, u"GammaT", context->GammaTable, sizeof context->GammaTable);
        CamWriteBinary(tablesKey, u"MatrixT", context->ColorMatrix, sizeof context->ColorMatrix);
        ZwClose(tablesKey);
    }
    return status;
}

NTSTATUS CamLoadDefaultSet(PCAMERA_CONTEXT context)
{
    // Each device builds its own path: two cameras set up at once must not
    // share one buffer.
    CAM_REGISTRY_PATH path;
    const USHORT type = context->SensorType;
    bool built;
    // Types 0 to 13 and the TV decoders have a default set below their own sensor key. Other types
    // share the plain "DefaultSet" key: type 14, if it is no TV decoder, reads from there.
    if (type <= 13 || CamIsTvDecoder(type)) {
        CAM_REGISTRY_PATH sensorKey;
        const WCHAR* parts[] = {sensorKey.Text, u"DefaultSet"};
        // The parts array already points at sensorKey's text, so that text must be filled in
        // before the join reads it; the order of the two calls matters.
        built = CamSensorKeyPath(context, &sensorKey) && CamJoinPath(&path, parts, 2);
    } else {
        const WCHAR* parts[] = {u"DefaultSet"};
        built = CamJoinPath(&path, parts, 1);
    }
    if (!built) return STATUS_OBJECT_NAME_INVALID;
    NTSTATUS status = CamLoadSettings(context, path.Text);
    // Runs even when loading failed. CamLoadSettings fails only before it changes anything, so the
    // settings already in the context are then applied.
    CamApplyPictureSettings(context);
    return status;
}

VOID CamApplyPictureSettingsWith(PCAMERA_CONTEXT context, QN_CAMERA_SETTING* block)
{
    struct Step {
        ULONG index;
        LONG CAM_PICTURE_SETTINGS::*field;
    };
    // The table's order is the order in which the settings reach the sensor; the index tells
    // CamSensorSettingByIndex which one is meant.
    static const Step kSteps[] = {{6, &CAM_PICTURE_SETTINGS::Brightness},
                                  {5, &CAM_PICTURE_SETTINGS::Contrast},
                                  {3, &CAM_PICTURE_SETTINGS::Saturation},
                                  {2, &CAM_PICTURE_SETTINGS::Hue}};
    bool first = true;
    for (const Step& step : kSteps) {
        // The pause comes between settings, not before the first: four steps make three pauses,
        // 150 ms in all, during which the caller is held up.
        if (!first) CamDelayMs(50);
        first = false;
        // The one block serves every step, so it is cleared each time to keep anything from the
        // step before out of the next request.
        RtlZeroMemory(block, sizeof *block);
        block->Operation = 1;
        block->Index = step.index;
        block->Value = context->Settings.*step.field;
        CamSensorSettingByIndex(context, block);
    }
}

VOID CamApplyPictureSettings(PCAMERA_CONTEXT context)
{
    if (CamReadField(context->Testmode)) return;
    auto* block = static_cast<QN_CAMERA_SETTING*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(QN_CAMERA_SETTING), CAM_POOL_TAG));
    // With no return value, a failed allocation is silent: the sensor keeps the picture it has.
    if (block == nullptr) return;
    CamApplyPictureSettingsWith(context, block);
    ExFreePoolWithTag(block, CAM_POOL_TAG);
}
