// SPDX-License-Identifier: MIT
// The message factory: type strings and envelopes to messages.
#include "GetEndPointsMessage.h"
#include "TestUtil.h"

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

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
    // Compared by value, since one class may have more than one type_info object and equal
    // addresses are not guaranteed.
    EXPECT_EQ(tarvik_test::ClassOf(*m), *c.cls);
    EXPECT_EQ(tarvik_test::Type(*m), c.type);
    EXPECT_EQ(m->GetAppIdSize(), 1u);
    EXPECT_EQ(m->GetScope(), *c.cls == typeid(HostMessage) ? HOST : SUITE);
}

// Types with a fixed name have to match exactly: other case, a blank at either end or an extra
// letter gives no message. The two free-form types match by prefix, and the prefix includes the
// last dot, so nothing has to follow it but the dot itself is needed.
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

// The result is true while a new message has false, so a test can tell whether the data was read.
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
    // The message inside other is passed over because only top-level elements count, and the first
    // type in the envelope wins over the second. Picking the second type would give a
    // LaunchAppMessage.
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
    // Type and id are enough for a message as long as a data element is present. The second text
    // has a result but no targetSpecifier; it is refused as a whole, so the result stays false and
    // is not half-read.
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
    // In order: text that does not parse, a root with other case, a missing type, id or data, a
    // type that is unknown, has a leading blank or is empty, and finally children or envelope one
    // level too deep.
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
    // Two bytes that cannot stand in XML as they are; they travel as BASE64, and the size of 3
    // counts a closing NUL. The ampersand in the type has to be escaped on writing and turned back
    // on reading.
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
    // An element with nothing but blanks reads as empty, so the specifier and the id both come
    // back with size 1, where the original held two blanks and one.
    a.SetTargetSpecifier("  ");
    MessageUtil::SetAppId(a, " ");
    std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessage(tarvik_test::Xml(a).c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetAppIdSize(), 1u);
    EXPECT_EQ(static_cast<IsAppRunningMessage&>(*m).GetTargetSpecifierSize(), 1u);
}

// CreateMessage reads the data element as the message's SetData reads that
// element printed back to text by rapidxml. The reference here does exactly
// that; the texts are chosen where a printer of its own could differ: quotes
// of either kind in attribute values, references to NUL, values of elements
// with children, white space, long texts with markup, the nesting bound.
std::unique_ptr<TarvikMessage> ReadAsPrinted(const std::string& xml) {
    // rapidxml parses in place: it writes into the buffer and its nodes point there, so the buffer
    // has to be writable, end in a NUL, which the + 1 copies, and outlive the document.
    std::vector<char> buffer(xml.c_str(), xml.c_str() + xml.size() + 1);
    rapidxml::xml_document<char> document;
    try {
        // Without data nodes an element's text is found only in its value, and print writes the
        // children instead of the value when there are any. That is why text beside child elements
        // gets lost in the reference as well.
        document.parse<rapidxml::parse_no_data_nodes>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        return nullptr;
    }
    rapidxml::xml_node<char>* envelope = document.first_node("message");
    rapidxml::xml_node<char>* type = envelope ? envelope->first_node("type") : nullptr;
    rapidxml::xml_node<char>* appId = envelope ? envelope->first_node("appId") : nullptr;
    rapidxml::xml_node<char>* data = envelope ? envelope->first_node("data") : nullptr;
    if (type == nullptr || appId == nullptr || data == nullptr) return nullptr;
    std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessageByType(type->value()));
    if (!m) return nullptr;
    MessageUtil::SetAppId(*m, appId->value());
    std::string printed;
    rapidxml::print(std::back_inserter(printed), *data, rapidxml::print_no_indenting);
    // print goes by lengths and writes a NUL into the string, but c_str() lets SetData read only
    // up to it. From a NUL in an attribute of data, for instance, SetData sees text that breaks
    // off inside the start tag.
    m->SetData(printed.c_str());
    return m;
}

TEST(CreateMessage, ReadsTheDataElementAsPrintedBack) {
    // Decoded this is 20 + 1 + 15 + 2 + 40 + 2 + 3000 + 1 = 3081 characters, with runs of plain
    // text between escapes and one escape at the very end. Holding both kinds of quote, it needs
    // an escape whichever quote an attribute is written in.
    const std::string longText = std::string(20, 'a') + "&amp;" + std::string(15, 'b') + "&lt;&gt;" +
                                 std::string(40, 'c') + "&quot;&apos;" + std::string(3000, 'd') + "&amp;";
    const std::string faults[] = {
        "<fault a='x\"y' b=\"x'y\" c='\"&apos;' d=\"&quot;'\"/>",
        "<fault a=\"" + longText + "\">" + longText + "</fault>",
        "<fault><c k='" + longText + "'>" + longText + "<d>" + longText + "</d>tail</c>  <e>  </e></fault>",
        "<fault a='&#0;'/>",
        "<fault><c>x&#0;y</c></fault>",
        "<fault>&#0;</fault>",
        "<fault>text<c/>more</fault>",
        "<fault>\n\t \r<c>&#32;</c></fault>",
        "<fault><![CDATA[<x>]]><!-- c --><c>&#x26;&#60;</c></fault>",
        "<fault>" + tarvik_test::Nested(250, "deep") + "</fault>",  // with the envelope, just inside the bound
    };
    // Not all of these are BASE64; what counts is that both ways agree. In the fourth, QUJD stands
    // beside a child element, so printing drops it before the payload is read.
    const std::string payloads[] = {longText, "QUJD&#0;REVG", "  ", "<p a='1'>x</p>QUJD", "QU\nJD\n=="};
    const std::string endPoint = "<endPoint><endPointId>i&amp;d</endPointId><appId>A'B\"C</appId></endPoint>";

    std::vector<std::string> envelopes;
    for (const std::string& fault : faults)
        envelopes.push_back("<type>tarvik.ErrorMessage</type><data><error>E&lt;1</error>" + fault + "</data>");
    for (const std::string& payload : payloads) {
        envelopes.push_back("<type>tarvik.HostMessage.x</type><data><payload>" + payload +
                            "</payload><payloadEncoding>BASE64</payloadEncoding></data>");
        envelopes.push_back("<type>tarvik.SuiteMessage.x</type><data><payload>" + payload + "</payload><source>" +
                            endPoint + "</source><destinations>" + endPoint + endPoint + "</destinations></data>");
    }
    envelopes.push_back("<type>tarvik.GetTargetSpecifiers</type><data><result><targetSpecifier>" + longText +
                        "</targetSpecifier><targetSpecifier>a&#0;b</targetSpecifier>"
                        "<targetSpecifier><x/></targetSpecifier></result></data>");
    envelopes.push_back("<type>tarvik.GetEndPoints</type><data><checkServiceOnly>false</checkServiceOnly>"
                        "<result><source>" + endPoint + "</source><endPoints>" + endPoint +
                        "<endPoint><endPointId>q<r/></endPointId><appId> </appId></endPoint></endPoints></result></data>");
    envelopes.push_back("<type>tarvik.LaunchApp</type><data a=\"&#0;\"><targetSpecifier>v</targetSpecifier>"
                        "<cmdLine>" + longText + "</cmdLine><focus>true</focus></data>");
    // The x and y lie directly in data, beside its children, and must not disturb the reading of
    // the two elements.
    envelopes.push_back("<type>tarvik.GetAppPath</type><data>x<targetSpecifier>v</targetSpecifier>y"
                        "<result>/p&apos;q</result></data>");

    for (const std::string& inner : envelopes) {
        const std::string xml = Envelope("<appId>GR&lt;SP</appId>" + inner);
        std::unique_ptr<TarvikMessage> expected = ReadAsPrinted(xml);
        // The reference has to exist first; otherwise two nulls would agree without anything being
        // compared.
        ASSERT_NE(expected, nullptr) << xml;
        std::unique_ptr<TarvikMessage> m(MessageUtil::CreateMessage(xml.c_str()));
        ASSERT_NE(m, nullptr) << xml;
        EXPECT_EQ(tarvik_test::ClassOf(*m), tarvik_test::ClassOf(*expected)) << xml;
        EXPECT_EQ(tarvik_test::Type(*m), tarvik_test::Type(*expected)) << xml;
        EXPECT_EQ(tarvik_test::AppId(*m), tarvik_test::AppId(*expected)) << xml;
        // Where the data is refused, both sides hold the defaults of a new message, so equal texts
        // prove agreement, not that something was read.
        EXPECT_EQ(tarvik_test::Data(*m), tarvik_test::Data(*expected)) << xml;
    }
}

}  // namespace
