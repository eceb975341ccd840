// Whether the other threads of this test process have done what they can:
// each is blocked in the kernel (waiting on the injectable clock, a lock, a
// queue or a read), none running or ready to run. A test that moves a
// ManualClock for streaming threads advances only then, so it never runs
// past a frame that a thread slowed by a busy machine still carries.
#pragma once

namespace camward_testing {

// True when every thread of this process but the calling one is blocked.
bool OtherThreadsBlocked();

// Waits (in real time) until OtherThreadsBlocked(); false when that did not
// happen within `limitMs` (a thread that never blocks).
bool WaitForOtherThreadsBlocked(int limitMs = 20000);

}  // namespace camward_testing
