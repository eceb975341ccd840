/*
 * Runs the build folder's regsvr tool in one child process per server and waits for it, so one
 * registration has ended before the next starts.
 */
#include "dshow/testing/servers.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace dshow::testing {

std::filesystem::path BuildDir()
{
    const char* dir = std::getenv("CAMWARD_BUILD_DIR");
    // With the variable unset the path is empty, and the paths built on it become relative ones
    // such as lib/name.so.
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

std::filesystem::path ServerPath(const std::string& name) { return BuildDir() / "lib" / (name + ".so"); }

int RunRegsvr(const std::filesystem::path& server, bool unregister)
{
    std::string tool = (BuildDir() / "bin" / "regsvr").string();
    std::vector<std::string> args = {tool, "-s"};
    if (unregister) args.push_back("-u");
    args.push_back(server.string());
    // argv points into the strings of args, so args must not change after this.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A tool ended by a signal has no exit code and counts as not run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RegisterServers(std::initializer_list<const char*> names)
{
    if (RunRegsvr(ServerPath("dshow_system")) != 0) return false;
    for (const char* name : names)
        if (RunRegsvr(ServerPath(name)) != 0) return false;
    return true;
}

}  // namespace dshow::testing
