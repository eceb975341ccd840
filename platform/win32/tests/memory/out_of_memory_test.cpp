// The registry store and the ini writer when memory runs out in the middle
// of a call: the call fails (an error code, or std::bad_alloc for its
// caller's barrier), and the next call works at once. A transaction or a
// folder lock left behind would hold every later call.
#include <filesystem>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "camward/alloc_faults.h"
#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/memory.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;

// Runs `call` with its first, second, ... allocation failing until one run
// meets no failure; after each failed run `check` must pass. Returns the
// number of failed runs.
template <typename Call, typename Check>
int EachAllocationFailing(const Call& call, const Check& check)
{
    int failedRuns = 0;
    for (int n = 1; n < 100000; ++n) {
        camward_testing::FailNthAllocation(n);
        try {
            call();
        } catch (const std::bad_alloc&) {
        }
        const bool failed = camward_testing::AllocationFailed();
        camward_testing::FailNthAllocation(0);
        if (!failed) return failedRuns;
        ++failedRuns;
        check(n);
        if (testing::Test::HasFatalFailure()) return failedRuns;
    }
    ADD_FAILURE() << "the call never got through";
    return failedRuns;
}

TEST(OutOfMemory, RegistryCallsLeaveNoTransactionOpen)
{
    int round = 0;
    auto write = [&] {
        HKEY key = nullptr;
        const std::string path = "SOFTWARE\\Memory\\Key" + std::to_string(round);
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return;
        DWORD value = 7;
        RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    };
    auto check = [&](int n) {
        ++round;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Memory\\After", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS)
            << "after allocation " << n << " failed";
        DWORD value = static_cast<DWORD>(n);
        EXPECT_EQ(RegSetValueExA(key, "N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS)
            << "after allocation " << n << " failed";
        RegCloseKey(key);
    };
    // A process's first call opens the store, and makes it when it is
    // missing: their allocations fail too (the leak check at the end sees a
    // connection left open).
    win32::CloseRegistryStore();
    EXPECT_GT(EachAllocationFailing(write, check), 0);
    win32::CloseRegistryStore();
    EXPECT_GT(EachAllocationFailing(write, check), 0);
    auto fresh = [&] {
        win32::CloseRegistryStore();
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(win32::RegistryStorePath().string() + suffix);
        write();
    };
    EXPECT_GT(EachAllocationFailing(fresh, check), 0);
    for (const auto& entry : fs::directory_iterator(win32::MachineRoot()))
        EXPECT_EQ(entry.path().filename().string().find("registry.db.new"), std::string::npos) << entry.path();
}

// GlobalAlloc and GlobalReAlloc answer null when there is no room to note
// a block, as Windows does, and lose nothing: the block handed out (or the
// one that stayed) is whole and is freed once (the leak check at the end
// sees any other).
TEST(OutOfMemory, GlobalBlocksAreNullOrWhole)
{
    for (UINT flags : {UINT(GMEM_FIXED), UINT(GMEM_MOVEABLE)}) {
        SCOPED_TRACE(flags);
        HGLOBAL block = nullptr;
        bool returned = false;
        auto allocate = [&] {
            if (block != nullptr) GlobalFree(block);
            block = nullptr;
            returned = false;
            block = GlobalAlloc(flags | GMEM_ZEROINIT, 100);
            returned = true;
        };
        auto check = [&](int n) {
            EXPECT_TRUE(returned) << "GlobalAlloc threw at allocation " << n;
            if (block == nullptr) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << n;
                return;
            }
            EXPECT_EQ(GlobalSize(block), 100u) << n;
        };
        EXPECT_GT(EachAllocationFailing(allocate, check), 0);
        ASSERT_NE(block, nullptr);
        auto* bytes = static_cast<BYTE*>(GlobalLock(block));
        ASSERT_NE(bytes, nullptr);
        bytes[99] = 0x5A;
        GlobalUnlock(block);
        for (SIZE_T size : {SIZE_T(4000), SIZE_T(0), SIZE_T(300)}) {
            const SIZE_T before = GlobalSize(block);
            auto resize = [&] {
                if (HGLOBAL moved = GlobalReAlloc(block, size, GMEM_MOVEABLE | GMEM_ZEROINIT)) block = moved;
            };
            auto known = [&](int n) {
                const SIZE_T now = GlobalSize(block);
                EXPECT_TRUE(now == before || now == size) << "allocation " << n << ": size " << now;
            };
            EachAllocationFailing(resize, known);
            EXPECT_EQ(GlobalSize(block), size);
            if (size > 0) {
                bytes = static_cast<BYTE*>(GlobalLock(block));
                ASSERT_NE(bytes, nullptr);
                bytes[size - 1] = 1;
                GlobalUnlock(block);
            }
        }
        EXPECT_EQ(GlobalFree(block), nullptr);
    }
}

TEST(OutOfMemory, IniWritesLeaveNoFolderLocked)
{
    const fs::path file = *win32::MapPath("C:\\memory.ini");
    fs::create_directories(file.parent_path());
    auto write = [&] { WritePrivateProfileStringA("S", "Key", "value", "C:\\memory.ini"); };
    auto check = [&](int n) {
        std::string error;
        ASSERT_TRUE(win32::IniFile::Update(
            file.parent_path() / "other.ini", [&](win32::IniFile& ini) { ini.Set("S", "N", std::to_string(n)); },
            &error))
            << "after allocation " << n << " failed: " << error;
    };
    EXPECT_GT(EachAllocationFailing(write, check), 0);
    EXPECT_EQ(win32::IniFile::Load(file).Get("S", "Key"), "value");
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "left " << entry.path();
}

}  // namespace
