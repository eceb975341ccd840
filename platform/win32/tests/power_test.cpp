// The shutdown privilege and ExitWindowsEx: the privilege step asks the
// power control, the shutdown needs the privilege, and a machine root made
// for tests never reaches the system's power-off.
#include "win32/power.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/sync.h"
#include "win32/system.h"

namespace {

namespace fs = std::filesystem;

class RecordingPower : public win32::PowerControl {
public:
    bool permitted = true;
    bool accepts = true;
    int asked = 0;
    std::vector<std::pair<win32::PowerAction, bool>> shutdowns;

    bool MayShutDown() override
    {
        ++asked;
        return permitted;
    }
    bool ShutDown(win32::PowerAction action, bool force) override
    {
        shutdowns.emplace_back(action, force);
        return accepts;
    }
};

// Sets an environment variable (or removes it) for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Enables (or disables) the shutdown privilege through a fresh token; the
// error AdjustTokenPrivileges left.
DWORD SetShutdownPrivilege(bool enable)
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES privileges{};
    EXPECT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid));
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
    DWORD error = GetLastError();
    CloseHandle(token);
    return error;
}

int ExitWindowsCalls()
{
    int n = 0;
    for (const win32::RecordedCall& c : win32::RecordedCalls()) n += c.call == "ExitWindowsEx";
    return n;
}

class Power : public testing::Test {
protected:
    void SetUp() override { previous_ = win32::SetPowerControl(&fake_); }
    void TearDown() override
    {
        fake_.permitted = true;
        SetShutdownPrivilege(false);
        win32::SetPowerControl(previous_);
    }

    RecordingPower fake_;
    win32::PowerControl* previous_ = nullptr;
};

// The privilege is the control's to give; without it there is no shutdown,
// and the control's refusal is a failure.
TEST_F(Power, ShutdownNeedsThePrivilegeTheControlGives)
{
    fake_.permitted = false;
    EXPECT_EQ(SetShutdownPrivilege(true), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_TRUE(fake_.shutdowns.empty());

    fake_.permitted = true;
    EXPECT_EQ(SetShutdownPrivilege(true), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0));
    EXPECT_EQ(fake_.shutdowns, (std::vector<std::pair<win32::PowerAction, bool>>{{win32::PowerAction::PowerOff, true}}));
    EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT, 0));
    EXPECT_EQ(fake_.shutdowns.back(), std::make_pair(win32::PowerAction::Reboot, false));

    fake_.accepts = false;
    EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Logging off is not offered, privilege or not.
    EXPECT_FALSE(ExitWindowsEx(EWX_LOGOFF, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(fake_.shutdowns.size(), 3u);
    EXPECT_EQ(ExitWindowsCalls(), 5);

    // Disabling it (one privilege, or all) takes it away again.
    EXPECT_EQ(SetShutdownPrivilege(false), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0));
    SetShutdownPrivilege(true);
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    EXPECT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    CloseHandle(token);
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
}

// Tokens keep their access rights, the previous state is reported, and
// names other than the shutdown privilege are unknown.
TEST_F(Power, TokenRightsAndPrivilegeNames)
{
    HANDLE token;
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1234)), TOKEN_QUERY, &token));
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES wanted{1, {{{19, 0}, SE_PRIVILEGE_ENABLED}}};
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(token);
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(token);

    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &length));
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
    // Asking again changes nothing, so nothing was before.
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &length));
    EXPECT_EQ(previous.PrivilegeCount, 0u);
    // A privilege this machine does not know is not assigned.
    TOKEN_PRIVILEGES other{1, {{{7, 0}, SE_PRIVILEGE_ENABLED}}};
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &other, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    CloseHandle(token);

    LUID luid{};
    EXPECT_TRUE(LookupPrivilegeValueA(nullptr, "seshutdownprivilege", &luid));
    EXPECT_EQ(luid.LowPart, 19u);
    EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeBackupPrivilege", &luid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
    EXPECT_FALSE(LookupPrivilegeValueA("OTHERPC", SE_SHUTDOWN_NAME, &luid));
}

// Stand-ins for the system's programs: each records its arguments and
// answers as told.
class FakeSystemPrograms {
public:
    explicit FakeSystemPrograms(const fs::path& folder, const std::string& canPowerOff, int systemctlExit)
        : folder_(folder)
    {
        fs::create_directories(folder);
        Write("busctl", "echo \"$@\" >> '" + (folder / "busctl.calls").string() + "'\necho 's \"" + canPowerOff + "\"'\n");
        Write("systemctl", "echo \"$@\" >> '" + (folder / "systemctl.calls").string() + "'\nexit " +
                               std::to_string(systemctlExit) + "\n");
    }
    std::vector<std::string> Calls(const std::string& program) const
    {
        std::vector<std::string> lines;
        std::ifstream in(folder_ / (program + ".calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    void Write(const std::string& name, const std::string& body)
    {
        fs::path path = folder_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    fs::path folder_;
};

// No control installed on a machine made for tests: the shutdown is
// answered as done and the system's programs are never run, whether the
// test's environment says so or only the mark in the root does.
TEST(PowerOnTestMachine, NeverRunsTheSystemsPowerOff)
{
    ASSERT_TRUE(win32::IsTestMachine());
    ASSERT_TRUE(fs::exists(win32::MachineRoot() / "test-machine"));
    FakeSystemPrograms programs(win32::MachineRoot() / "fake-bin", "yes", 0);
    ScopedEnv path("PATH", (win32::MachineRoot() / "fake-bin").string());
    for (bool environment : {true, false}) {
        ScopedEnv testRoot("CAMWARD_TEST_ROOT", environment ? std::optional<std::string>("1") : std::nullopt);
        ASSERT_TRUE(win32::IsTestMachine());
        EXPECT_EQ(SetShutdownPrivilege(true), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0));
        SetShutdownPrivilege(false);
    }
    EXPECT_TRUE(programs.Calls("busctl").empty());
    EXPECT_TRUE(programs.Calls("systemctl").empty());
}

// On a root not made for tests the system is asked: the login manager for
// the privilege (root needs not ask), systemctl for the power-off, and its
// refusal is a failure. The programs here are fakes on a PATH of their own.
TEST(PowerOnPlainMachine, AsksTheLoginManagerAndSystemctl)
{
    const fs::path plain = win32::MachineRoot() / "plain-machine";
    fs::create_directories(plain);
    for (const auto& [answer, exitCode] : {std::pair<std::string, int>{"no", 0}, {"yes", 1}, {"challenge", 0}}) {
        const fs::path bin = plain / ("bin-" + answer);
        FakeSystemPrograms programs(bin, answer, exitCode);
        ScopedEnv root("CAMWARD_ROOT", plain.string());
        ScopedEnv testRoot("CAMWARD_TEST_ROOT", std::nullopt);
        ScopedEnv path("PATH", bin.string());
        ASSERT_FALSE(win32::IsTestMachine());

        const bool permitted = geteuid() == 0 || answer != "no";
        EXPECT_EQ(SetShutdownPrivilege(true), static_cast<DWORD>(permitted ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED))
            << answer;
        if (geteuid() != 0) {
            EXPECT_EQ(programs.Calls("busctl"), (std::vector<std::string>{
                                                    "--system --timeout=5 call org.freedesktop.login1 "
                                                    "/org/freedesktop/login1 org.freedesktop.login1.Manager CanPowerOff"}));
        }
        EXPECT_EQ(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0) != FALSE, permitted && exitCode == 0) << answer;
        EXPECT_EQ(programs.Calls("systemctl"),
                  permitted ? std::vector<std::string>{"--no-ask-password --check-inhibitors=no poweroff"}
                            : std::vector<std::string>{})
            << answer;
        SetShutdownPrivilege(false);
    }
}

}  // namespace
