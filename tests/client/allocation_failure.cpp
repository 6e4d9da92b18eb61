// Creating the dispatcher when memory runs short: each allocation of Create
// in turn is made to fail. Create must then give null and leave nothing behind:
// no block of the dispatcher's parts (the client above all) stays allocated.
#include "ClientFixture.h"
#include "TarvikMessageController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

// Allocations the test thread may still make before one fails (after it,
// all succeed again); -1 for no limit. Blocks allocated and not yet freed,
// by any thread.
thread_local long t_allocationsLeft = -1;
long g_liveBlocks = 0;

void* Allocate(std::size_t size) {
    if (t_allocationsLeft == 0) {
        t_allocationsLeft = -1;
        throw std::bad_alloc();
    }
    if (t_allocationsLeft > 0) --t_allocationsLeft;
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    __atomic_add_fetch(&g_liveBlocks, 1, __ATOMIC_RELAXED);
    return p;
}

void Release(void* p) noexcept {
    if (p == nullptr) return;
    __atomic_sub_fetch(&g_liveBlocks, 1, __ATOMIC_RELAXED);
    std::free(p);
}

}  // namespace

// Replaces the global allocation functions of the whole test binary, the
// library and the fake launcher included.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace {

using brenlo::tarvik::api::ITarvikMessageDispatcher;
using brenlo::tarvik::api::ITarvikMessageListener;
using brenlo::tarvik::impl::TarvikMessageDispatcher;
using namespace tarvik_client_test;

long LiveBlocks() { return __atomic_load_n(&g_liveBlocks, __ATOMIC_RELAXED); }

using DispatcherAllocation = FakeLauncherTest;

TEST_F(DispatcherAllocation, FailedCreateLeavesNothingAllocated) {
    RecordingListener listener;
    for (ITarvikMessageListener* given : {static_cast<ITarvikMessageListener*>(nullptr),
                                          static_cast<ITarvikMessageListener*>(&listener)}) {
        SCOPED_TRACE(given ? "with a listener" : "without listeners");
        // Once through in full, so that the fake's records have their room.
        delete ITarvikMessageDispatcher::Create("APP", given, nullptr);
        zolt::servicemgr::api4::ServiceManager::Unload();
        fake::Reset();

        for (long allowed = 0;; ++allowed) {
            SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
            const long before = LiveBlocks();
            t_allocationsLeft = allowed;
            ITarvikMessageDispatcher* dispatcher = ITarvikMessageDispatcher::Create("APP", given, nullptr);
            t_allocationsLeft = -1;
            const bool created = dispatcher != nullptr;
            delete dispatcher;
            zolt::servicemgr::api4::ServiceManager::Unload();
            fake::Reset();
            EXPECT_EQ(TarvikMessageDispatcher::Instance(), nullptr);
            ASSERT_EQ(LiveBlocks(), before) << (created ? "after deleting it" : "after a failed Create");
            if (created) {
                EXPECT_GE(allowed, 5) << "the sweep should fail a few allocations first";
                break;
            }
        }
    }
}

}  // namespace
