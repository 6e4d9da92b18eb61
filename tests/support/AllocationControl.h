// SPDX-License-Identifier: MIT
// Replaces the global allocation functions of the test program that
// includes this header (from exactly one of its files), the library under
// test included: an allocation can be made to fail, and the blocks still
// allocated are counted. Each program of its own, so that the others keep
// the sanitizers' checks of matching new and delete. The array forms are
// replaced too: a sanitizer runtime supplies its own, which would not come
// here.
#ifndef TARVIK_TESTS_SUPPORT_ALLOCATION_CONTROL_H
#define TARVIK_TESTS_SUPPORT_ALLOCATION_CONTROL_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarvik_test {
namespace allocation {

// Allocations this thread may still make before one fails; -1 for no limit.
inline thread_local long left = -1;
// Whether every allocation after a failed one fails too (memory gone), or
// the next ones succeed again (a passing shortage).
inline thread_local bool failuresLast = true;
// Blocks this thread allocated and has not freed.
inline thread_local long liveBlocks = 0;

// Lets count allocations succeed, then makes them fail as failuresLast says.
inline void FailAfter(long count, bool lasting) {
    failuresLast = lasting;
    left = count;
}
inline void Unlimited() { left = -1; }

inline void* Allocate(std::size_t size) {
    if (left == 0) {
        if (!failuresLast) left = -1;
        throw std::bad_alloc();
    }
    if (left > 0) --left;
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    ++liveBlocks;
    return p;
}

inline void Release(void* p) noexcept {
    if (p == nullptr) return;
    --liveBlocks;
    std::free(p);
}

}  // namespace allocation
}  // namespace tarvik_test

void* operator new(std::size_t size) { return tarvik_test::allocation::Allocate(size); }
void* operator new[](std::size_t size) { return tarvik_test::allocation::Allocate(size); }
void operator delete(void* p) noexcept { tarvik_test::allocation::Release(p); }
void operator delete(void* p, std::size_t) noexcept { tarvik_test::allocation::Release(p); }
void operator delete[](void* p) noexcept { tarvik_test::allocation::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { tarvik_test::allocation::Release(p); }

#endif  // TARVIK_TESTS_SUPPORT_ALLOCATION_CONTROL_H
