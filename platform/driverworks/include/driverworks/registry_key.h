// A registry key opened by the kit: by its root and a path under it, read
// and written a value at a time. Keys are opened, never created: a driver's
// keys are made by its installer.
#pragma once

#include "kernel/pool.h"
#include "kernel/registry.h"

inline constexpr ACCESS_MASK kDwRegistryRead = 0x20019;
inline constexpr ACCESS_MASK kDwRegistryWrite = 0x2001B;

class DwRegistryKey {
public:
    DwRegistryKey() = default;
    ~DwRegistryKey() { Close(); }
    DwRegistryKey(const DwRegistryKey&) = delete;
    DwRegistryKey& operator=(const DwRegistryKey&) = delete;

    // Opens `root` + "\" + `path` (`path` may be null or empty).
    NTSTATUS Open(PCWSTR root, PCWSTR path, ACCESS_MASK access);
    bool IsOpen() const { return handle_ != nullptr; }
    void Close();

    // A value of at most `size` bytes into `buffer`: a shorter value fills
    // its own length, a longer one is not read (STATUS_BUFFER_OVERFLOW,
    // nothing written). *bytesRead (when given) is the length read, 0 on
    // failure.
    NTSTATUS ReadFixed(PCWSTR name, PVOID buffer, ULONG size, PULONG bytesRead = nullptr);
    // A value of any size into a pool block of exactly its size, which the
    // caller owns (ExFreePoolWithTag with `tag`). A value of 0 bytes gives
    // no block and STATUS_SUCCESS with *size 0.
    NTSTATUS ReadAlloc(PCWSTR name, POOL_TYPE poolType, ULONG tag, PUCHAR* data, PULONG size);
    // A string value into `buffer` (`chars` characters with its end), ended
    // with 0.
    NTSTATUS ReadString(PCWSTR name, PWCHAR buffer, ULONG chars);
    NTSTATUS WriteDword(PCWSTR name, ULONG value);
    NTSTATUS WriteBinary(PCWSTR name, const VOID* data, ULONG size);

private:
    // The value's partial information into a pool block; the caller frees it.
    NTSTATUS Query(PCWSTR name, PKEY_VALUE_PARTIAL_INFORMATION* info);

    HANDLE handle_ = nullptr;
};
