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

bool tracking = false;
int count = 0;
int fail_at = 0;  // 0: no allocation fails
bool failed = false;
using Slots = std::array<void*, 16>;
Slots made{};  // storage allocated while tracking, not yet freed

void* Allocate(std::size_t size) noexcept {
    if (tracking && ++count == fail_at) {
        failed = true;
        return nullptr;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr && tracking) {
        const Slots::iterator slot = std::find(made.begin(), made.end(), nullptr);
        if (slot != made.end()) {
            *slot = p;
        }
    }
    return p;
}

void Free(void* p) noexcept {
    if (p != nullptr && tracking) {
        std::replace(made.begin(), made.end(), p, static_cast<void*>(nullptr));
    }
    std::free(p);
}

}  // namespace

namespace AllocationFault {

void Track() {
    tracking = true;
    count = 0;
    fail_at = 0;
    failed = false;
}

void Arm(int n) {
    Track();
    fail_at = n;
}

int Outstanding() {
    return static_cast<int>(
        std::count_if(made.begin(), made.end(), [](const void* p) { return p != nullptr; }));
}

void Disarm() {
    tracking = false;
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
