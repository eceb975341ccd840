// Moves a manual clock for a test whose own thread is the application's:
// the camera dialog runs there and blocks in the camera's waits while the
// camera's reader thread and the simulated device's streaming thread work.
// A thread of the driver moves the clock to its next deadline whenever the
// test's thread waits on the clock and every other thread of the process
// is asleep and stays so (the kernel's view of each thread: its state and
// its count of context switches, read twice). Nothing can then happen
// until the clock moves, so every time limit falls where the clock puts
// it, whatever the host's speed.
//
// Actions (a Cancel, a cable pulled) run on the driver's thread at the
// first such quiet moment at which their condition holds.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/clock.h"

namespace stillsource_test {

class ClockDriver {
public:
    // Drives `clock` while the calling thread waits on it.
    explicit ClockDriver(win32::ManualClock& clock);
    ~ClockDriver();
    ClockDriver(const ClockDriver&) = delete;
    ClockDriver& operator=(const ClockDriver&) = delete;

    void AtQuietMoment(std::function<bool()> when, std::function<void()> action);
    // Whether every action has run.
    bool ActionsDone();

private:
    struct Action {
        std::function<bool()> when;
        std::function<void()> action;
    };

    void Run();
    bool Quiet();
    bool RunDueAction();

    win32::ManualClock& clock_;
    const std::thread::id application_;
    std::mutex lock_;
    std::vector<Action> actions_;  // guarded by lock_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace stillsource_test
