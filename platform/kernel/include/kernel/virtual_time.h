// Virtual time for tests. Under a ManualClock nothing in the kernel waits
// in real time: time moves only when the test moves it, and these calls move
// it so that every kernel thread (the DPC thread, the workers, system
// threads, callers) has done all it can at each instant before the next one.
//
// Move time with kernel::Advance, not ManualClock::Advance: Advance stops at
// every deadline on its way (a timer's due time, a timed wait's end), wakes
// what is due, and waits until the kernel's threads have settled again
// before going on. Under the real clock (the programs) these calls need not
// be used: kernel threads run in real time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kernel {

// How long RunUntil and Call let virtual time run before giving up.
inline constexpr std::int64_t kDefaultRunLimitMs = 10 * 60 * 1000;

// Waits (in real time) until every kernel thread is blocked in a wait that
// nothing but time can end, or in one without end: the DPC queue is empty,
// no work item is waiting for a worker, no timer is due. Gives up with a
// fault after a minute of real time, naming the threads still running.
void Settle();

// Moves the current ManualClock forward by `ms` (to `nowMs`), deadline by
// deadline, settling at each. A fault when the current clock is not a
// ManualClock.
void Advance(std::int64_t ms);
void AdvanceTo(std::int64_t nowMs);

// Settles, then moves time deadline by deadline until `done()` holds
// (checked after every settle). False when `limitMs` of virtual time passed
// first, or when nothing is left that time could bring (no deadline ahead).
// Under the real clock it waits for `done()` in real time, up to `limitMs`.
bool RunUntil(const std::function<bool()>& done, std::int64_t limitMs = kDefaultRunLimitMs);

// Runs `work` at PASSIVE_LEVEL on a kernel thread (so its waits count as a
// kernel thread's) and returns once it has returned; under a ManualClock
// time moves as the work needs it (RunUntil). Called from a kernel thread,
// or under the real clock, it runs `work` directly. Work that never returns
// within kDefaultRunLimitMs of virtual time is a fault that ends the process
// (nothing it still uses can be released safely).
void Call(const std::function<void()>& work);

// Lines naming each kernel thread and what it is doing, for messages.
std::string DescribeThreads();

}  // namespace kernel
