#include "steps.h"

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "bde/aliases.h"
#include "dshow/filtermapper.h"
#include "dshow/ksdevices.h"
#include "dshow/simbulkdevice.h"
#include "dshow/simdevices.h"
#include "dshow/uuids.h"
#include "lumacord/Setup.h"
#include "usbqn740/Setup.h"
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

// Every in-process server built (the suite's filters and controls),
// registered by the regsvr tool as an installer would.
bool Servers(const Context& context, std::string& detail)
{
    if (context.build.empty()) {
        detail = "skipped (no build folder given)";
        return true;
    }
    fs::path tool = context.build / "bin" / "regsvr";
    fs::path lib = context.build / "lib";
    if (!fs::exists(tool) || !fs::is_directory(lib)) {
        detail = "no regsvr or lib folder in " + context.build.string();
        return false;
    }
    std::string command = "'" + tool.string() + "' -s --dir '" + lib.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        detail = "cannot run " + tool.string();
        return false;
    }
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) detail += line;
    int status = pclose(pipe);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    if (detail.empty()) detail = lib.string();
    return true;
}

// The programs, as the build lays out their folders (build/programs/<name>,
// the executables with the files they keep beside them), copied into the
// root's "C:\Program Files": each machine root has its own program folder,
// and so its own ini files and recordings. Program files are replaced; what
// the programs wrote there since (ini files, recordings) is left alone.
bool Programs(const Context& context, std::string& detail)
{
    if (context.build.empty()) {
        detail = "skipped (no build folder given)";
        return true;
    }
    const fs::path from = context.build / "programs";
    std::error_code ec;
    if (!fs::is_directory(from, ec)) {
        detail = "skipped (the build has no programs)";
        return true;
    }
    const fs::path to = win32::DriveFolder('c') / "Program Files";
    int files = 0;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path target = to / fs::relative(it->path(), from, ec);
        if (it->is_directory(ec)) {
            fs::create_directories(target, ec);
        } else {
            // Removed first: a running program's file cannot be written over.
            fs::remove(target, ec);
            if (!ec) fs::copy_file(it->path(), target, ec);
            ++files;
        }
        if (ec) {
            detail = "cannot install " + target.string() + ": " + ec.message();
            return false;
        }
    }
    if (ec) {
        detail = "cannot read " + from.string() + ": " + ec.message();
        return false;
    }
    detail = win32::UnmapPath(to) + " (" + std::to_string(files) + " files)";
    return true;
}

// Where a program's file lies in the machine root: a link to the built file,
// replacing what was there.
bool PlaceBuiltFile(const fs::path& built, const fs::path& target, std::string& detail)
{
    std::error_code ec;
    if (!fs::exists(built, ec)) {
        detail = built.string() + " was not built";
        return false;
    }
    fs::create_directories(target.parent_path(), ec);
    fs::remove(target, ec);
    fs::create_symlink(built, target, ec);
    if (ec) {
        detail = "cannot place " + target.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// The still pictures: the TWAIN source manager "TWAIN_32.DLL" in C:\WINDOWS,
// the camera library "FlashCamLink.dll" in C:\WINDOWS\system32, and the
// data source StillSource in a folder of its own under C:\WINDOWS\twain_32
// with its settings "StillCam.ini" beside it and its identity and camera
// driver in the registry key of that folder. Settings and registry values
// already there stay as they are.
bool StillPictures(const Context& context, std::string& detail)
{
    if (context.build.empty()) {
        detail = "skipped (no build folder given)";
        return true;
    }
    const fs::path lib = context.build / "lib";
    const fs::path windows = win32::DriveFolder('c') / "WINDOWS";
    const fs::path source = windows / "twain_32" / "StillSource";
    if (!PlaceBuiltFile(lib / "TWAIN_32.so", windows / "TWAIN_32.DLL", detail) ||
        !PlaceBuiltFile(lib / "libFlashCamLink.so", windows / "system32" / "FlashCamLink.dll", detail) ||
        !PlaceBuiltFile(lib / "StillSource.so", source / "StillSource.ds", detail))
        return false;

    struct Default {
        const char* key;
        const char* value;
    } const settings[] = {
        {"Device", "1"},
        {"Pending", "0"},
        {"CameraCashe", "C:\\WINDOWS\\twain_32\\StillSource\\camCashe"},
    };
    std::string error;
    const fs::path ini = source / "StillCam.ini";
    if (!win32::IniFile::Update(
            ini,
            [&](win32::IniFile& file) {
                for (const Default& d : settings)
                    if (!file.Get("StillCam", d.key)) file.Set("StillCam", d.key, d.value);
            },
            &error)) {
        detail = "cannot write " + ini.string() + ": " + error;
        return false;
    }

    const Default identity[] = {
        {"DrvName", "LumacordCap"},
        {"TwainStillCamDriverName", "Lumacord Still Camera"},
        {"TwainManufacturer", "Lumacord"},
        {"TwainProductFamily", "Digital Camera"},
    };
    const char* keyPath = "System\\CurrentControlSet\\Services\\Kaldora\\Twain\\StillSource";
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        detail = std::string("cannot create ") + keyPath + " (error " + std::to_string(rc) + ")";
        return false;
    }
    for (const Default& d : identity) {
        if (RegQueryValueExA(key, d.key, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) continue;
        rc = RegSetValueExA(key, d.key, 0, REG_SZ, reinterpret_cast<const BYTE*>(d.value),
                            static_cast<DWORD>(std::strlen(d.value) + 1));
        if (rc != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        detail = std::string("cannot write ") + keyPath + " (error " + std::to_string(rc) + ")";
        return false;
    }
    detail = source.string();
    return true;
}

// The database's tables. Rowid tables: a select without "Order By" returns
// the rows in the order they were inserted, which the programs rely on.
constexpr const char* kDatabaseSchema =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS Schedule (ScheduleNo INTEGER, DaysofWeek INTEGER, "
    "RecordDate TEXT, BeginTime TEXT, RecordTime TEXT, CprsSettings INTEGER, "
    "CameraNo INTEGER, HeadLabel TEXT, State INTEGER);"
    "CREATE TABLE IF NOT EXISTS RecordLog (FileName TEXT, Description TEXT, FilePath TEXT, "
    "FinishDateTime TEXT, BeginDateTime TEXT, State INTEGER, Type INTEGER, "
    "ResolutionIndex INTEGER);"
    // The recent-files list reads the newest rows first; descending, rows
    // finished in the same second keep their insertion order.
    "CREATE INDEX IF NOT EXISTS RecordLogFinishDateTime ON RecordLog (FinishDateTime DESC);";

bool CreateTables(const fs::path& file, std::string& error)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kDatabaseSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) error = file.string() + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

void RemoveDatabaseFiles(const fs::path& file)
{
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix, ec);
}

// Rows of one table copied for as long as they can be read; past a damaged
// page the scan jumps ahead by growing steps, so later rows are saved too.
int SalvageTable(sqlite3* from, sqlite3* to, const std::string& table)
{
    int saved = 0;
    sqlite3_int64 last = -1, skip = 1;
    for (int failures = 0; failures < 64; ++failures) {
        sqlite3_stmt* select = nullptr;
        const std::string sql = "SELECT rowid, * FROM " + table + " WHERE rowid > ? ORDER BY rowid";
        if (sqlite3_prepare_v2(from, sql.c_str(), -1, &select, nullptr) != SQLITE_OK) {
            sqlite3_finalize(select);
            break;  // the table itself cannot be found
        }
        sqlite3_bind_int64(select, 1, last);
        int rc;
        while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
            last = sqlite3_column_int64(select, 0);
            skip = 1;
            const int columns = sqlite3_column_count(select) - 1;
            std::string insert = "INSERT INTO " + table + " VALUES (?";
            for (int i = 1; i < columns; ++i) insert += ", ?";
            insert += ")";
            sqlite3_stmt* put = nullptr;
            if (sqlite3_prepare_v2(to, insert.c_str(), -1, &put, nullptr) == SQLITE_OK) {
                for (int i = 0; i < columns; ++i) sqlite3_bind_value(put, i + 1, sqlite3_column_value(select, i + 1));
                if (sqlite3_step(put) == SQLITE_DONE) ++saved;
            }
            sqlite3_finalize(put);
        }
        sqlite3_finalize(select);
        if (rc == SQLITE_DONE) break;
        if (last > std::numeric_limits<sqlite3_int64>::max() / 2 - skip) break;
        last += skip;
        skip *= 2;
    }
    return saved;
}

}  // namespace

bool DatabaseDamaged(const fs::path& file, std::string& why)
{
    std::error_code ec;
    if (fs::file_size(file, ec) == 0 && !ec) {
        why = file.string() + " is empty";
        return true;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string found;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* check = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
        while (rc == SQLITE_OK && sqlite3_step(check) == SQLITE_ROW) {
            const char* line = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            if (line != nullptr && std::string(line) != "ok") found = found.empty() ? line : found;
        }
        if (rc == SQLITE_OK) rc = sqlite3_finalize(check);
        else sqlite3_finalize(check);
        if (rc != SQLITE_OK && found.empty()) found = sqlite3_errmsg(db);
    } else {
        found = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    }
    const int code = rc & 0xFF;
    sqlite3_close(db);
    // Only damage counts: a file another program holds busy is not damaged.
    if (found.empty() || code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_CANTOPEN) return false;
    why = file.string() + " is damaged (" + found + ")";
    return true;
}

bool RepairDatabase(const fs::path& file, std::string& detail)
{
    const fs::path fresh = file.string() + ".new";
    RemoveDatabaseFiles(fresh);
    std::string error;
    if (!CreateTables(fresh, error)) {
        RemoveDatabaseFiles(fresh);
        detail = "cannot write a fresh database: " + error;
        return false;
    }
    int schedule = 0, log = 0;
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    if (sqlite3_open_v2(file.c_str(), &from, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_open_v2(fresh.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // Lets SQLite read a file that is shorter than its header says.
        sqlite3_exec(from, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
        sqlite3_exec(to, "BEGIN", nullptr, nullptr, nullptr);
        schedule = SalvageTable(from, to, "Schedule");
        log = SalvageTable(from, to, "RecordLog");
        sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(from);
    sqlite3_close(to);

    std::error_code ec;
    fs::path kept;
    for (int n = 1;; ++n) {
        kept = file.string() + ".damaged-" + std::to_string(n);
        if (!fs::exists(kept, ec)) break;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path from = file.string() + suffix;
        if (fs::exists(from, ec)) fs::rename(from, kept.string() + suffix, ec);
    }
    fs::rename(fresh, file, ec);
    if (ec) {
        detail = "cannot put the fresh database in place: " + ec.message();
        return false;
    }
    detail = "saved " + std::to_string(schedule) + " schedule rows and " + std::to_string(log) +
             " log rows; the damaged file is kept as " + kept.string();
    return true;
}

namespace {

// The database alias "Surveillance" with the Schedule and RecordLog tables
// (the programs create neither). Tables that exist keep their rows.
bool Database(const Context&, std::string& detail)
{
    const char* kPath = "C:\\Surveillance\\Surveillance.db";
    std::optional<fs::path> file = bde::AliasPath("Surveillance");
    if (!file) {
        if (!bde::DefineAlias("Surveillance", kPath, &detail)) return false;
        file = bde::AliasPath("Surveillance");
    }
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    std::string repaired;
    std::string damage;
    if (fs::exists(*file, ec) && DatabaseDamaged(*file, damage)) {
        if (!RepairDatabase(*file, repaired)) {
            detail = repaired;
            return false;
        }
        repaired = "repaired (" + damage + "; " + repaired + "); ";
    }
    std::string error;
    if (!CreateTables(*file, error)) {
        detail = error;
        return false;
    }
    detail = repaired + "Surveillance = " + file->string();
    return true;
}

}  // namespace

bool RepairRegistry(const Context&, std::string& detail)
{
    LONG rc = win32::RepairRegistryStore(&detail);
    if (rc != ERROR_SUCCESS) return false;
    return win32::CheckRegistryStore() == ERROR_SUCCESS;
}

// The Lumacord bridge's device keys, as its installer writes them: the
// Parameters the drivers read at start (values already there are kept) and
// the Settings key they write back to.
bool BridgeDriver(const Context&, std::string& detail)
{
    return lumacord::setup::InstallDevice(lumacord::setup::kVendorId, lumacord::setup::kProductId,
                                          lumacord::setup::DefaultParameters(), false, &detail);
}

// The wireless camera driver's tables under the first imaging device's
// driver key: the picture settings' defaults and each sensor's DefaultSet
// (values already there are kept).
bool WirelessDriver(const Context&, std::string& detail)
{
    return usbqn740::setup::InstallDriverTables(usbqn740::setup::DriverKeyPath(0), false, &detail);
}

// The drivers on their simulated USB devices, as a device's installer puts
// them: the driver files in C:\WINDOWS\system32\drivers (the simulated
// hardware's library beside them), each device registered with its
// driver and listed as a capture device under its own name. The driver
// tables and device keys the steps before wrote are what the drivers read.
// Asked for the DirectShow-level devices instead, it takes the drivers'
// devices out of a root that listed them (the "servers" step has listed
// the DirectShow-level ones again).
bool CaptureDevices(const Context& context, std::string& detail)
{
    if (context.build.empty()) {
        detail = "skipped (no build folder given)";
        return true;
    }
    const fs::path lib = context.build / "lib";
    const fs::path drivers = win32::DriveFolder('c') / "WINDOWS" / "system32" / "drivers";
    // LumacordAud's device: the bridge's audio function.
    static constexpr const char* kAudioInstance = "USB\\VID_1B4C&PID_2206&MI_01\\0000";
    struct Device {
        const char* instancePath;
        const char* service;
        const char* built;
        std::string driverKey;
        const char16_t* name;
        const char* model;
    } const devices[] = {
        {"USB\\VID_3274&PID_0740\\0000", "usbqn740_w", "libusbqn740_w.so",
         usbqn740::setup::DriverKeyPath(0).substr(std::strlen("SYSTEM\\CurrentControlSet\\Control\\Class\\")),
         u"usbqn740 Wireless Camera", dshow::ks::kWirelessCameraModel},
        {"USB\\VID_1B4C&PID_2206\\0000", "LumacordCap", "libLumacordCap.so", "", u"Lumacord Video Capture",
         dshow::ks::kLumacordBridgeModel},
    };
    if (!context.driverDevices) {
        detail = "the simulated DirectShow-level devices serve (--directshow-devices)";
        bool taken = false;
        // LumacordAud's device first: it is loaded beside LumacordCap's.
        const char* const listed[] = {kAudioInstance, devices[0].instancePath,
                                      devices[1].instancePath};
        for (const char* instance : listed) {
            const HRESULT hr = dshow::ks::UnregisterDevice(instance);
            if (hr < 0) {
                detail = std::string(instance) + ": cannot take the device's entries out";
                return false;
            }
            taken = taken || hr == S_OK;
        }
        if (taken) detail += "; the drivers' devices are no longer listed";
        return true;
    }
    if (!PlaceBuiltFile(lib / "ksproxy_simusb.so", drivers / "simusb.dll", detail)) return false;
    std::string done;
    for (const Device& d : devices) {
        const std::string file = std::string(d.service) + ".sys";
        if (!PlaceBuiltFile(lib / d.built, drivers / file, detail)) return false;
        dshow::ks::DeviceRegistration registration{d.instancePath,
                                                   d.service,
                                                   "C:\\WINDOWS\\system32\\drivers\\" + file,
                                                   d.driverKey,
                                                   d.name,
                                                   "C:\\WINDOWS\\system32\\drivers\\simusb.dll",
                                                   d.model};
        std::string said;
        if (dshow::ks::RegisterDevice(registration, &said) < 0) {
            detail = std::string(d.instancePath) + ": " + said;
            return false;
        }
        done += (done.empty() ? "" : ", ") + said;
    }
    // LumacordAud drives the bridge's audio function through LumacordCap's
    // chip: it is loaded with LumacordCap's device beside it.
    if (!PlaceBuiltFile(lib / "libLumacordAud.so", drivers / "LumacordAud.sys", detail)) return false;
    dshow::ks::DeviceRegistration audio{kAudioInstance, "LumacordAud",
                                        "C:\\WINDOWS\\system32\\drivers\\LumacordAud.sys", "", u"Lumacord Audio Capture",
                                        "C:\\WINDOWS\\system32\\drivers\\simusb.dll", dshow::ks::kLumacordAudioModel,
                                        "USB\\VID_1B4C&PID_2206\\0000"};
    std::string said;
    if (dshow::ks::RegisterDevice(audio, &said) < 0) {
        detail = audio.instancePath + ": " + said;
        return false;
    }
    done += ", " + said;
    // The DirectShow-level wireless camera gives way to its driver: one
    // device of that name is listed.
    if (dshow::UnregisterFilter(CLSID_VideoInputDeviceCategory, CLSID_SimVideoCapture) == S_OK)
        done += "; the simulated DirectShow-level video source is no longer listed";
    // So does the DirectShow-level flash device: LumacordCap's raw pin now
    // carries the flash camera, under the same name.
    if (dshow::UnregisterFilter(CLSID_VideoInputDeviceCategory, CLSID_SimBulkCapture) == S_OK)
        done += "; the simulated DirectShow-level flash device is no longer listed";
    detail = done;
    return true;
}

const std::vector<Step>& Steps()
{
    static const std::vector<Step> steps = {
        {"machine-root", "the machine root and drive C:", MachineRoot},
        {"registry", "the registry store and its standard keys", Registry},
        {"machine", "the machine's description: screen, Windows version, drive C:", MachineSettings},
        {"objects", "shared sections left by programs that were killed", NamedObjects},
        {"servers", "the in-process servers of the build", Servers},
        {"programs", "the programs of the build in C:\\Program Files", Programs},
        {"twain", "the TWAIN source manager and the still-picture source with its camera library", StillPictures},
        {"database", "the database alias \"Surveillance\" and its tables", Database},
        {"bridge-driver", "the Lumacord bridge's Parameters and Settings keys", BridgeDriver},
        {"wireless-driver", "the wireless camera driver's Settings and DefaultSet keys", WirelessDriver},
        {"capture-devices", "the drivers on their simulated USB devices, listed as capture devices", CaptureDevices},
    };
    return steps;
}

}  // namespace install
