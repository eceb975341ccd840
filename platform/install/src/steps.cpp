#include "steps.h"

#include <system_error>

#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/registry.h"

namespace install {

namespace fs = std::filesystem;

namespace {

bool MachineRoot(const Context& context, std::string& detail)
{
    std::error_code ec;
    for (const char* folder : {"drive_c", "drive_c/WINDOWS", "objects"}) {
        fs::create_directories(context.root / folder, ec);
        if (ec) {
            detail = "cannot create " + (context.root / folder).string() + ": " + ec.message();
            return false;
        }
    }
    detail = context.root.string();
    return true;
}

// A damaged store is repaired here, before anything runs on it: the set-up
// step is the one moment no program uses the registry.
bool Registry(const Context& context, std::string& detail)
{
    std::string report;
    LONG rc = win32::CheckRegistryStore(&report);
    std::string repaired;
    if (rc == ERROR_BADDB) {
        if (!RepairRegistry(context, repaired)) {
            detail = repaired;
            return false;
        }
        repaired = "repaired (" + repaired + "); ";
    } else if (rc != ERROR_SUCCESS) {
        detail = "the store " + win32::RegistryStorePath().string() + " cannot be used: " + report;
        return false;
    }
    struct Base {
        HKEY root;
        const char* path;
    } bases[] = {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
        {HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services"},
        {HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    };
    for (const Base& base : bases) {
        HKEY key;
        rc = RegCreateKeyExA(base.root, base.path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr);
        if (rc != ERROR_SUCCESS) {
            detail = std::string("cannot create ") + base.path + " (error " + std::to_string(rc) + ")";
            return false;
        }
        RegCloseKey(key);
    }
    detail = repaired + win32::RegistryStorePath().string();
    return true;
}

}  // namespace

bool RepairRegistry(const Context&, std::string& detail)
{
    LONG rc = win32::RepairRegistryStore(&detail);
    if (rc != ERROR_SUCCESS) return false;
    return win32::CheckRegistryStore() == ERROR_SUCCESS;
}

const std::vector<Step>& Steps()
{
    static const std::vector<Step> steps = {
        {"machine-root", "the machine root and drive C:", MachineRoot},
        {"registry", "the registry store and its standard keys", Registry},
    };
    return steps;
}

}  // namespace install
