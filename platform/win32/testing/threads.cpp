#include "camward/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace camward_testing {

namespace {

// The scheduler's state letter of a thread: 'S' blocked in a wait, 'R'
// running or runnable, 'D' in uninterruptible I/O, ...; '?' when it is gone.
char ThreadState(const std::filesystem::path& task)
{
    std::ifstream in(task / "stat");
    std::string line;
    if (!std::getline(in, line)) return '?';
    // The command name in parentheses may hold blanks and parentheses: the
    // state follows the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return '?';
    return line[close + 2];
}

}  // namespace

bool OtherThreadsBlocked()
{
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    std::error_code ec;
    for (const std::filesystem::directory_entry& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self) continue;
        const char state = ThreadState(task.path());
        // Gone, stopped or a zombie does no more work either.
        if (state == 'R' || state == 'D' || state == 'W') return false;
    }
    return !ec;
}

bool WaitForOtherThreadsBlocked(int limitMs)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!OtherThreadsBlocked()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace camward_testing
