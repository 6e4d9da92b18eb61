// The message factory: type strings and envelopes to messages.
#include "GetEndPointsMessage.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::GetEndPointsMessage;

namespace {

struct TypeCase {
    const char* type;
    const std::type_info* cls;  // null: no message
};

class CreateByType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(CreateByType, Builds) {
    const TypeCase& c = GetParam();
    std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessageByType(c.type));
    if (c.cls == nullptr) {
        EXPECT_EQ(m, nullptr);
        return;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(tarvik_test::ClassOf(*m), *c.cls);
    EXPECT_EQ(tarvik_test::Type(*m), c.type);
    EXPECT_EQ(m->GetAppIdSize(), 1u);
    EXPECT_EQ(m->GetScope(), *c.cls == typeid(HostMessage) ? HOST : SUITE);
}

INSTANTIATE_TEST_SUITE_P(
    Types, CreateByType,
    ::testing::Values(TypeCase{"tarvik.GetEndPoints", &typeid(GetEndPointsMessage)},
                      TypeCase{"tarvik.GetAppPath", &typeid(GetAppPathMessage)},
                      TypeCase{"tarvik.GetTargetSpecifiers", &typeid(GetTargetSpecifiersMessage)},
                      TypeCase{"tarvik.IsAppInstalled", &typeid(IsAppInstalledMessage)},
                      TypeCase{"tarvik.IsAppRunning", &typeid(IsAppRunningMessage)},
                      TypeCase{"tarvik.LaunchApp", &typeid(LaunchAppMessage)},
                      TypeCase{"tarvik.ErrorMessage", &typeid(ErrorMessage)},
                      TypeCase{"tarvik.SuiteMessage.", &typeid(SuiteMessage)},
                      TypeCase{"tarvik.SuiteMessage.chat", &typeid(SuiteMessage)},
                      TypeCase{"tarvik.HostMessage.", &typeid(HostMessage)},
                      TypeCase{"tarvik.HostMessage.a.b c", &typeid(HostMessage)},
                      TypeCase{"tarvik.SuiteMessage", nullptr}, TypeCase{"tarvik.HostMessage", nullptr},
                      TypeCase{"xtarvik.HostMessage.a", nullptr}, TypeCase{"xtarvik.SuiteMessage.a", nullptr},
                      TypeCase{"tarvik.errormessage", nullptr}, TypeCase{"tarvik.IsAppRunning ", nullptr},
                      TypeCase{" tarvik.IsAppRunning", nullptr}, TypeCase{"tarvik.IsAppRunningX", nullptr},
                      TypeCase{"tarvik.", nullptr}, TypeCase{"", nullptr}));

TEST(CreateByType, Null) { EXPECT_EQ(MessageUtil::CreateMessageByType(nullptr), nullptr); }

std::string Envelope(const std::string& inner) { return "<message>" + inner + "</message>"; }

const char RUNNING_DATA[] = "<data><targetSpecifier>varqen</targetSpecifier><result>true</result></data>";

TEST(CreateMessage, ReadsTypeAppIdAndData) {
    std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessage(
        Envelope("<extensionId>ignored</extensionId><type>tarvik.IsAppRunning</type><scope>HOST</scope>"
                 "<appId>GR&lt;SP</appId>" + std::string(RUNNING_DATA)).c_str()));
    ASSERT_NE(m, nullptr);
    auto& running = dynamic_cast<IsAppRunningMessage&>(*m);
    EXPECT_EQ(running.GetScope(), SUITE);  // the class decides, not the envelope
    EXPECT_EQ(tarvik_test::AppId(running), "GR<SP");
    EXPECT_TRUE(running.GetResult());
    EXPECT_EQ(tarvik_test::Data(running), RUNNING_DATA);
}

TEST(CreateMessage, ChildrenInAnyOrderAndOtherTopLevelElements) {
    std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessage(
        ("<other><message><type>tarvik.LaunchApp</type></message></other><!-- c -->" +
         Envelope(std::string(RUNNING_DATA) + "<appId></appId><type>tarvik.IsAppRunning</type>"
                  "<type>tarvik.LaunchApp</type><x/>") + "<message/>").c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(tarvik_test::ClassOf(*m), typeid(IsAppRunningMessage));
    EXPECT_EQ(m->GetAppIdSize(), 1u);  // an empty, present id
    EXPECT_TRUE(static_cast<IsAppRunningMessage&>(*m).GetResult());
}

TEST(CreateMessage, UnusableDataStillGivesTheMessage) {
    for (const char* data : {"<data/>", "<data><result>true</result></data>"}) {
        std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessage(
            Envelope(std::string("<type>tarvik.IsAppRunning</type><appId>A</appId>") + data).c_str()));
        ASSERT_NE(m, nullptr) << data;
        EXPECT_EQ(tarvik_test::Data(*m), tarvik_test::Data(IsAppRunningMessage()));
    }
}

TEST(CreateMessage, UnusableEnvelopesGiveNull) {
    const std::string appId = "<appId>A</appId>";
    const std::string type = "<type>tarvik.IsAppRunning</type>";
    const std::string cases[] = {
        "",
        "<message>",
        "x" + Envelope(type + appId + RUNNING_DATA),
        "<Message>" + type + appId + RUNNING_DATA + "</Message>",
        Envelope(appId + RUNNING_DATA),
        Envelope(type + RUNNING_DATA),
        Envelope(type + appId),
        Envelope("<type>tarvik.Unknown</type>" + appId + RUNNING_DATA),
        Envelope("<type> tarvik.IsAppRunning</type>" + appId + RUNNING_DATA),
        Envelope("<type></type>" + appId + RUNNING_DATA),
        Envelope("<x>" + type + appId + RUNNING_DATA + "</x>"),
        "<wrap>" + Envelope(type + appId + RUNNING_DATA) + "</wrap>",
    };
    for (const std::string& xml : cases) EXPECT_EQ(MessageUtil::CreateMessage(xml.c_str()), nullptr) << xml;
    EXPECT_EQ(MessageUtil::CreateMessage(nullptr), nullptr);
}

TEST(CreateMessage, FreeFormTypesKeepTheirWholeType) {
    HostMessage h("tarvik.HostMessage.a&b");
    h.SetPayload("\x01\x02");
    std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessage(tarvik_test::Xml(h).c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(tarvik_test::ClassOf(*m), typeid(HostMessage));
    EXPECT_EQ(tarvik_test::Type(*m), "tarvik.HostMessage.a&b");
    EXPECT_EQ(m->GetScope(), HOST);
    EXPECT_EQ(static_cast<HostMessage&>(*m).GetPayloadSize(), 3u);
}

TEST(CreateMessage, WhiteSpaceOnlyTextsReadBackEmpty) {
    IsAppRunningMessage a;
    a.SetTargetSpecifier("  ");
    MessageUtil::SetAppId(a, " ");
    std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessage(tarvik_test::Xml(a).c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetAppIdSize(), 1u);
    EXPECT_EQ(static_cast<IsAppRunningMessage&>(*m).GetTargetSpecifierSize(), 1u);
}

}  // namespace
