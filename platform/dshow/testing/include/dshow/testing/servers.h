// Registering the built servers into the test's own machine root, the way
// the installer does: by running the regsvr tool on them.
#pragma once

#include <filesystem>
#include <string>

namespace dshow::testing {

// The build folder ($CAMWARD_BUILD_DIR, set by the test main).
std::filesystem::path BuildDir();
// <build>/lib/<name>.so
std::filesystem::path ServerPath(const std::string& name);

// Runs "regsvr -s [-u] <server>" in a child process (it inherits the
// machine root); gives its exit code (0: done), -1 when it did not run.
int RunRegsvr(const std::filesystem::path& server, bool unregister = false);

// Registers the system's objects (the filter graph manager) and then each
// named server of <build>/lib; false as soon as one fails.
bool RegisterServers(std::initializer_list<const char*> names = {});

}  // namespace dshow::testing
