/*
 * Formats each diagnostic into a fixed buffer and passes it to the installed sink or, without one,
 * to standard error if the environment asks.
 */
#include "DebugPrint.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_sinkLock;
std::function<void(const std::string&)> g_sink;  // guarded by g_sinkLock

}  // namespace

void DebugPrint(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Held while the sink runs, so a sink must not call DebugPrint itself.
    std::lock_guard hold(g_sinkLock);
    if (g_sink) {
        g_sink(text);
    } else if (std::getenv("CAMWARD_DEBUG_OUTPUT") != nullptr) {
        std::fprintf(stderr, "FlashCamLink: %s\n", text);
    }
}

namespace flashcamlink {

void SetDebugSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard hold(g_sinkLock);
    g_sink = std::move(sink);
}

}  // namespace flashcamlink
