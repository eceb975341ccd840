/*
 * Gives camera tests a simulated device to run the driver code against. SetUp builds a zeroed
 * context on a fresh device object whose driver key lies in the bench registry, and the registry
 * helpers write and read that same key from the test's side. The free USBCAMD_ functions take the
 * place of the framework's services and pass vendor requests and interface choices to the
 * simulated bridge. They reach it through two global pointers, which are set only between SetUp
 * and TearDown, so driver code must not call them outside that span.
 */
#include "bench_framework.h"

#include <cstring>

#include "kernel/system.h"
#include "kernel/virtual_time.h"
#include "win32/clock.h"
#include "win32/registry.h"

namespace camera_bench {

namespace {

// The USBCAMD_ functions get no fixture argument, so the current test's bridge and selections are
// reached through these. Only one fixture can be active at a time.
devices::WirelessBridge* gBridge = nullptr;
Selections* gSelections = nullptr;

}  // namespace

void CameraBench::SetUp()
{
    KernelTest::SetUp();
    // Every test starts from an empty driver key: one process runs the
    // tests in turn (and again with --gtest_repeat) on one registry.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, DriverKey().c_str());
    gBridge = &bridge_;
    gSelections = &selections_;
    storage_ = std::make_unique<CAMERA_CONTEXT>();
    // Driver code tests many fields for null or zero before using them, so a test starts with no
    // buffers, no threads and every flag clear.
    std::memset(storage_.get(), 0, sizeof(CAMERA_CONTEXT));
    context_ = storage_.get();
    driver_ = kernel::CreateDriverObject("\\Driver\\camerabench");
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
    // Ties the device to DriverKey(), the key the helpers below use, so what a test stores there
    // is what the driver reads through IoOpenDeviceRegistryKey.
    kernel::SetDeviceRegistryKeys(pdo_, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_3274&PID_0740\\1", DriverKey());
    context_->RegistryPdo = pdo_;
    context_->WideTransfer = 1;
    KeInitializeMutex(&context_->BusLock, 0);
    // Set only once the mutex has been initialised, so the flag never announces a lock that can't
    // be taken yet.
    context_->BusLockReady = TRUE;
}

void CameraBench::TearDown()
{
    // The key mapping is removed while the device object still exists, since the object identifies
    // it.
    kernel::ClearDeviceRegistryKeys(pdo_);
    IoDeleteDevice(pdo_);
    kernel::DeleteDriverObject(driver_);
    gBridge = nullptr;
    gSelections = nullptr;
    KernelTest::TearDown();
}

std::string CameraBench::DriverKey()
{
    return "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
}

void CameraBench::SetDword(const std::string& path, const std::string& name, DWORD value)
{
    SetBinary(path, name, {});
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (DriverKey() + (path.empty() ? "" : "\\" + path)).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void CameraBench::SetBinary(const std::string& path, const std::string& name, const std::vector<BYTE>& data)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (DriverKey() + (path.empty() ? "" : "\\" + path)).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Empty data creates the key but stores no value, so a test can set up a key without any
    // values.
    if (!data.empty()) {
        RegSetValueExA(key, name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    }
    RegCloseKey(key);
}

bool CameraBench::GetDword(const std::string& path, const std::string& name, DWORD* value)
{
    std::vector<BYTE> data;
    // Checks the size but not the type, so a four-byte binary value is accepted too.
    if (!GetBinary(path, name, &data) || data.size() != 4) return false;
    std::memcpy(value, data.data(), 4);
    return true;
}

bool CameraBench::GetBinary(const std::string& path, const std::string& name, std::vector<BYTE>* data)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (DriverKey() + (path.empty() ? "" : "\\" + path)).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD size = 0;
    DWORD type = 0;
    // The first query gets the size and the second the data. If the value is missing, the vector
    // is left untouched.
    LONG result = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (result == ERROR_SUCCESS) {
        data->resize(size);
        result = RegQueryValueExA(key, name.c_str(), nullptr, &type, data->data(), &size);
    }
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

std::int64_t CameraBench::Timed(const std::function<void()>& work)
{
    // Measures on the fixture's clock around kernel::Call, so the result covers the time the work
    // spends in driver delays.
    const std::int64_t before = clock_.NowMs();
    kernel::Call(work);
    return clock_.NowMs() - before;
}

}  // namespace camera_bench

using namespace camera_bench;

// ---- the framework services the camera layer calls ----

NTSTATUS USBCAMD_ControlVendorCommand(PVOID, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                                      PULONG bufferLength, BOOLEAN getData, PCOMMAND_COMPLETE_FUNCTION complete,
                                      PVOID context)
{
    devices::SetupPacket setup;
    // Vendor requests addressed to the device: 0xC0 moves data to the host, 0x40 to the device.
    setup.requestType = getData ? 0xC0 : 0x40;
    setup.request = request;
    setup.value = value;
    setup.index = index;
    const ULONG length = buffer != nullptr && bufferLength != nullptr ? *bufferLength : 0;
    setup.length = static_cast<std::uint16_t>(length);
    devices::Bytes data;
    if (!getData && length > 0) data.assign(static_cast<const BYTE*>(buffer), static_cast<const BYTE*>(buffer) + length);
    NTSTATUS status;
    switch (gBridge->VendorRequest(setup, data)) {
    case devices::ControlOutcome::Done:
        status = STATUS_SUCCESS;
        if (getData && bufferLength != nullptr) {
            // A reply shorter than asked for is a success with the smaller count: 8 bytes
            // requested and 2 returned gives a length of 2. A longer reply is cut to the caller's
            // buffer.
            const ULONG n = data.size() < length ? static_cast<ULONG>(data.size()) : length;
            if (n > 0) std::memcpy(buffer, data.data(), n);
            *bufferLength = n;
        }
        break;
    case devices::ControlOutcome::Stall:
        status = STATUS_UNSUCCESSFUL;
        break;
    default: {
        LARGE_INTEGER second;
        // Any outcome other than done or stall waits one second, 10000000 units of 100 ns, before
        // reporting a timeout, so the caller sees the delay as well as the error.
        second.QuadPart = -10000000;
        KeDelayExecutionThread(KernelMode, FALSE, &second);
        status = STATUS_IO_TIMEOUT;
        break;
    }
    }
    // The completion routine runs before this function returns, for every outcome and with the
    // same status the caller gets.
    if (complete != nullptr) complete(nullptr, context, status);
    return status;
}

NTSTATUS USBCAMD_SelectAlternateInterface(PVOID, PUSBD_INTERFACE_INFORMATION requestInterface)
{
    const int setting = requestInterface->AlternateSetting;
    // A test lists the settings to refuse. A refused one is neither recorded nor passed to the
    // bridge, which stays on its former setting.
    for (int refused : gSelections->refused) {
        if (refused == setting) return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Accepted settings are kept in the order they were chosen, so a test can check the whole
    // sequence of attempts that succeeded.
    gSelections->selected.push_back(setting);
    gBridge->SetAlternateSetting(setting);
    return STATUS_SUCCESS;
}
