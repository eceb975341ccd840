#include "clock_driver.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "devices/bulk_pipe.h"

namespace stillsource_test {

namespace {

struct ThreadState {
    char state = '?';
    long switches = -1;
    bool operator==(const ThreadState&) const = default;
};

// Every thread of the process but the caller: its state letter and its
// voluntary and involuntary context switches together.
std::map<long, ThreadState> Threads()
{
    const long self = static_cast<long>(syscall(SYS_gettid));
    std::map<long, ThreadState> threads;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const long tid = std::stol(entry.path().filename().string());
        if (tid == self) continue;
        std::ifstream status(entry.path() / "status");
        ThreadState t;
        long switches = 0;
        int counted = 0;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "State:") {
                fields >> t.state;
            } else if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                long n = 0;
                fields >> n;
                switches += n;
                ++counted;
            }
        }
        // A thread that ended between the listing and the reading.
        if (counted < 2) continue;
        t.switches = switches;
        threads[tid] = t;
    }
    return threads;
}

}  // namespace

ClockDriver::ClockDriver(win32::ManualClock& clock)
    : clock_(clock), application_(std::this_thread::get_id()), thread_([this] { Run(); })
{
}

ClockDriver::~ClockDriver()
{
    stop_ = true;
    thread_.join();
}

void ClockDriver::AtQuietMoment(std::function<bool()> when, std::function<void()> action)
{
    std::lock_guard hold(lock_);
    actions_.push_back({std::move(when), std::move(action)});
}

bool ClockDriver::ActionsDone()
{
    std::lock_guard hold(lock_);
    return actions_.empty();
}

bool ClockDriver::Quiet()
{
    if (!clock_.Waiting(application_)) return false;
    const auto before = Threads();
    for (const auto& [tid, t] : before)
        if (t.state != 'S') return false;
    // Asleep at both looks and not run in between: asleep all along.
    return Threads() == before && clock_.Waiting(application_);
}

bool ClockDriver::RunDueAction()
{
    std::function<void()> action;
    {
        std::lock_guard hold(lock_);
        for (auto it = actions_.begin(); it != actions_.end(); ++it) {
            if (!it->when()) continue;
            action = std::move(it->action);
            actions_.erase(it);
            break;
        }
    }
    if (!action) return false;
    action();
    return true;
}

void ClockDriver::Run()
{
    using std::chrono::steady_clock;
    auto lastMove = steady_clock::now();
    bool reported = false;
    while (!stop_) {
        if (!Quiet()) {
            // Waiting for the others in real time: a test that does nothing
            // on the clock for a minute is stuck, and says so once.
            if (!reported && steady_clock::now() - lastMove > std::chrono::seconds(60) && clock_.Waiting(application_)) {
                ADD_FAILURE() << "the threads did not settle at clock " << clock_.NowMs() << "; pipe "
                              << devices::SimBulkPipe().Describe();
                reported = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        // What the test wanted to happen at this point, then look again.
        if (RunDueAction()) continue;
        const std::int64_t next = clock_.NextDeadline();
        if (next == win32::kNever) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        clock_.AdvanceTo(std::max(next, clock_.NowMs()));
        lastMove = steady_clock::now();
        reported = false;
    }
}

}  // namespace stillsource_test
