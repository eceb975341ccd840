// A transport helper process (transport_helper_main.cpp) for the
// two-process tests: commands go to its stdin, its lines come back with a
// time limit, so a lost message fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/types.h"

namespace transport_test {

inline std::string HelperPath()
{
    const char* build = std::getenv("CAMWARD_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/bin/win32_transport_helper";
}

class Helper {
public:
    Helper()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        std::string path = HelperPath();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            char* argv[] = {path.data(), nullptr};
            execv(path.c_str(), argv);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        std::istringstream ready(Line());
        std::string word;
        ready >> word >> window_ >> slot_;
        ok_ = word == "ready";
    }
    ~Helper()
    {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool Ready() const { return ok_; }
    // The helper's window, as a handle of this process means it.
    HWND Window() const { return HandleFromId<HWND>(window_); }
    std::uint32_t WindowId() const { return window_; }
    unsigned Slot() const { return slot_; }
    pid_t Pid() const { return pid_; }

    void Send(const std::string& line)
    {
        std::string text = line + "\n";
        ASSERT_EQ(write(toChild_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line, or "timeout" after `ms` of real time with nothing.
    std::string Line(int ms = 20000)
    {
        std::string line;
        for (;;) {
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return "timeout";
            char c;
            if (read(fromChild_, &c, 1) != 1) return line.empty() ? "eof" : line;
            if (c == '\n') return line;
            line += c;
        }
    }

    // A command and its one-line answer.
    std::string Ask(const std::string& line)
    {
        Send(line);
        return Line();
    }

    void Signal(int signal) { kill(pid_, signal); }
    void Kill()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool reaped_ = false;
    bool ok_ = false;
    std::uint32_t window_ = 0;
    unsigned slot_ = 0;
};

}  // namespace transport_test
