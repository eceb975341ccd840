/*
 * Runs shell commands through popen, draining the pipe into a string before collecting the exit
 * status.
 */
#include "camward/command.h"

#include <sys/wait.h>

#include <cstdio>
#include <utility>

namespace camward_testing {

int RunCommand(const std::string& command, std::string* output)
{
    FILE* pipe = popen(command.c_str(), "r");
    // Here *output keeps what the caller had in it.
    if (pipe == nullptr) return -1;
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // Comes after end of file: closing earlier could end a still-writing command with SIGPIPE.
    const int status = pclose(pipe);
    if (output != nullptr) *output = std::move(out);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string CommandOutput(const std::string& command)
{
    std::string out;
    RunCommand(command, &out);
    return out;
}

}  // namespace camward_testing
