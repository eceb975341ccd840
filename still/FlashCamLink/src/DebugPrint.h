// FlashCamLink's diagnostics: a printf-style line of at most 511
// characters for the debugger's output. Here that output is standard error
// when CAMWARD_DEBUG_OUTPUT is set in the environment, and whatever sink a
// test installs.
#pragma once

#include <functional>
#include <string>

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace flashcamlink {

// Replaces the output (null: back to the default); for tests.
void SetDebugSink(std::function<void(const std::string&)> sink);

}  // namespace flashcamlink
