// The camera layer's registry access: everything lies under the device's
// driver key (its software key).
#pragma once

#include "camera.h"

// A path under the driver key, built in a fixed buffer: "a\b\c".
struct CAM_REGISTRY_PATH {
    WCHAR Text[128];
};

// Joins `parts` with backslashes into `path`; false when it does not fit.
bool CamJoinPath(CAM_REGISTRY_PATH* path, const WCHAR* const* parts, ULONG count);
// The sensor's key: "ChipConfig\SupportSensor\<name>".
bool CamSensorKeyPath(const CAMERA_CONTEXT* context, CAM_REGISTRY_PATH* path);

// Opens a key path under the driver key, each missing component made
// (full access); or an existing one for reading. Closed with ZwClose.
NTSTATUS CamCreateKeyPath(PCAMERA_CONTEXT context, const WCHAR* path, PHANDLE key);
NTSTATUS CamOpenKeyPath(PCAMERA_CONTEXT context, const WCHAR* path, PHANDLE key);
// A value that must be exactly `length` bytes (else STATUS_INVALID_BUFFER_SIZE).
NTSTATUS CamReadValue(HANDLE key, const WCHAR* name, PVOID data, ULONG length);
// A value of at most `capacity` bytes; its length in *length.
NTSTATUS CamReadValueUpTo(HANDLE key, const WCHAR* name, PVOID data, ULONG capacity, PULONG length);
NTSTATUS CamWriteDword(HANDLE key, const WCHAR* name, ULONG value);
NTSTATUS CamWriteBinary(HANDLE key, const WCHAR* name, const VOID* data, ULONG length);
