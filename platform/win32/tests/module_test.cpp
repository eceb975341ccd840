#include "win32/module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/errors.h"
#include "win32/paths.h"

namespace fs = std::filesystem;

namespace {

fs::path BuiltModule() { return fs::path(std::getenv("CAMWARD_BUILD_DIR")) / "lib" / "win32_test_module.so"; }

// Puts the test library into C:\WINDOWS under a Windows name, as an
// installer would put a DLL there.
fs::path InstallAs(const std::string& name)
{
    fs::path folder = win32::DriveFolder('c') / "WINDOWS";
    fs::create_directories(folder);
    fs::path target = folder / name;
    fs::remove(target);
    fs::create_symlink(BuiltModule(), target);
    return target;
}

using AnswerProc = int (*)();

}  // namespace

TEST(Modules, ABareNameIsFoundInTheWindowsFolderWithoutRegardToCase)
{
    InstallAs("Answer.DLL");
    HMODULE module = LoadLibraryA("ANSWER.dll");
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<AnswerProc>(GetProcAddress(module, "TestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    char name[260];
    DWORD length = GetModuleFileNameA(module, name, sizeof name);
    EXPECT_EQ(std::string(name, length), "C:\\WINDOWS\\Answer.DLL");
    // The module of an address inside the library is the same module.
    EXPECT_EQ(win32::ModuleFromAddress(reinterpret_cast<const void*>(answer)), module);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(Modules, MissingFilesAndShortBuffersFailAsOnWindows)
{
    EXPECT_EQ(LoadLibraryA("NOWHERE.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA("C:\\WINDOWS\\NOWHERE.DLL"), nullptr);

    InstallAs("Answer.DLL");
    HMODULE module = LoadLibraryA("C:\\WINDOWS\\Answer.DLL");
    ASSERT_NE(module, nullptr);
    char small[8];
    EXPECT_EQ(GetModuleFileNameA(module, small, sizeof small), sizeof small);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), "C:\\WIND");
    FreeLibrary(module);

    // The program's own name is a host path: it lies outside the drives.
    char program[4096];
    DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(fs::path(program).filename(), "win32_tests");
}
