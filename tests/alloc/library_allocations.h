// Failing the library's own allocations on purpose. The test program that links this replaces
// the global operator new and delete; an allocation counts as the library's when the code that
// asks for it lies in the library's shared object (the model, the test support and the tests
// allocate as usual, so that only the library meets the failure).
#pragma once

namespace ostrel_alloc {

// From now on, counts the library's allocations; the n-th (1-based) throws std::bad_alloc.
// n = 0 counts without failing.
void FailNthLibraryAllocation(long n);
// Stops counting and failing; returns the number of the library's allocations since the arming.
long Disarm();
// Whether the armed allocation has thrown since the arming; and whether it did so on the calling
// thread (rather than on one of the library's own, which may allocate meanwhile).
bool Fired();
bool FiredOnThisThread();
// How many of the library's allocations made while armed, since the last arming, are not yet
// freed (freeing them counts also after the disarming).
long LiveBlocks();

}  // namespace ostrel_alloc
