/*
 * Tests DwRegistryKey against values that the fixture writes through the Win32 registry functions.
 * The key is used inside kernel::Call, and what it wrote is then checked from the Win32 side, so
 * both views must reach the same registry.
 */
#include "driverworks/registry_key.h"

#include <gtest/gtest.h>

#include "kernel/testing.h"
#include "kernel/virtual_time.h"
#include "win32/registry.h"

namespace {

// The kernel's name for the key that SetUp reaches below HKEY_LOCAL_MACHINE.
constexpr PCWSTR kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
constexpr ULONG kTag = MAKE_POOL_TAG('T', 'e', 's', 't');

class RegistryKeyTest : public kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Kaldora\\Params", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const BYTE three[3] = {1, 2, 3};
        RegSetValueExW(key, u"Three", 0, REG_BINARY, three, 3);
        const DWORD dword = 0x12345678;
        RegSetValueExW(key, u"Dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4);
        // Length 0 stores a value that exists but has no data, whatever the pointer.
        RegSetValueExW(key, u"Empty", 0, REG_BINARY, three, 0);
        RegCloseKey(key);
    }
};

// Fixed-size reads: a shorter value fills its own length, a longer one
// leaves the buffer alone, a missing one fails.
TEST_F(RegistryKeyTest, ReadsFixedAndAnySizedValues)
{
    kernel::Call([] {
        DwRegistryKey key;
        ASSERT_EQ(key.Open(kServices, u"Kaldora\\Params", kDwRegistryRead), STATUS_SUCCESS);
        // The filler 9 shows which bytes a read touched: after three bytes arrive, the fourth must
        // still be 9.
        BYTE buffer[4] = {9, 9, 9, 9};
        ULONG n = 0;
        EXPECT_EQ(key.ReadFixed(u"Three", buffer, 4, &n), STATUS_SUCCESS);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(buffer[2], 3);
        EXPECT_EQ(buffer[3], 9);
        BYTE two[2] = {7, 7};
        EXPECT_EQ(key.ReadFixed(u"Three", two, 2, &n), STATUS_BUFFER_OVERFLOW);
        // The count was 3 after the previous read, so 0 shows that a refused read resets it.
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(two[0], 7);
        EXPECT_EQ(key.ReadFixed(u"Missing", buffer, 4, &n), STATUS_OBJECT_NAME_NOT_FOUND);
        PUCHAR data = nullptr;
        ULONG size = 0;
        ASSERT_EQ(key.ReadAlloc(u"Three", NonPagedPool, kTag, &data, &size), STATUS_SUCCESS);
        ASSERT_EQ(size, 3u);
        EXPECT_EQ(data[0], 1);
        ExFreePoolWithTag(data, kTag);
        // The pointer still holds the freed block's address, so the null check below proves that
        // an empty value overwrites it. There is then nothing to free.
        EXPECT_EQ(key.ReadAlloc(u"Empty", NonPagedPool, kTag, &data, &size), STATUS_SUCCESS);
        EXPECT_EQ(data, nullptr);
    });
}

TEST_F(RegistryKeyTest, OpensWithoutCreatingAndWritesValues)
{
    // A failed ASSERT inside the lambda leaves only the lambda; the checks after it still run.
    kernel::Call([] {
        DwRegistryKey missing;
        EXPECT_EQ(missing.Open(kServices, u"Kaldora\\Settings", kDwRegistryWrite), STATUS_OBJECT_NAME_NOT_FOUND);
        // A key whose open failed must refuse writes.
        EXPECT_EQ(missing.WriteDword(u"X", 1), STATUS_INVALID_HANDLE);
        DwRegistryKey key;
        ASSERT_EQ(key.Open(kServices, u"Kaldora\\Params", kDwRegistryWrite), STATUS_SUCCESS);
        EXPECT_EQ(key.WriteDword(u"Dword", 5), STATUS_SUCCESS);
        const BYTE bytes[2] = {4, 5};
        EXPECT_EQ(key.WriteBinary(u"Bytes", bytes, 2), STATUS_SUCCESS);
    });
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Kaldora\\Params", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = 4;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Dword", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    RegCloseKey(key);
    // Neither the failed open nor the refused write may have created the key.
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Kaldora\\Settings", 0, KEY_READ, &key),
              ERROR_SUCCESS);
}

}  // namespace
