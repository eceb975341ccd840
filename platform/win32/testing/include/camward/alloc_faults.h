// Allocation failures on demand, for tests that check what a library does
// when memory runs out inside it (an exported entry point answers failure
// instead of letting std::bad_alloc into its host). Only a test program
// that links the object library camward_alloc_faults has them: it replaces
// the program's operator new and delete, which every library the program
// loads then uses.
#pragma once

namespace camward_testing {

// The n-th allocation by operator new on this thread from now (1 = the
// next) fails once: std::bad_alloc, or null from a nothrow new. 0 disarms.
void FailNthAllocation(int n);
// Whether the armed failure happened (and is spent).
bool AllocationFailed();

}  // namespace camward_testing
