// The set-up steps of camward-install, in the order they run. Each step is
// idempotent: running the installer again repairs and completes, never
// duplicates. Later parts of the suite add their steps to the table
// (registering servers, the database alias, driver settings, default ini
// files).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace install {

struct Context {
    std::filesystem::path root;   // the machine root being set up
    std::filesystem::path build;  // where the built programs and libraries are (may be empty)
    // The drivers are registered on their simulated USB devices and listed
    // as capture devices, as a device's installer does, and the simulated
    // DirectShow-level devices they serve leave the list; false: those
    // DirectShow-level devices serve instead (tests of whole programs that
    // need them set their roots up so).
    bool driverDevices = true;
};

struct Step {
    const char* name;
    const char* what;
    // Returns false on failure; `detail` says what was done or what failed.
    bool (*run)(const Context& context, std::string& detail);
};

const std::vector<Step>& Steps();

// Moves a damaged registry store aside and saves what it can; `detail`
// says what happened.
bool RepairRegistry(const Context& context, std::string& detail);

// A database file that is empty or that SQLite finds damaged; `why` names
// the file and the damage.
bool DatabaseDamaged(const std::filesystem::path& file, std::string& why);
// Moves a damaged database file aside as "<file>.damaged-N" and puts a
// fresh one with the Schedule and RecordLog rows that could be read in its
// place; `detail` says what happened.
bool RepairDatabase(const std::filesystem::path& file, std::string& detail);

}  // namespace install
