// The kernel's view of the registry, over the registry stand-in
// (win32/registry.h): "\Registry\Machine\..." is HKEY_LOCAL_MACHINE and
// "\Registry\User\..." is HKEY_USERS. A name is absolute, or relative to the
// key handle in OBJECT_ATTRIBUTES.RootDirectory. Every call runs at
// PASSIVE_LEVEL (a fault elsewhere).
//
// A device's driver key (IoOpenDeviceRegistryKey with PLUGPLAY_REGKEY_DRIVER)
// is the key the loader made for it when the device was installed
// (kernel/loader.h names it for tests to seed).
#pragma once

#include "kernel/io.h"
#include "kernel/object.h"
#include "win32/registry.h"  // REG_SZ, REG_BINARY, REG_DWORD, KEY_READ, ...

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
};

struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};

// Opens an existing key: STATUS_OBJECT_NAME_NOT_FOUND when it is missing.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
// Opens a key, making it first when missing (its parent must exist);
// *disposition (when given) is REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions, PULONG disposition);
// A value's type and data (partial), or type and name (basic), or all
// three (full). A buffer too small for the fixed part gives
// STATUS_BUFFER_TOO_SMALL; one that holds the fixed part but not the rest
// gives STATUS_BUFFER_OVERFLOW with the fixed part filled. *resultLength is
// the size the whole answer needs. STATUS_OBJECT_NAME_NOT_FOUND when the
// value is missing.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                         ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);

inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;

// Opens the device's hardware key or its driver (software) key, made when
// the device was installed. `deviceObject` must be a physical device object
// (STATUS_INVALID_PARAMETER otherwise).
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 PHANDLE devInstRegKey);
