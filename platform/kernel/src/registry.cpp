// The kernel's registry calls over the registry stand-in.
#include <cstring>
#include <vector>

#include "dispatcher.h"
#include "handles.h"
#include "kernel/registry.h"
#include "kernel/rtl.h"
#include "win32/strings.h"

namespace kernel::detail {

bool DeviceRegistryKeys(PDEVICE_OBJECT device, std::string* hardwareKey, std::string* driverKey);

// Called by ZwClose once the table entry is gone. The object stored for a key handle is the HKEY
// itself.
void CloseKeyObject(void* object) { RegCloseKey(static_cast<HKEY>(object)); }

namespace {

// Translates the errors that callers can tell apart; anything not listed becomes
// STATUS_UNSUCCESSFUL.
NTSTATUS FromWin32(LONG error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
        return STATUS_INVALID_HANDLE;
    case ERROR_INVALID_PARAMETER:
        return STATUS_INVALID_PARAMETER;
    case ERROR_MORE_DATA:
        return STATUS_BUFFER_OVERFLOW;
    case ERROR_NOT_ENOUGH_MEMORY:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Length counts bytes, so a Length of 10 yields 5 characters, and the source needs no terminator.
// A null string or buffer gives an empty text, which as a value name selects the key's default
// value.
std::u16string Text(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

bool StartsWithNoCase(const std::u16string& text, std::u16string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = text[i], b = prefix[i];
        // Folds ASCII letters only, which is enough for the fixed prefixes this is used with.
        if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
        if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - u'a' + u'A');
        if (a != b) return false;
    }
    return true;
}

// Splits an object name into the registry stand-in's root key and path.
NTSTATUS Resolve(POBJECT_ATTRIBUTES attributes, HKEY* root, std::u16string* path)
{
    if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string name = Text(attributes->ObjectName);
    while (!name.empty() && name.back() == u'\\') name.pop_back();
    // With a root directory the name is relative to that open key and must not begin with a
    // backslash. Without one it must be absolute.
    if (attributes->RootDirectory != nullptr) {
        auto* key = static_cast<HKEY>(LookupHandle(attributes->RootDirectory, HandleKind::Key));
        if (key == nullptr) return STATUS_INVALID_HANDLE;
        if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_PATH_INVALID;
        *root = key;
        *path = name;
        return STATUS_SUCCESS;
    }
    static constexpr std::u16string_view kMachine = u"\\Registry\\Machine";
    static constexpr std::u16string_view kUser = u"\\Registry\\User";
    std::u16string_view rest;
    if (StartsWithNoCase(name, kMachine)) {
        *root = HKEY_LOCAL_MACHINE;
        // For \Registry\Machine\Software\X this leaves \Software\X, and the path becomes
        // Software\X once the leading separator is dropped.
        rest = std::u16string_view(name).substr(kMachine.size());
    } else if (StartsWithNoCase(name, kUser)) {
        *root = HKEY_USERS;
        rest = std::u16string_view(name).substr(kUser.size());
    } else {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // The prefix must end at a component boundary: \Registry\MachineX matches the prefix but
    // leaves X, and is refused.
    if (!rest.empty() && rest.front() != u'\\') return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!rest.empty()) rest.remove_prefix(1);
    *path = std::u16string(rest);
    return STATUS_SUCCESS;
}

// The shared body of ZwOpenKey and ZwCreateKey. The caller's address is passed in because only the
// exported function can see who called it; it becomes the origin of the new handle.
NTSTATUS OpenOrCreate(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, bool create,
                      PULONG disposition, const void* caller)
{
    kernel::CheckPagedCode(create ? "ZwCreateKey" : "ZwOpenKey");
    HKEY root;
    std::u16string path;
    NTSTATUS status = Resolve(attributes, &root, &path);
    if (!NT_SUCCESS(status)) return status;
    HKEY key = nullptr;
    LONG error;
    // This value stands when the key is only opened. *disposition is written only on success.
    DWORD created = REG_OPENED_EXISTING_KEY;
    if (create) {
        // Only the last component is made: its parent must exist.
        auto slash = path.rfind(u'\\');
        // RegCreateKeyExW would make missing parents as well, so the parent is opened first as a
        // test. For Software\A\B that is Software\A; a path without a separator sits directly
        // under the root and needs no test.
        if (slash != std::u16string::npos) {
            HKEY parent = nullptr;
            error = RegOpenKeyExW(root, path.substr(0, slash).c_str(), 0, KEY_READ, &parent);
            if (error != ERROR_SUCCESS) return FromWin32(error);
            // The parent was opened only to prove that it exists; the create call below starts
            // from root again.
            RegCloseKey(parent);
        }
        error = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                                &created);
    } else {
        error = RegOpenKeyExW(root, path.c_str(), 0, access, &key);
    }
    if (error != ERROR_SUCCESS) return FromWin32(error);
    if (disposition != nullptr) *disposition = created;
    *keyHandle = InsertHandle(HandleKind::Key, key, caller, "registry key " + win32::ToUtf8(path));
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace kernel::detail

using namespace kernel::detail;

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes)
{
    return OpenOrCreate(keyHandle, desiredAccess, objectAttributes, false, nullptr, __builtin_return_address(0));
}

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG disposition)
{
    return OpenOrCreate(keyHandle, desiredAccess, objectAttributes, true, disposition, __builtin_return_address(0));
}

// Reads the value into a local buffer first, then lays it out in the requested form. A length
// below the fixed part writes nothing but *resultLength. A length that holds the fixed part but
// not the rest gets the header and STATUS_BUFFER_OVERFLOW. *resultLength is set in both cases, so
// a caller can retry with the right size.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                         ULONG length, PULONG resultLength)
{
    kernel::CheckPagedCode("ZwQueryValueKey");
    auto* key = static_cast<HKEY>(LookupHandle(keyHandle, HandleKind::Key));
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::u16string name = Text(valueName);
    DWORD type = 0, size = 0;
    // The first call fetches only the type and the size; it also reports a missing value before
    // the information class is looked at.
    LONG error = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (error != ERROR_SUCCESS) return FromWin32(error);
    std::vector<BYTE> data(size);
    if (size > 0) {
        error = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
        if (error != ERROR_SUCCESS) return FromWin32(error);
        // Trims the buffer to the size the second call reported, in case the value has shrunk
        // since the first.
        data.resize(size);
    }
    auto nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    auto* out = static_cast<BYTE*>(keyValueInformation);
    ULONG fixed, needed;
    switch (keyValueInformationClass) {
    case KeyValuePartialInformation: {
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        // If the fixed part is 12 bytes, a 4-byte value needs 16. A length of 12 then gets the
        // header only, and a length of 8 is too small.
        needed = fixed + size;
        if (resultLength != nullptr) *resultLength = needed;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(out);
        info->TitleIndex = 0;
        info->Type = type;
        info->DataLength = size;
        if (length < needed) return STATUS_BUFFER_OVERFLOW;
        if (size > 0) std::memcpy(out + fixed, data.data(), size);
        return STATUS_SUCCESS;
    }
    case KeyValueBasicInformation: {
        // This form returns the name and type without the data, so the needed size depends on the
        // name alone.
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        needed = fixed + nameBytes;
        if (resultLength != nullptr) *resultLength = needed;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(out);
        info->TitleIndex = 0;
        info->Type = type;
        info->NameLength = nameBytes;
        if (length < needed) return STATUS_BUFFER_OVERFLOW;
        // The name is copied without a terminator; NameLength, in bytes, tells the reader where it
        // ends.
        std::memcpy(out + fixed, name.data(), nameBytes);
        return STATUS_SUCCESS;
    }
    case KeyValueFullInformation: {
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data follows the name at the next multiple of 4. With a fixed part of 20 bytes and a
        // 3-character name, 20 + 6 = 26 gives (26 + 3) / 4 * 4 = 28.
        ULONG dataOffset = (fixed + nameBytes + 3) / 4 * 4;
        needed = dataOffset + size;
        if (resultLength != nullptr) *resultLength = needed;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(out);
        info->TitleIndex = 0;
        info->Type = type;
        // Measured from the start of the structure, which is how a reader finds the data behind a
        // name of any length.
        info->DataOffset = dataOffset;
        info->DataLength = size;
        info->NameLength = nameBytes;
        if (length < needed) return STATUS_BUFFER_OVERFLOW;
        std::memcpy(out + fixed, name.data(), nameBytes);
        if (size > 0) std::memcpy(out + dataOffset, data.data(), size);
        return STATUS_SUCCESS;
    }
    }
    // Reached for an information class that has no case above, after the value has already been
    // read successfully.
    return STATUS_INVALID_PARAMETER;
}

// The type and the bytes go to the registry unchanged; dataSize is in bytes and for strings should
// include the terminator.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG dataSize)
{
    kernel::CheckPagedCode("ZwSetValueKey");
    auto* key = static_cast<HKEY>(LookupHandle(keyHandle, HandleKind::Key));
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::u16string name = Text(valueName);
    return FromWin32(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), dataSize));
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName)
{
    kernel::CheckPagedCode("ZwDeleteValueKey");
    auto* key = static_cast<HKEY>(LookupHandle(keyHandle, HandleKind::Key));
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::u16string name = Text(valueName);
    return FromWin32(RegDeleteValueW(key, name.c_str()));
}

// Opens one of the two keys recorded for a device, such as those DeviceNode sets on its physical
// device. A device without recorded keys and an unknown key type both give
// STATUS_INVALID_PARAMETER.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 PHANDLE devInstRegKey)
{
    kernel::CheckPagedCode("IoOpenDeviceRegistryKey");
    std::string hardware, driver;
    if (!DeviceRegistryKeys(deviceObject, &hardware, &driver)) return STATUS_INVALID_PARAMETER;
    std::string path;
    if (devInstKeyType == PLUGPLAY_REGKEY_DRIVER)
        path = driver;
    else if (devInstKeyType == PLUGPLAY_REGKEY_DEVICE)
        path = hardware;
    else
        return STATUS_INVALID_PARAMETER;
    HKEY key = nullptr;
    // Creates the key if it is absent, so the call also works when the key has been deleted since
    // the device was installed.
    LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, desiredAccess,
                                 nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) return FromWin32(error);
    *devInstRegKey = InsertHandle(HandleKind::Key, key, __builtin_return_address(0), "device key " + path);
    return STATUS_SUCCESS;
}
