// Live-object counters per class name, so a test can prove that a teardown
// released everything it made. Objects opt in: a CUnknown constructed with a
// name counts under it; any other object can hold a LiveObject member.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace com {

class LiveObjects {
public:
    static void Increment(std::string_view name);
    static void Decrement(std::string_view name);
    static LONG Count(std::string_view name);
    static LONG Total();
    // Every name with live objects and its count.
    static std::map<std::string, LONG> Snapshot();
    // "name: n" lines for failure messages.
    static std::string Report();
};

// Counts its owner under `name` from construction to destruction.
class LiveObject {
public:
    explicit LiveObject(const char* name) : name_(name) { LiveObjects::Increment(name_); }
    LiveObject(const LiveObject& other) : name_(other.name_) { LiveObjects::Increment(name_); }
    LiveObject& operator=(const LiveObject&) = delete;
    ~LiveObject() { LiveObjects::Decrement(name_); }

private:
    const char* name_;
};

}  // namespace com
