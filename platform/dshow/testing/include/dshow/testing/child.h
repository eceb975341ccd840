// A child process killed the moment it says it is ready: for recordings
// that must survive their process dying half way.
#pragma once

#include <string>
#include <vector>

namespace dshow::testing {

struct KilledChild {
    std::string error;  // empty: it started and was killed
    std::string said;   // its first line on standard output, without the newline
    int status = 0;     // its wait status
};

// Starts `program` (argv[0] is the program itself) with `args` and the
// environment of this process, reads the first line it writes to its
// standard output, then kills it with SIGKILL and reaps it.
KilledChild KillAfterFirstLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace dshow::testing
