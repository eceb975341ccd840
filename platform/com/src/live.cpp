/*
 * Keeps a process-wide tally of live objects by name, shared by all threads. Increment and
 * Decrement change the tally under one mutex; the readers take the same mutex and return copies,
 * so no caller keeps a reference into the map. Report formats a Snapshot, so it builds its text
 * without holding the lock.
 */
#include "com/live.h"

#include <mutex>
#include <sstream>

namespace com {

namespace {
struct Counters {
    std::mutex lock;
    std::map<std::string, LONG, std::less<>> counts;  // guarded by lock
};

Counters& State()
{
    // Never destroyed: objects may still go away during process exit.
    static Counters* counters = new Counters;
    return *counters;
}
}  // namespace

void LiveObjects::Increment(std::string_view name)
{
    Counters& c = State();
    std::lock_guard hold(c.lock);
    auto it = c.counts.find(name);
    // The map's transparent comparison lets find take the string_view, so a std::string is built
    // only for a new name.
    if (it == c.counts.end()) it = c.counts.emplace(std::string(name), 0).first;
    ++it->second;
}

void LiveObjects::Decrement(std::string_view name)
{
    Counters& c = State();
    std::lock_guard hold(c.lock);
    auto it = c.counts.find(name);
    if (it == c.counts.end()) return;
    // Dropping a name at zero keeps Snapshot and Report free of names with no live objects.
    if (--it->second == 0) c.counts.erase(it);
}

LONG LiveObjects::Count(std::string_view name)
{
    Counters& c = State();
    std::lock_guard hold(c.lock);
    auto it = c.counts.find(name);
    return it == c.counts.end() ? 0 : it->second;
}

LONG LiveObjects::Total()
{
    Counters& c = State();
    std::lock_guard hold(c.lock);
    LONG total = 0;
    for (const auto& [name, count] : c.counts) total += count;
    return total;
}

std::map<std::string, LONG> LiveObjects::Snapshot()
{
    Counters& c = State();
    std::lock_guard hold(c.lock);
    return {c.counts.begin(), c.counts.end()};
}

std::string LiveObjects::Report()
{
    std::ostringstream out;
    for (const auto& [name, count] : Snapshot()) out << name << ": " << count << '\n';
    return out.str();
}

}  // namespace com
