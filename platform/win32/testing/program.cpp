#include "camward/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

extern char** environ;

namespace camward_testing {

namespace fs = std::filesystem;

ProgramProcess::ProgramProcess(const fs::path& program) { Start(program, nullptr, Output::kTruncate); }

ProgramProcess::ProgramProcess(const fs::path& program, const fs::path& outputFile, Output mode)
{
    Start(program, &outputFile, mode);
}

ProgramProcess::~ProgramProcess()
{
    if (reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

void ProgramProcess::Start(const fs::path& program, const fs::path* outputFile, Output mode)
{
    // Everything the child needs is made before the fork: the test may run
    // other threads, and between fork and exec only async-signal-safe calls
    // are sure to work.
    const std::string path = program.string();
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) variables.emplace_back(*e);
    variables.push_back("LSAN_OPTIONS=" + LeakOptions());
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // Close-on-exec, so that no other child started meanwhile inherits them.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = outputFile == nullptr ? -1
                                          : open(outputFile->c_str(),
                                                 O_WRONLY | O_CREAT | O_CLOEXEC |
                                                     (mode == Output::kAppend ? O_APPEND : O_TRUNC),
                                                 0644);
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 onto itself would keep close-on-exec.
        auto onto = [](int fd, int target) {
            if (fd == target) fcntl(fd, F_SETFD, 0);
            else if (fd >= 0) dup2(fd, target);
        };
        onto(in, 0);
        onto(out, 1);
        onto(out, 2);
        execve(path.c_str(), argv, envp.data());
        _exit(127);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid_ < 0) {
        reaped_ = true;
        status_ = 127;
    }
}

int ProgramProcess::Ended()
{
    if (reaped_) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

std::string ProgramProcess::LeakOptions()
{
    // The test main gives every test process its machine root in CAMWARD_ROOT.
    const char* root = std::getenv("CAMWARD_ROOT");
    const fs::path suppressions = (root != nullptr ? fs::path(root) : fs::temp_directory_path()) / "lsan.supp";
    // Written whole and renamed into place: a program that is ending may be
    // reading the file right now.
    const fs::path draft = suppressions.string() + ".new";
    std::ofstream(draft) << "leak:libfontconfig.so\n";
    std::error_code ec;
    fs::rename(draft, suppressions, ec);
    return "suppressions=" + suppressions.string();
}

}  // namespace camward_testing
