// The bridge device's two registry keys under the services root: its
// install-time "Parameters" and the "Settings" the drivers write back,
// named by the device's USB ids. Both drivers open them per access and
// never create them.
#pragma once

#include "kernel/kernel.h"

inline constexpr PCWSTR kBridgeServicesRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
inline constexpr ULONG kBridgePathChars = 64;

// "Kaldora\VID_xxxx&PID_xxxx\Parameters" (upper-case hex) into `out`
// (kBridgePathChars).
VOID BuildParametersPath(PWCHAR out, USHORT vendorId, USHORT productId);
// The Settings path beside a Parameters path.
VOID BuildSettingsPath(PWCHAR out, ULONG capacity, PCWSTR parametersPath);

// One DWORD of the key at `path`: 4 when read, 0 when missing or not a
// whole DWORD (the caller keeps its default).
ULONG ReadDeviceDword(PCWSTR path, PCWSTR name, PULONG value);
// 1 when written.
ULONG WriteDeviceDword(PCWSTR path, PCWSTR name, ULONG value);
// A value of at most `size` bytes: the bytes read, 0 when missing or longer.
ULONG ReadDeviceBytes(PCWSTR path, PCWSTR name, PVOID buffer, ULONG size);
// A raw byte value (REG_BINARY); 1 when written.
ULONG WriteDeviceBytes(PCWSTR path, PCWSTR name, const VOID* data, ULONG size);
