// Driver faults. Where the real system would stop with a bug check (a wait
// at dispatch level, a request completed twice, a spin lock released by a
// thread that does not hold it, a block freed with a timer in it armed) the
// stand-in records a fault, prints it on stderr and goes on as safely as it
// can, so a test sees the fault as a failing check instead of a crash or a
// hang. The test support (kernel/testing.h) fails every test that leaves a
// fault behind; a test that provokes one on purpose takes it with
// TakeFaults().
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kernel {

// Records a fault: "<what>: <details>".
void ReportFault(const std::string& message);

// The faults recorded so far, oldest first.
std::vector<std::string> Faults();
// The faults recorded so far; the record is emptied.
std::vector<std::string> TakeFaults();

// Called with every fault as it is recorded (after recording); an empty
// function removes the hook.
void SetFaultHook(std::function<void(const std::string&)> hook);

}  // namespace kernel
