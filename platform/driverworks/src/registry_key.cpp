/*
 * Reads and writes registry values through one kernel handle, which Open fills and Close gives up.
 * The readers share a path: Query fetches the value with its type and length into a temporary pool
 * block, the reader checks it and copies the data out, then frees the block. The writers go
 * straight to the handle. Until an Open succeeds, Query and the writers return
 * STATUS_INVALID_HANDLE.
 */
#include "driverworks/registry_key.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "kernel/rtl.h"

namespace {

constexpr ULONG kTag = MAKE_POOL_TAG('D', 'w', 'R', 'g');

}  // namespace

NTSTATUS DwRegistryKey::Open(PCWSTR root, PCWSTR path, ACCESS_MASK access)
{
    // Closing first keeps a second Open from leaking the earlier handle; if the new open fails,
    // the object is left closed.
    Close();
    WCHAR full[512];
    std::size_t n = 0;
    for (PCWSTR p = root; *p != 0 && n + 1 < std::size(full); ++p) full[n++] = *p;
    if (path != nullptr && path[0] != 0) {
        // A separator goes in only when the root does not end in one. The n + 1 bounds keep a
        // place for the ending 0.
        if (n > 0 && full[n - 1] != u'\\' && n + 1 < std::size(full)) full[n++] = u'\\';
        for (PCWSTR p = path; *p != 0 && n + 1 < std::size(full); ++p) full[n++] = *p;
    }
    full[n] = 0;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, full);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    const NTSTATUS status = ZwOpenKey(&handle, access, &attributes);
    if (NT_SUCCESS(status)) handle_ = handle;
    return status;
}

void DwRegistryKey::Close()
{
    if (handle_ != nullptr) ZwClose(handle_);
    handle_ = nullptr;
}

NTSTATUS DwRegistryKey::Query(PCWSTR name, PKEY_VALUE_PARTIAL_INFORMATION* info)
{
    *info = nullptr;
    if (handle_ == nullptr) return STATUS_INVALID_HANDLE;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG needed = 0;
    // Asks with no buffer, so the needed size (information header and data) comes back with a
    // too-small status. A plain success gives no block to return, so it becomes
    // STATUS_UNSUCCESSFUL.
    NTSTATUS status = ZwQueryValueKey(handle_, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    auto* block = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, kTag));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The value can grow between the two calls; this one then fails, the block is freed and *info
    // stays null.
    status = ZwQueryValueKey(handle_, &valueName, KeyValuePartialInformation, block, needed, &needed);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(block, kTag);
        return status;
    }
    *info = block;
    return STATUS_SUCCESS;
}

NTSTATUS DwRegistryKey::ReadFixed(PCWSTR name, PVOID buffer, ULONG size, PULONG bytesRead)
{
    if (bytesRead != nullptr) *bytesRead = 0;
    PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
    NTSTATUS status = Query(name, &info);
    if (!NT_SUCCESS(status)) return status;
    if (info->DataLength > size) {
        status = STATUS_BUFFER_OVERFLOW;
    } else {
        // A 2-byte value read into a 4-byte buffer leaves the last 2 bytes as they were. The type
        // is not checked.
        std::memcpy(buffer, info->Data, info->DataLength);
        if (bytesRead != nullptr) *bytesRead = info->DataLength;
    }
    ExFreePoolWithTag(info, kTag);
    return status;
}

NTSTATUS DwRegistryKey::ReadAlloc(PCWSTR name, POOL_TYPE poolType, ULONG tag, PUCHAR* data, PULONG size)
{
    *data = nullptr;
    *size = 0;
    PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
    NTSTATUS status = Query(name, &info);
    if (!NT_SUCCESS(status)) return status;
    if (info->DataLength > 0) {
        auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(poolType, info->DataLength, tag));
        if (block == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memcpy(block, info->Data, info->DataLength);
            *data = block;
            *size = info->DataLength;
        }
    }
    ExFreePoolWithTag(info, kTag);
    return status;
}

NTSTATUS DwRegistryKey::ReadString(PCWSTR name, PWCHAR buffer, ULONG chars)
{
    // With 0 characters there is no room for the end, and chars - 1 below would wrap.
    if (chars == 0) return STATUS_BUFFER_TOO_SMALL;
    buffer[0] = 0;
    PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
    NTSTATUS status = Query(name, &info);
    if (!NT_SUCCESS(status)) return status;
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        // Counts whole characters and keeps one for the end: 12 bytes into a 4-character buffer
        // give min(6, 3) = 3, then buffer[3] = 0. A longer string is cut and still succeeds.
        const ULONG n = std::min<ULONG>(info->DataLength / sizeof(WCHAR), chars - 1);
        std::memcpy(buffer, info->Data, n * sizeof(WCHAR));
        buffer[n] = 0;
    }
    ExFreePoolWithTag(info, kTag);
    return status;
}

NTSTATUS DwRegistryKey::WriteDword(PCWSTR name, ULONG value)
{
    if (handle_ == nullptr) return STATUS_INVALID_HANDLE;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(handle_, &valueName, 0, REG_DWORD, &value, sizeof value);
}

NTSTATUS DwRegistryKey::WriteBinary(PCWSTR name, const VOID* data, ULONG size)
{
    if (handle_ == nullptr) return STATUS_INVALID_HANDLE;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(handle_, &valueName, 0, REG_BINARY, const_cast<VOID*>(data), size);
}
