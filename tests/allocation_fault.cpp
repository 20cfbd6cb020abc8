// The replaceable global allocation functions, every form, so that all of
// the test binary's heap goes through one place and each free matches its
// allocation, as the sanitizers check.
#include "allocation_fault.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

int count = 0;
int fail_at = 0;  // 0: unarmed, no allocation fails or is tracked
bool failed = false;
using Slots = std::array<void*, 16>;
Slots made{};  // storage allocated while armed, not yet freed

void* Allocate(std::size_t size) noexcept {
    if (fail_at != 0 && ++count == fail_at) {
        failed = true;
        return nullptr;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr && fail_at != 0) {
        const Slots::iterator slot = std::find(made.begin(), made.end(), nullptr);
        if (slot != made.end()) {
            *slot = p;
        }
    }
    return p;
}

void Free(void* p) noexcept {
    if (p != nullptr && fail_at != 0) {
        std::replace(made.begin(), made.end(), p, static_cast<void*>(nullptr));
    }
    std::free(p);
}

}  // namespace

namespace AllocationFault {

void Arm(int n) {
    count = 0;
    fail_at = n;
    failed = false;
}

void Disarm() {
    fail_at = 0;
    for (void*& p : made) {
        std::free(p);
        p = nullptr;
    }
}

bool Failed() {
    return failed;
}

}  // namespace AllocationFault

void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    Free(p);
}
void operator delete[](void* p) noexcept {
    Free(p);
}
void operator delete(void* p, std::size_t /*unused*/) noexcept {
    Free(p);
}
void operator delete[](void* p, std::size_t /*unused*/) noexcept {
    Free(p);
}
void operator delete(void* p, const std::nothrow_t& /*unused*/) noexcept {
    Free(p);
}
void operator delete[](void* p, const std::nothrow_t& /*unused*/) noexcept {
    Free(p);
}
