/*
 * Builds the registry paths of a device's two keys and moves single values between the registry
 * and the caller. BuildSettingsPath derives its path from the one BuildParametersPath makes. The
 * read and write functions each open their own key under kBridgeServicesRoot, so nothing is kept
 * between calls, and failure comes back as 0 rather than a status.
 */
#include "lumacord/DeviceKeys.h"

#include <cstring>

#include "driverworks/registry_key.h"

namespace {

// Writes exactly four digits, high nibble first, and no terminator: 0x1B4C gives 1, B, 4, C.
void HexDigits(PWCHAR out, USHORT value)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) out[i] = kHex[(value >> (12 - 4 * i)) & 0xF];
}

}  // namespace

VOID BuildParametersPath(PWCHAR out, USHORT vendorId, USHORT productId)
{
    static constexpr char16_t kTemplate[] = u"Kaldora\\VID_0000&PID_0000\\Parameters";
    static_assert(std::size(kTemplate) <= kBridgePathChars);
    std::memcpy(out, kTemplate, sizeof kTemplate);
    // 12 and 21 are where the zeros after VID_ and PID_ start in kTemplate; a longer prefix would
    // move both.
    HexDigits(out + 12, vendorId);
    HexDigits(out + 21, productId);
}

VOID BuildSettingsPath(PWCHAR out, ULONG capacity, PCWSTR parametersPath)
{
    if (capacity == 0) return;
    ULONG end = 0;
    for (; end + 1 < capacity && parametersPath[end] != 0; ++end) out[end] = parametersPath[end];
    out[end] = 0;
    // Steps back to just after the last backslash, so only the final component is replaced;
    // without a backslash the whole string is.
    ULONG slash = end;
    while (slash > 0 && out[slash - 1] != u'\\') --slash;
    static constexpr char16_t kSettings[] = u"Settings";
    ULONG i = 0;
    for (; slash + i + 1 < capacity && kSettings[i] != 0; ++i) out[slash + i] = kSettings[i];
    out[slash + i] = 0;
}

// Returns 4 on success and 0 otherwise; on failure *value is left alone, so a caller's default
// survives.
ULONG ReadDeviceDword(PCWSTR path, PCWSTR name, PULONG value)
{
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(kBridgeServicesRoot, path, kDwRegistryRead))) return 0;
    ULONG read = 0;
    ULONG v = 0;
    // A value that is not a whole DWORD counts as missing.
    if (!NT_SUCCESS(key.ReadFixed(name, &v, sizeof v, &read)) || read != sizeof v) return 0;
    *value = v;
    return sizeof v;
}

ULONG WriteDeviceDword(PCWSTR path, PCWSTR name, ULONG value)
{
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(kBridgeServicesRoot, path, kDwRegistryWrite))) return 0;
    return NT_SUCCESS(key.WriteDword(name, value)) ? 1 : 0;
}

ULONG ReadDeviceBytes(PCWSTR path, PCWSTR name, PVOID buffer, ULONG size)
{
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(kBridgeServicesRoot, path, kDwRegistryRead))) return 0;
    ULONG read = 0;
    return NT_SUCCESS(key.ReadFixed(name, buffer, size, &read)) ? read : 0;
}

ULONG WriteDeviceBytes(PCWSTR path, PCWSTR name, const VOID* data, ULONG size)
{
    DwRegistryKey key;
    if (!NT_SUCCESS(key.Open(kBridgeServicesRoot, path, kDwRegistryWrite))) return 0;
    return NT_SUCCESS(key.WriteBinary(name, data, size)) ? 1 : 0;
}
