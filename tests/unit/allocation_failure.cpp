// SPDX-License-Identifier: MIT
// The readers are all or nothing also when memory runs out: each allocation
// of a SetData in turn is made to fail, and the message must then be exactly
// as before, with the failure passed on to the caller.
#include "AllocationControl.h"
#include "GetEndPointsMessage.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::GetEndPointsMessage;
using tarvik_test::Data;
using tarvik_test::EndPointXml;
using tarvik_test::MakeEndPoint;
namespace allocation = tarvik_test::allocation;

// Runs SetData(xml) on copies of before, letting the first 0, 1, 2, ...
// allocations succeed, until one run gets through; every run that failed
// must leave the copy's data as it was. At least minAllocations runs must
// fail, so that the sweep reaches the last allocation of the reader.
template <typename M>
void ExpectAllOrNothing(const M& before, const std::string& xml, long minAllocations = 4) {
    const std::string old = Data(before);
    M expected(before);
    expected.SetData(xml.c_str());
    const std::string full = Data(expected);
    ASSERT_NE(full, old) << "the text must change the message";

    for (long allowed = 0;; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        M message(before);
        bool failed = false;
        allocation::FailAfter(allowed, true);
        try {
            message.SetData(xml.c_str());
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        allocation::Unlimited();
        if (!failed) {
            EXPECT_EQ(Data(message), full);
            EXPECT_GE(allowed, minAllocations) << "the sweep should fail a few allocations first";
            return;
        }
        ASSERT_EQ(Data(message), old);
    }
}

TEST(AllocationFailure, SuiteSetDataChangesAllOrNothing) {
    SuiteMessage before("tarvik.SuiteMessage.chat");
    before.SetPayload("old payload");
    before.SetSource(MakeEndPoint("old-source", "VRQA"));
    const EndPoint two[] = {MakeEndPoint("d1", "KWBX"), MakeEndPoint("d2", "TLMN")};
    before.SetDestinations(two, 2);

    const std::string xml = "<data><payload>bmV3</payload><payloadEncoding>BINX_BASE64</payloadEncoding>"
                            "<source>" + EndPointXml("new-source", "GRSP") + "</source><destinations>" +
                            EndPointXml("n1", "A") + "<endPoint><appId>B</appId></endPoint>" +
                            EndPointXml("n3&amp;", "C") + "</destinations></data>";
    ExpectAllOrNothing(before, xml);
}

TEST(AllocationFailure, EndPointsReplySetDataChangesAllOrNothing) {
    GetEndPointsMessage before;
    before.SetData(("<data><checkServiceOnly>true</checkServiceOnly><result><source>" +
                    EndPointXml("old", "VRQA") + "</source><endPoints>" + EndPointXml("e1", "A") +
                    "</endPoints></result></data>").c_str());

    std::string xml = "<data><checkServiceOnly>false</checkServiceOnly><result><source>" +
                      EndPointXml("self", "GRSP") + "</source><endPoints>";
    for (int i = 0; i < 5; ++i) xml += EndPointXml("id" + std::to_string(i), "KWBX");
    xml += "</endPoints></result></data>";
    ExpectAllOrNothing(before, xml);
}

// Readers of two texts: the second copy failing must not leave the first
// one replaced. Three allocations each: the parse buffer and the two texts.
TEST(AllocationFailure, TwoTextSetDataChangesAllOrNothing) {
    GetAppPathMessage path;
    path.SetTargetSpecifier("varqen-23");
    ExpectAllOrNothing(path,
                       "<data><targetSpecifier>varqen-24</targetSpecifier><result>/opt/v</result></data>", 3);

    LaunchAppMessage launch;
    launch.SetTargetSpecifier("varqen-23");
    launch.SetCmdLine("--old");
    ExpectAllOrNothing(launch,
                       "<data><targetSpecifier>varqen-24</targetSpecifier><cmdLine>--new</cmdLine>"
                       "<focus>true</focus><result>true</result></data>",
                       3);

    ErrorMessage error;
    error.SetData("<data><error>Old</error><fault><f>old</f></fault></data>");
    ExpectAllOrNothing(error, "<data><error>AppNotInstalled</error><fault><f>new</f></fault></data>", 3);
}

// A copy that runs out of memory halfway leaves nothing allocated: each
// class with every owned part present, cloned with each allocation failing
// in turn.
TEST(AllocationFailure, FailedCopiesLeaveNothingAllocated) {
    GetAppPathMessage path;
    path.SetData("<data><targetSpecifier>varqen</targetSpecifier><result>/opt/v</result></data>");
    LaunchAppMessage launch;
    launch.SetTargetSpecifier("varqen");
    launch.SetCmdLine("--open");
    IsAppRunningMessage running;
    running.SetTargetSpecifier("varqen");
    ErrorMessage error;
    error.SetData("<data><error>AppNotInstalled</error><fault><f/></fault></data>");
    HostMessage host("tarvik.HostMessage.x");
    host.SetPayload("payload");
    SuiteMessage suite("tarvik.SuiteMessage.x");
    suite.SetPayload("payload");
    suite.SetSource(MakeEndPoint("s", "S"));
    const EndPoint two[] = {MakeEndPoint("d1", "A"), MakeEndPoint("d2", "B")};
    suite.SetDestinations(two, 2);
    GetTargetSpecifiersMessage targets;
    targets.SetData("<data><result><targetSpecifier>a</targetSpecifier><targetSpecifier>b</targetSpecifier>"
                    "</result></data>");
    GetEndPointsMessage reply;
    reply.SetData(("<data><checkServiceOnly>false</checkServiceOnly><result><source>" + EndPointXml("s", "S") +
                   "</source><endPoints>" + EndPointXml("a", "A") + EndPointXml("b", "B") +
                   "</endPoints></result></data>").c_str());
    MessageUtil::SetAppId(path, "APP");

    const TarvikMessage* const messages[] = {&path, &launch, &running, &error, &host, &suite, &targets, &reply};
    for (const TarvikMessage* message : messages) {
        const std::string data = Data(*message);
        for (long allowed = 0;; ++allowed) {
            SCOPED_TRACE(data + ", allocations allowed: " + std::to_string(allowed));
            const long before = allocation::liveBlocks;
            TarvikMessage* copy = nullptr;
            allocation::FailAfter(allowed, true);
            try {
                copy = message->Clone();
            } catch (const std::bad_alloc&) {
            }
            allocation::Unlimited();
            if (copy != nullptr) {
                EXPECT_EQ(Data(*copy), data);
                delete copy;
                EXPECT_GE(allowed, 3) << "the sweep should fail a few allocations first";
                break;
            }
            ASSERT_EQ(allocation::liveBlocks, before);
        }
    }
}

}  // namespace
