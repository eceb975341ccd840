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

// A damaged store found while its write-ahead log still holds the latest
// writes: before anything is written, the store and its log are copied
// aside whole; closing folds nothing into the damaged file and deletes no
// log; the user is told the file, the copy and the repair; and the repair
// keeps them aside again and saves what the log held.
TEST(RegistryDamage, DamagedStoreIsKeptWholeWithItsLogBeforeAnythingWrites)
{
    constexpr int kKeys = 400;
    FillBulk(kKeys);  // folded into the file
    const fs::path store = win32::RegistryStorePath();
    const std::string wal = store.string() + "-wal";
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\InTheLog", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    DWORD logged = 77;
    ASSERT_EQ(RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&logged), sizeof logged),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The file and its log as another program left them, with a page of
    // the file overwritten.
    std::string bytes = ReadFile(store);
    const std::string log = ReadFile(wal);
    ASSERT_GT(log.size(), 0u);
    win32::CloseRegistryStore();
    const size_t page = 4096;
    const size_t victim = (bytes.size() / page) * 6 / 10;
    for (size_t i = 0; i < page; ++i) bytes[victim * page + i] = static_cast<char>(0xA5 ^ (i * 31));
    fs::remove(store.string() + "-shm");
    WriteFile(store, bytes);
    WriteFile(wal, log);

    testing::internal::CaptureStderr();
    int damaged = 0;
    ReadBulk(kKeys, damaged);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\InTheLog", 0, KEY_READ, &key), ERROR_SUCCESS);
    LONG rc;
    EXPECT_EQ(ReadDword(key, "Value", rc), logged);
    RegCloseKey(key);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(damaged, 0) << "the damage did not reach the data";

    const std::string problem = win32::RegistryStoreProblem();
    const size_t at = problem.find(" kept as ");
    ASSERT_NE(at, std::string::npos) << problem;
    const std::string kept = problem.substr(at + 9, problem.find(". ", at) - at - 9);
    EXPECT_TRUE(ReadFile(kept) == bytes) << "the store was not kept aside as it was: " << kept;
    EXPECT_TRUE(ReadFile(kept + "-wal") == log) << "its log was not kept with it";
    for (const std::string& part : {store.string(), std::string("damaged"), std::string("--repair-registry")}) {
        EXPECT_NE(problem.find(part), std::string::npos) << part << " not in: " << problem;
        EXPECT_NE(err.find(part), std::string::npos) << part << " not in: " << err;
    }
    EXPECT_NE(err.find(kept), std::string::npos) << err;

    win32::CloseRegistryStore();
    EXPECT_TRUE(ReadFile(store) == bytes) << "closing folded the log into the damaged store";
    EXPECT_TRUE(ReadFile(wal) == log) << "closing deleted the damaged store's log";

    // Another program on the same damage makes no second copy.
    const auto copies = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(store.parent_path()))
            n += entry.path().filename().string().find(".damaged-") != std::string::npos &&
                 entry.path().extension() != ".db-wal" && entry.path().string().find("-wal") == std::string::npos &&
                 entry.path().string().find("-shm") == std::string::npos;
        return n;
    };
    const int before = copies();
    ReadBulk(kKeys, damaged);
    win32::CloseRegistryStore();
    EXPECT_EQ(copies(), before);

    std::string report;
    ASSERT_EQ(win32::RepairRegistryStore(&report), ERROR_SUCCESS) << report;
    const std::string moved = report.substr(report.find("kept as ") + 8, report.find(';', report.find("kept as ")) -
                                                                            report.find("kept as ") - 8);
    EXPECT_TRUE(ReadFile(moved) == bytes) << "the repair changed the store before keeping it: " << report;
    EXPECT_TRUE(ReadFile(moved + "-wal") == log) << "the repair changed the log before keeping it";
    EXPECT_EQ(win32::CheckRegistryStore(), ERROR_SUCCESS);
    EXPECT_EQ(win32::RegistryStoreProblem(), "");
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\InTheLog", 0, KEY_READ, &key), ERROR_SUCCESS) << report;
    EXPECT_EQ(ReadDword(key, "Value", rc), logged) << "what only the log held was not saved";
    RegCloseKey(key);
}

// A store file its owner may not write is read as it is; a write is
// refused (ERROR_ACCESS_DENIED), reported naming the file, and changes
// nothing; the file is never written, not even by opening it.
TEST(RegistryReadOnly, StoreIsReadAndWritesAreRefused)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    DWORD value = 5;
    ASSERT_EQ(RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
    win32::CloseRegistryStore();  // folds the log into the file
    const fs::path store = win32::RegistryStorePath();
    const std::string before = ReadFile(store);
    fs::permissions(store, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    testing::internal::CaptureStderr();
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kept", 0, KEY_READ, &key), ERROR_SUCCESS);
    LONG rc;
    EXPECT_EQ(ReadDword(key, "Value", rc), 5u);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    RegCloseKey(key);
    // An existing key opens with write access; a missing one cannot be made.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    value = 6;
    EXPECT_EQ(RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(key, "Value"), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    HKEY made = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                              nullptr),
              ERROR_ACCESS_DENIED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(store.string()), std::string::npos) << err;
    EXPECT_NE(err.find("read-only"), std::string::npos) << err;
    EXPECT_NE(win32::RegistryStoreProblem().find(store.string()), std::string::npos);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kept", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(ReadDword(key, "Value", rc), 5u);
    RegCloseKey(key);
    win32::CloseRegistryStore();
    EXPECT_EQ(ReadFile(store), before) << "the read-only store was written";

    fs::permissions(store, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(made);
}

}  // namespace
