// SPDX-License-Identifier: MIT
// The message base: envelope text and size, the text getters, cloning and
// the envelope fields across copy and assignment, for every class.
#include "GetEndPointsMessage.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::GetEndPointsMessage;

namespace {

// Byte-exact text of an untouched IsAppRunningMessage. Other tests also build on its length of
// 183, so a change of element order or of a default value has to be made here too.
const std::string EXAMPLE =
    "<message><extensionId></extensionId><type>tarvik.IsAppRunning</type><scope>SUITE</scope>"
    "<appId></appId><data><targetSpecifier></targetSpecifier><result>false</result></data></message>";

TEST(Envelope, ExampleOfANewIsAppRunningMessage) {
    IsAppRunningMessage m;
    // Sizes count the terminating NUL, so a buffer of GetXmlSize() chars holds the whole text: 183
    // + 1 = 184. The type follows the same rule with 19 + 1 = 20.
    EXPECT_EQ(m.GetXmlSize(), 184u);
    EXPECT_EQ(EXAMPLE.size(), 183u);
    EXPECT_EQ(tarvik_test::Xml(m), EXAMPLE);
    EXPECT_EQ(m.GetTypeSize(), 20u);
    EXPECT_EQ(tarvik_test::Type(m), "tarvik.IsAppRunning");
    EXPECT_EQ(m.GetScope(), SUITE);
}

TEST(Envelope, AppIdAndTypeAreEscapedAndCounted) {
    IsAppRunningMessage m;
    // The id is kept raw and escaped when written. These seven characters become 1 + 4 + 1 + 5 + 6
    // + 6 + 4 = 27, so the size below is 183 + 1 + 27 = 211. Counting raw characters would give
    // 191, and a buffer of that size would be too short for ToXml.
    MessageUtil::SetAppId(m, "a<b&'\">");
    const std::string xml = tarvik_test::Xml(m);
    EXPECT_NE(xml.find("<appId>a&lt;b&amp;&apos;&quot;&gt;</appId>"), std::string::npos) << xml;
    EXPECT_EQ(m.GetXmlSize(), EXAMPLE.size() + 1 + 27);

    HostMessage h("tarvik.HostMessage.<x>");
    EXPECT_NE(tarvik_test::Xml(h).find("<type>tarvik.HostMessage.&lt;x&gt;</type>"), std::string::npos);
}

TEST(Envelope, AbsentTypeWritesAnEmptyElement) {
    // A null type acts as an empty string: the size is 1 for the NUL alone, and the type element
    // is still written, so the envelope keeps its shape.
    HostMessage h(nullptr);
    EXPECT_EQ(h.GetTypeSize(), 1u);
    EXPECT_EQ(tarvik_test::Type(h), "");
    EXPECT_EQ(tarvik_test::Xml(h),
              "<message><extensionId></extensionId><type></type><scope>HOST</scope><appId></appId>"
              "<data><payload></payload><payloadEncoding>BASE64</payloadEncoding></data></message>");
}

TEST(Envelope, NullBufferReceivesNothing) {
    IsAppRunningMessage m;
    m.ToXml(nullptr);
    m.GetAppId(nullptr);
    m.GetType(nullptr);
    m.GetData(nullptr);
    EXPECT_EQ(tarvik_test::Xml(m), EXAMPLE);
}

TEST(Envelope, AppIdSetAndCleared) {
    IsAppRunningMessage m;
    EXPECT_EQ(m.GetAppIdSize(), 1u);
    EXPECT_EQ(tarvik_test::AppId(m), "");
    MessageUtil::SetAppId(m, "GRSP");
    EXPECT_EQ(tarvik_test::AppId(m), "GRSP");
    // An empty string takes the id away again, and null on the now empty id leaves it empty. The
    // text then equals that of a message that never had an id.
    MessageUtil::SetAppId(m, "");
    EXPECT_EQ(m.GetAppIdSize(), 1u);
    MessageUtil::SetAppId(m, nullptr);
    EXPECT_EQ(m.GetAppIdSize(), 1u);
    EXPECT_EQ(tarvik_test::Xml(m), EXAMPLE);
}

// One filled message of every class, with application id, built fresh on
// each call.
struct Sample {
    const char* name;
    // Returns a new object that the caller owns; the tests put it in a unique_ptr at once.
    std::function<TarvikMessage*()> make;
    MessageScope scope;
};

TarvikMessage* WithAppId(TarvikMessage* m) {
    // The ampersand makes the stored and the written id differ, so a missing or doubled escape
    // shows up wherever the two are compared.
    MessageUtil::SetAppId(*m, "APP&1");
    return m;
}

// The order matters: the assignment test picks entries by index and static_casts each to the class
// expected there, so an entry moved or inserted before the end would be cast to the wrong class,
// which is undefined behaviour.
const Sample SAMPLES[] = {
    {"GetAppPath",
     [] {
         auto* m = new GetAppPathMessage();
         m->SetTargetSpecifier("varqen-1");
         m->SetData("<data><targetSpecifier>varqen-1</targetSpecifier><result>/opt/v &amp; q</result></data>");
         return WithAppId(m);
     },
     SUITE},
    {"IsAppInstalled",
     [] {
         auto* m = new IsAppInstalledMessage();
         m->SetData("<data><targetSpecifier>x&lt;y</targetSpecifier><result>true</result></data>");
         return WithAppId(m);
     },
     SUITE},
    {"IsAppRunning",
     [] {
         auto* m = new IsAppRunningMessage();
         m->SetTargetSpecifier("kawbex");
         return WithAppId(m);
     },
     SUITE},
    {"LaunchApp",
     [] {
         auto* m = new LaunchAppMessage();
         m->SetTargetSpecifier("moverte");
         m->SetCmdLine("--open \"a b\"");
         m->SetFocus(true);
         return WithAppId(m);
     },
     SUITE},
    {"Error",
     [] {
         auto* m = new ErrorMessage();
         m->SetData("<data><error>AppNotInstalled</error><fault><code a='1'>7</code></fault></data>");
         return WithAppId(m);
     },
     SUITE},
    {"Host",
     [] {
         auto* m = new HostMessage("tarvik.HostMessage.note");
         // The length is given because of the NUL inside the payload: 5 + 1 + 5 = 11 bytes.
         m->SetPayload("hello\0world", 11);
         return WithAppId(m);
     },
     HOST},
    {"Suite",
     [] {
         auto* m = new SuiteMessage("tarvik.SuiteMessage.note");
         m->SetPayload("bytes");
         m->SetSource(tarvik_test::MakeEndPoint("s1", "GRSP"));
         const EndPoint d[] = {tarvik_test::MakeEndPoint("d1", "KWBX"), tarvik_test::MakeEndPoint("d2", "VRQA")};
         m->SetDestinations(d, 2);
         return WithAppId(m);
     },
     SUITE},
    {"GetTargetSpecifiers",
     [] {
         auto* m = new GetTargetSpecifiersMessage();
         m->SetData("<data><result><targetSpecifier>a</targetSpecifier><targetSpecifier>b-2</targetSpecifier>"
                    "</result></data>");
         return WithAppId(m);
     },
     SUITE},
    {"GetEndPoints",
     [] {
         auto* m = new GetEndPointsMessage();
         m->SetData(("<data><checkServiceOnly>true</checkServiceOnly><result><source>" +
                     tarvik_test::EndPointXml("s", "S") + "</source><endPoints>" +
                     tarvik_test::EndPointXml("e", "E") + "</endPoints></result></data>")
                        .c_str());
         return WithAppId(m);
     },
     SUITE},
};

class EveryMessage : public ::testing::TestWithParam<Sample> {};

TEST_P(EveryMessage, EnvelopeHoldsTheFieldsAndTheData) {
    std::unique_ptr<TarvikMessage> m(GetParam().make());
    EXPECT_EQ(m->GetScope(), GetParam().scope);
    // Type and data come from the getters, so this checks how the parts are joined, with scope and
    // id as fixed text. The type goes in unescaped, which holds only while no sample type has a
    // markup character.
    const std::string expected = "<message><extensionId></extensionId><type>" + tarvik_test::Type(*m) +
                                 "</type><scope>" + (GetParam().scope == HOST ? "HOST" : "SUITE") +
                                 "</scope><appId>APP&amp;1</appId>" + tarvik_test::Data(*m) + "</message>";
    EXPECT_EQ(tarvik_test::Xml(*m), expected);
}

TEST_P(EveryMessage, CloneWritesTheSameEnvelope) {
    std::unique_ptr<TarvikMessage> m(GetParam().make());
    std::unique_ptr<TarvikMessage> clone(m->Clone());
    ASSERT_NE(clone.get(), m.get());
    EXPECT_EQ(tarvik_test::ClassOf(*clone), tarvik_test::ClassOf(*m));
    EXPECT_EQ(tarvik_test::Xml(*clone), tarvik_test::Xml(*m));
    // Deep: the original may go first.
    const std::string before = tarvik_test::Xml(*m);
    m.reset();
    EXPECT_EQ(tarvik_test::Xml(*clone), before);
}

TEST_P(EveryMessage, FactoryReadsTheEnvelopeBack) {
    std::unique_ptr<TarvikMessage> m(GetParam().make());
    const std::string xml = tarvik_test::Xml(*m);
    // Reading and writing again has to give identical text, so a new sample needs values that
    // survive the trip; a text of blanks only, for one, comes back empty.
    std::unique_ptr<TarvikMessage> back(MessageUtil::CreateMessage(xml.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(tarvik_test::ClassOf(*back), tarvik_test::ClassOf(*m));
    EXPECT_EQ(tarvik_test::AppId(*back), "APP&1");
    EXPECT_EQ(tarvik_test::Xml(*back), xml);
}

// The name becomes part of the test name, so it has to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Classes, EveryMessage, ::testing::ValuesIn(SAMPLES),
                         [](const auto& info) { return std::string(info.param.name); });

// Assignment exchanges only the class's own fields.
template <typename M>
void ExpectAssignmentKeepsEnvelope(M& target, const M& source) {
    const std::string targetType = tarvik_test::Type(target);
    const MessageScope targetScope = target.GetScope();
    // The source carries a different id, so an assignment that copied the envelope would be
    // noticed. M is the concrete class, which makes the next line call that class's own operator=
    // and not one reached through the base.
    MessageUtil::SetAppId(target, "TARGET");
    target = source;
    EXPECT_EQ(tarvik_test::AppId(target), "TARGET");
    EXPECT_EQ(tarvik_test::Type(target), targetType);
    EXPECT_EQ(target.GetScope(), targetScope);
    EXPECT_EQ(tarvik_test::Data(target), tarvik_test::Data(source));
    // Self-assignment changes nothing.
    const std::string before = tarvik_test::Xml(target);
    tarvik_test::AssignToItself(target);
    EXPECT_EQ(tarvik_test::Xml(target), before);
}

TEST(Assignment, KeepsTheTargetsEnvelopeFields) {
    // Nine is the number of SAMPLES; both have to grow together, with a block below for the new
    // class.
    std::unique_ptr<TarvikMessage> samples[9];
    for (size_t i = 0; i < 9; ++i) samples[i].reset(SAMPLES[i].make());

    { GetAppPathMessage t; ExpectAssignmentKeepsEnvelope(t, static_cast<GetAppPathMessage&>(*samples[0])); }
    { IsAppInstalledMessage t; ExpectAssignmentKeepsEnvelope(t, static_cast<IsAppInstalledMessage&>(*samples[1])); }
    { IsAppRunningMessage t; ExpectAssignmentKeepsEnvelope(t, static_cast<IsAppRunningMessage&>(*samples[2])); }
    { LaunchAppMessage t; ExpectAssignmentKeepsEnvelope(t, static_cast<LaunchAppMessage&>(*samples[3])); }
    { ErrorMessage t; ExpectAssignmentKeepsEnvelope(t, static_cast<ErrorMessage&>(*samples[4])); }
    { HostMessage t("tarvik.HostMessage.other"); t.SetPayload("old");
      // Type strings of source and target differ here, note against other, so a copied type would
      // show; for classes with a fixed type the two are equal anyway. The old payload has to give
      // way to the source's.
      ExpectAssignmentKeepsEnvelope(t, static_cast<HostMessage&>(*samples[5])); }
    { SuiteMessage t("tarvik.SuiteMessage.other"); t.SetDestination(tarvik_test::MakeEndPoint("o", "O"));
      ExpectAssignmentKeepsEnvelope(t, static_cast<SuiteMessage&>(*samples[6])); }
    { GetTargetSpecifiersMessage t; ExpectAssignmentKeepsEnvelope(t, static_cast<GetTargetSpecifiersMessage&>(*samples[7])); }
    { GetEndPointsMessage t; ExpectAssignmentKeepsEnvelope(t, static_cast<GetEndPointsMessage&>(*samples[8])); }
}

TEST(Copy, CopiesTheEnvelopeFieldsToo) {
    HostMessage source("tarvik.HostMessage.a");
    MessageUtil::SetAppId(source, "SRC");
    source.SetPayload("p");
    // Unlike assignment, the copy constructor takes type and id along, so the whole text has to
    // match.
    const HostMessage copy(source);
    EXPECT_EQ(tarvik_test::Xml(copy), tarvik_test::Xml(source));

    HostMessage absent(nullptr);
    const HostMessage absentCopy(absent);
    EXPECT_EQ(absentCopy.GetTypeSize(), 1u);
    EXPECT_EQ(absentCopy.GetAppIdSize(), 1u);
}

}  // namespace
