#include "steps.h"

#include <system_error>

#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/section.h"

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

// The machine's description with its defaults written out, so that a user
// sees what can be set. Only missing keys are added: what was changed stays.
bool MachineSettings(const Context&, std::string& detail)
{
    struct Default {
        const char* section;
        const char* key;
        const char* value;
    } defaults[] = {
        {"Display", "Width", "1024"},
        {"Display", "Height", "768"},
        {"Version", "Major", "5"},
        {"Version", "Minor", "1"},
        {"Version", "Build", "2600"},
        {"Version", "ServicePack", "2"},
        {"Version", "CSDVersion", "Service Pack 2"},
        {"Drive C", "Type", "fixed"},
    };
    int added = 0;
    fs::path path = win32::MachineSettingsPath();
    std::string error;
    bool ok = win32::IniFile::Update(
        path,
        [&](win32::IniFile& ini) {
            for (const Default& d : defaults)
                if (!ini.Get(d.section, d.key)) {
                    ini.Set(d.section, d.key, d.value);
                    ++added;
                }
        },
        &error);
    if (!ok) {
        detail = "cannot write " + path.string() + ": " + error;
        return false;
    }
    detail = path.string() + (added > 0 ? " (" + std::to_string(added) + " defaults added)" : "");
    return true;
}

// Shared sections whose holders were killed would stay in memory for good.
bool NamedObjects(const Context&, std::string& detail)
{
    int removed = win32::RemoveStaleSections();
    detail = removed == 0 ? "nothing left over" : "removed " + std::to_string(removed) + " stale shared sections";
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
        {"machine", "the machine's description: screen, Windows version, drive C:", MachineSettings},
        {"objects", "shared sections left by programs that were killed", NamedObjects},
    };
    return steps;
}

}  // namespace install
