// camward-install: sets up a machine root the way an installer sets up a
// PC, step by step (see steps.cpp).
//
//   camward-install [--root DIR] [--build DIR] [--list] [--driver-devices | --directshow-devices]
//                   [--repair-registry] [--repair-database]
//
// The drivers are listed as capture devices unless --directshow-devices
// asks for the simulated DirectShow-level devices instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bde/aliases.h"
#include "steps.h"
#include "win32/paths.h"

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: camward-install [--root DIR] [--build DIR] [--list] [--driver-devices | --directshow-devices]\n"
                 "                       [--repair-registry] [--repair-database]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    install::Context context;
    bool list = false;
    bool repairOnly = false;
    bool repairDatabase = false;
    bool devicesChosen = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--root" || arg == "--build") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--root")
                setenv("CAMWARD_ROOT", value.c_str(), 1);
            else
                context.build = std::filesystem::absolute(value);
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--driver-devices" || arg == "--directshow-devices") {
            const bool drivers = arg == "--driver-devices";
            if (devicesChosen && context.driverDevices != drivers) return Usage();
            context.driverDevices = drivers;
            devicesChosen = true;
        } else if (arg == "--repair-registry") {
            repairOnly = true;
        } else if (arg == "--repair-database") {
            repairDatabase = true;
        } else {
            return Usage();
        }
    }
    if (list) {
        for (const install::Step& step : install::Steps()) std::printf("%-14s %s\n", step.name, step.what);
        return 0;
    }
    context.root = win32::MachineRoot();

    if (repairOnly) {
        std::string detail;
        bool ok = install::RepairRegistry(context, detail);
        std::printf("camward-install: repair-registry: %s: %s\n", ok ? "ok" : "failed", detail.c_str());
        return ok ? 0 : 1;
    }

    if (repairDatabase) {
        std::string detail;
        const std::optional<std::filesystem::path> file = bde::AliasPath("Surveillance");
        const bool ok = file && install::RepairDatabase(*file, detail);
        if (!file) detail = "no database alias \"Surveillance\"";
        std::printf("camward-install: repair-database: %s: %s\n", ok ? "ok" : "failed", detail.c_str());
        return ok ? 0 : 1;
    }

    // Later steps build on earlier ones: the first failure ends the run.
    for (const install::Step& step : install::Steps()) {
        std::string detail;
        bool ok = step.run(context, detail);
        std::printf("camward-install: %s: %s%s%s\n", step.name, ok ? "ok" : "FAILED", detail.empty() ? "" : ": ",
                    detail.c_str());
        std::fflush(stdout);
        if (!ok) return 1;
    }
    return 0;
}
