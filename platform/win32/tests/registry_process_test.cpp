// The registry store shared by processes, and what a damaged store does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "camward/command.h"
#include "child_process.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Output of a shell command.
std::string Shell(const std::string& command) { return camward_testing::CommandOutput(command); }

DWORD ReadDword(HKEY key, const char* name, LONG& rc)
{
    DWORD value = 0, size = sizeof value;
    rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    return value;
}

// Two processes write the same key at the same moment: every value each of
// them wrote is there afterwards, and the file passes SQLite's own check.
TEST(RegistryProcesses, TwoWritersLoseNothing)
{
    constexpr int kCount = 300;
    win32_test::Child a({"reg-writer", "A", std::to_string(kCount)});
    win32_test::Child b({"reg-writer", "B", std::to_string(kCount)});
    a.Send("go");
    b.Send("go");
    EXPECT_EQ(a.ReadLine(), "done");
    EXPECT_EQ(b.ReadLine(), "done");
    ASSERT_EQ(a.Wait(), 0);
    ASSERT_EQ(b.Wait(), 0);

    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0, subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 2u * kCount + 1);  // and "Shared"
    EXPECT_EQ(subKeys, 10u);
    for (const char* tag : {"A", "B"}) {
        for (int i = 0; i < kCount; ++i) {
            std::string name = std::string(tag) + "-" + std::to_string(i);
            LONG rc;
            EXPECT_EQ(ReadDword(key, name.c_str(), rc), static_cast<DWORD>(i)) << name;
            ASSERT_EQ(rc, ERROR_SUCCESS) << name;
            HKEY sub;
            std::string subName = "Sub" + std::to_string(i % 10);
            ASSERT_EQ(RegOpenKeyExA(key, subName.c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS);
            ReadDword(sub, name.c_str(), rc);
            EXPECT_EQ(rc, ERROR_SUCCESS) << subName << "\\" << name;
            RegCloseKey(sub);
        }
    }
    RegCloseKey(key);

    win32::CloseRegistryStore();
    std::string check = Shell("sqlite3 '" + win32::RegistryStorePath().string() + "' 'PRAGMA integrity_check'");
    EXPECT_EQ(check, "ok\n");
}

// A file that is not a store at all: a clear error and a message, the file
// left as it is, and repair keeps it aside while a fresh store starts.
TEST(RegistryDamage, GarbageFileGivesBadDbAndRepairKeepsIt)
{
    win32::CloseRegistryStore();
    fs::path store = win32::RegistryStorePath();
    std::string garbage(5000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
    WriteFile(store, garbage);

    testing::internal::CaptureStderr();
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    LONG rc2 = RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, ERROR_BADDB);
    EXPECT_EQ(rc2, ERROR_BADDB);
    EXPECT_NE(err.find(store.string()), std::string::npos) << err;
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(store), garbage) << "the damaged store was changed";
    EXPECT_EQ(win32::CheckRegistryStore(), ERROR_BADDB);

    std::string report;
    ASSERT_EQ(win32::RepairRegistryStore(&report), ERROR_SUCCESS) << report;
    EXPECT_EQ(ReadFile(store.string() + ".damaged-1"), garbage);
    EXPECT_EQ(win32::CheckRegistryStore(), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A store cut to nothing lost every key: it is reported damaged like any
// other, left as it is, and never taken for a new, empty store; repair keeps
// it aside. A store that is missing is simply made, as on a first run.
TEST(RegistryDamage, EmptyStoreIsDamagedNotNew)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    win32::CloseRegistryStore();  // folds the write-ahead log into the file
    fs::path store = win32::RegistryStorePath();
    fs::resize_file(store, 0);

    testing::internal::CaptureStderr();
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key);
    const LONG created =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, ERROR_BADDB);
    EXPECT_EQ(created, ERROR_BADDB);
    EXPECT_NE(err.find(store.string()), std::string::npos) << err;
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_EQ(fs::file_size(store), 0u) << "the empty store was taken for a new one";
    EXPECT_EQ(win32::CheckRegistryStore(), ERROR_BADDB);

    std::string report;
    ASSERT_EQ(win32::RepairRegistryStore(&report), ERROR_SUCCESS) << report;
    const std::string kept = report.substr(report.find("kept as ") + 8, report.find(';', report.find("kept as ")) -
                                                                            report.find("kept as ") - 8);
    EXPECT_TRUE(fs::exists(kept)) << report;
    EXPECT_EQ(win32::CheckRegistryStore(), ERROR_SUCCESS);

    win32::CloseRegistryStore();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store.string() + suffix);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS)
        << "a missing store is made anew";
    RegCloseKey(key);
}

void FillBulk(int keys)
{
    for (int i = 0; i < keys; ++i) {
        HKEY key;
        std::string path = "SOFTWARE\\Bulk\\Key" + std::to_string(i);
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        DWORD value = static_cast<DWORD>(i * 3 + 1);
        std::string padding(200, static_cast<char>('a' + i % 26));
        ASSERT_EQ(RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "Padding", 0, REG_SZ, reinterpret_cast<const BYTE*>(padding.c_str()),
                                 static_cast<DWORD>(padding.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    win32::CloseRegistryStore();  // folds the write-ahead log into the file
    fs::path wal = win32::RegistryStorePath().string() + "-wal";
    ASSERT_FALSE(fs::exists(wal) && fs::file_size(wal) > 0);
}

// Reads Bulk\Key<i>\Value for every key: the values read, by key. Each read
// gives the right value or `failure`, never a wrong value or a crash.
std::map<int, DWORD> ReadBulk(int keys, int& damaged, LONG failure = ERROR_BADDB)
{
    std::map<int, DWORD> readable;
    damaged = 0;
    for (int i = 0; i < keys; ++i) {
        HKEY key;
        std::string path = "SOFTWARE\\Bulk\\Key" + std::to_string(i);
        LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
        DWORD value = 0;
        if (rc == ERROR_SUCCESS) {
            value = ReadDword(key, "Value", rc);
            RegCloseKey(key);
        }
        if (rc == ERROR_SUCCESS) {
            EXPECT_EQ(value, static_cast<DWORD>(i * 3 + 1)) << "wrong value read from a damaged store";
            readable[i] = value;
        } else {
            EXPECT_EQ(rc, failure) << path;
            ++damaged;
        }
    }
    return readable;
}

// A page in the middle of the store overwritten: the values on other pages
// stay readable, the damaged ones give ERROR_BADDB, and repair saves every
// value that could still be read.
TEST(RegistryDamage, DamagedPageNeverLosesReadableValues)
{
    constexpr int kKeys = 400;
    FillBulk(kKeys);
    fs::path store = win32::RegistryStorePath();
    std::string bytes = ReadFile(store);
    const size_t page = 4096;
    size_t victim = (bytes.size() / page) * 6 / 10;
    for (size_t i = 0; i < page; ++i) bytes[victim * page + i] = static_cast<char>(0xA5 ^ (i * 31));
    WriteFile(store, bytes);

    testing::internal::CaptureStderr();
    int damaged = 0;
    std::map<int, DWORD> readable = ReadBulk(kKeys, damaged);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(damaged, 0) << "the damage did not reach the data";
    EXPECT_GT(readable.size(), 0u) << "the damage took everything; the test shows nothing";
    EXPECT_NE(err.find("damaged"), std::string::npos);
    EXPECT_EQ(win32::CheckRegistryStore(), ERROR_BADDB);

    std::string report;
    ASSERT_EQ(win32::RepairRegistryStore(&report), ERROR_SUCCESS) << report;
    EXPECT_EQ(win32::CheckRegistryStore(), ERROR_SUCCESS);
    int after = 0;
    std::map<int, DWORD> saved = ReadBulk(kKeys, after, ERROR_FILE_NOT_FOUND);
    for (const auto& [i, value] : readable)
        EXPECT_EQ(saved.count(i), 1u) << "Key" << i << " was readable before the repair but not after: " << report;
}

// A store cut short is refused as a whole (SQLite will not trust a file
// shorter than its header says): every call gives ERROR_BADDB, and repair
// still saves the keys on the pages that are left, with the right values.
TEST(RegistryDamage, TruncatedStoreIsRefusedAndRepairSavesWhatIsLeft)
{
    constexpr int kKeys = 400;
    FillBulk(kKeys);
    fs::path store = win32::RegistryStorePath();
    fs::resize_file(store, fs::file_size(store) * 6 / 10);

    testing::internal::CaptureStderr();
    int damaged = 0;
    std::map<int, DWORD> readable = ReadBulk(kKeys, damaged);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(damaged, kKeys);

    std::string report;
    ASSERT_EQ(win32::RepairRegistryStore(&report), ERROR_SUCCESS) << report;
    int lost = 0;
    std::map<int, DWORD> saved = ReadBulk(kKeys, lost, ERROR_FILE_NOT_FOUND);  // checks every saved value
    EXPECT_GT(saved.size(), 0u) << report;
}

}  // namespace
