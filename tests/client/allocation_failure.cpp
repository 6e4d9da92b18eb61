// SPDX-License-Identifier: MIT
// Creating the dispatcher when memory runs short: each allocation of Create
// in turn is made to fail. Create must then give null and leave nothing behind:
// no block of the dispatcher's parts (the client above all) stays allocated.
#include "AllocationControl.h"
#include "ClientFixture.h"
#include "TarvikMessageController.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using brenlo::tarvik::api::ITarvikMessageDispatcher;
using brenlo::tarvik::api::ITarvikMessageListener;
using brenlo::tarvik::impl::TarvikMessageDispatcher;
using namespace tarvik_client_test;

namespace allocation = tarvik_test::allocation;

using DispatcherAllocation = FakeLauncherTest;

TEST_F(DispatcherAllocation, FailedCreateLeavesNothingAllocated) {
    MessageCollector listener;
    for (ITarvikMessageListener* given : {static_cast<ITarvikMessageListener*>(nullptr),
                                          static_cast<ITarvikMessageListener*>(&listener)}) {
        SCOPED_TRACE(given ? "with a listener" : "without listeners");
        // Once through in full, so that the fake's records have their room.
        delete ITarvikMessageDispatcher::Create("APP", given, nullptr);
        zolt::servicemgr::api4::ServiceManager::Unload();
        fake::Reset();

        for (long allowed = 0;; ++allowed) {
            SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
            const long before = allocation::liveBlocks;
            // One failure only: tearing down what was built allocates too (the
            // client looks up the launcher's Terminate2).
            allocation::FailAfter(allowed, false);
            ITarvikMessageDispatcher* dispatcher = ITarvikMessageDispatcher::Create("APP", given, nullptr);
            allocation::Unlimited();
            const bool created = dispatcher != nullptr;
            delete dispatcher;
            zolt::servicemgr::api4::ServiceManager::Unload();
            fake::Reset();
            EXPECT_EQ(TarvikMessageDispatcher::Instance(), nullptr);
            ASSERT_EQ(allocation::liveBlocks, before) << (created ? "after deleting it" : "after a failed Create");
            if (created) {
                EXPECT_GE(allowed, 5) << "the sweep should fail a few allocations first";
                break;
            }
        }
    }
}

}  // namespace
