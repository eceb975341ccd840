// One of the suite's programs started by a test as a process of its own,
// the way a user or the shell would start it: nothing on its stdin, its
// output in a file of the test's or in the test's own, and LeakSanitizer
// told what is no leak of the program's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace camward_testing {

class ProgramProcess {
public:
    // What happens to an output file that is already there.
    enum class Output { kTruncate, kAppend };

    // Starts `program` with no arguments; its stdout and stderr are this
    // process's.
    explicit ProgramProcess(const std::filesystem::path& program);
    // The same with stdout and stderr into `outputFile`.
    ProgramProcess(const std::filesystem::path& program, const std::filesystem::path& outputFile, Output mode);
    // Kills the program if it still runs, and reaps it.
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Its exit status once it has ended (128 + the signal when one ended
    // it, 127 when it could not be started), -1 while it runs. Never waits.
    int Ended();

    // The LSAN_OPTIONS every started program gets: fontconfig's cache, kept
    // for the process's life by Qt, is no leak of the program's. A test
    // whose programs start programs of their own sets it in its own
    // environment too.
    static std::string LeakOptions();

private:
    void Start(const std::filesystem::path& program, const std::filesystem::path* outputFile, Output mode);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace camward_testing
