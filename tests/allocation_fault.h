// Watches the test binary's heap, for tests of what a run allocates and
// releases, and makes one chosen allocation fail, for tests of what a run
// does when the heap cannot supply an object. The test binary that links
// allocation_fault.cpp has all of its global allocation functions replaced
// by ones that consult this; unwatched, they are plain malloc and free.
#pragma once

namespace AllocationFault {

// From now on, until Disarm, the storage of every allocation is tracked.
void Track();

// As Track, and the `n`th allocation from now on fails: the throwing forms
// of new throw std::bad_alloc and the nothrow forms return null.
void Arm(int n);

// How many allocations tracked since Track or Arm have not been freed.
int Outstanding();

// Stops tracking and failing, and frees the storage allocated since Track
// or Arm and not freed since. Only storage is returned: no destructor runs.
void Disarm();

// Whether the armed allocation was reached and failed.
bool Failed();

}  // namespace AllocationFault
