// The record of driver faults.
#include <cstdio>
#include <mutex>
#include <utility>

#include "kernel/faults.h"

namespace kernel {

namespace {

// Keeps driver faults in one process-wide list that callers copy or drain, and passes each new
// fault to an optional hook; one mutex guards both the list and the hook.
struct FaultLog {
    std::mutex lock;
    std::vector<std::string> faults;
    std::function<void(const std::string&)> hook;
};

FaultLog& Log()
{
    static FaultLog* log = new FaultLog;
    return *log;
}

}  // namespace

void ReportFault(const std::string& message)
{
    std::function<void(const std::string&)> hook;
    {
        FaultLog& log = Log();
        std::lock_guard guard(log.lock);
        log.faults.push_back(message);
        // Copied under the lock but called after its release, so a hook that calls Faults or
        // SetFaultHook does not deadlock on the mutex.
        hook = log.hook;
    }
    std::fprintf(stderr, "kernel fault: %s\n", message.c_str());
    if (hook) hook(message);
}

std::vector<std::string> Faults()
{
    FaultLog& log = Log();
    std::lock_guard guard(log.lock);
    return log.faults;
}

std::vector<std::string> TakeFaults()
{
    FaultLog& log = Log();
    std::lock_guard guard(log.lock);
    return std::exchange(log.faults, {});
}

void SetFaultHook(std::function<void(const std::string&)> hook)
{
    FaultLog& log = Log();
    std::lock_guard guard(log.lock);
    log.hook = std::move(hook);
}

}  // namespace kernel
