// Running an outside program from a test (ffprobe, sqlite3, ImageMagick,
// the suite's own tools) through the shell.
#pragma once

#include <string>

namespace camward_testing {

// Runs `command` with /bin/sh and collects what it prints on stdout (append
// "2>&1" to the command for its errors too). The exit status, or -1 when the
// command could not be started or did not exit normally.
int RunCommand(const std::string& command, std::string* output = nullptr);

// What `command` prints on stdout, whatever its status.
std::string CommandOutput(const std::string& command);

}  // namespace camward_testing
