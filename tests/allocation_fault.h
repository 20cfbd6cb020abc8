// Makes one chosen heap allocation fail, for tests of what a run does when
// the heap cannot supply an object. The test binary that links
// allocation_fault.cpp has all of its global allocation functions replaced
// by ones that consult this; unarmed, they are plain malloc and free.
#pragma once

namespace AllocationFault {

// The `n`th allocation from now on fails: the throwing forms of new throw
// std::bad_alloc and the nothrow forms return null. Until Disarm, the
// storage of every allocation is tracked.
void Arm(int n);

// Stops failing and frees the storage allocated since Arm and not freed
// since. Only storage is returned: no destructor runs.
void Disarm();

// Whether the armed allocation was reached and failed.
bool Failed();

}  // namespace AllocationFault
