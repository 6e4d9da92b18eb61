// SPDX-License-Identifier: MIT
// The class shapes are an ABI: virtual slots in a fixed order, fields in a
// fixed order, enumerations in 32 bits. These checks read the Itanium C++
// ABI's encoding of pointers to virtual members and the objects' bytes.
#include "GetEndPointsMessage.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::GetEndPointsMessage;

namespace {

// The shape structs below use these same enumeration types, so a change of width would alter
// mirror and class alike and the Sizes test would still pass. The asserts here pin the width
// itself.
static_assert(sizeof(MessageScope) == 4, "MessageScope is held in 32 bits");
static_assert(sizeof(EncodingFormat) == 4, "EncodingFormat is held in 32 bits");
// Reordering the enumerators would still compile, but numbers already held by callers would then
// mean something else.
static_assert(SUITE == 0 && HOST == 1 && BASE64 == 0 && BINX_BASE64 == 1, "enumerator values");
static_assert(std::has_virtual_destructor<TarvikMessage>::value, "messages are deleted through the base");
static_assert(std::has_virtual_destructor<EndPoint>::value, "the endpoint's only virtual");
static_assert(std::is_abstract<TarvikMessage>::value, "the base is abstract");

// Slot index of a virtual member: the Itanium ABI stores 1 + the byte
// offset into the vtable in a pointer to a virtual member function.
template <typename F>
std::ptrdiff_t Slot(F member) {
    // The two words of a member pointer. For a virtual member, ptr holds the encoded vtable
    // offset. With 8-byte pointers, Clone in slot 2 lies at byte offset 16, so ptr is 17 and (17 -
    // 1) / 8 gives 2 again.
    struct Raw {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } raw;
    static_assert(sizeof(F) == sizeof(Raw), "Itanium member pointer");
    // A member pointer cannot be cast to an integer, so its representation is copied out. The
    // assert above keeps the copy from running past either object.
    std::memcpy(&raw, &member, sizeof raw);
    // A virtual member's offset is a multiple of the pointer size, so adding 1 sets the low bit.
    // The check does not stop the function: after a failure the returned number has no meaning.
    EXPECT_EQ(raw.ptr & 1u, 1u) << "not virtual";
    return static_cast<std::ptrdiff_t>((raw.ptr - 1) / sizeof(void*));
}

// A destructor's address cannot be taken, so its two entries are checked only indirectly, by Clone
// coming out at 2. A virtual inserted ahead of any member listed here shifts that member's number
// and the ones after it.
TEST(Abi, VirtualSlotOrderOfTheBase) {
    // Slots 0 and 1 are the two destructor entries.
    EXPECT_EQ(Slot(&TarvikMessage::Clone), 2);
    EXPECT_EQ(Slot(&TarvikMessage::GetAppId), 3);
    EXPECT_EQ(Slot(&TarvikMessage::GetDataSize), 4);
    EXPECT_EQ(Slot(&TarvikMessage::GetData), 5);
    EXPECT_EQ(Slot(&TarvikMessage::SetData), 6);
    EXPECT_EQ(Slot(&TarvikMessage::GetXmlSize), 7);
    EXPECT_EQ(Slot(&TarvikMessage::ToXml), 8);
}

// An override keeps the slot of the base's virtual. If a derived class declared one of these as a
// new virtual with other parameters, it would hide the base's member and get a later slot, and the
// number would differ.
template <typename M>
void ExpectSameSlots() {
    EXPECT_EQ(Slot(&M::Clone), 2);
    EXPECT_EQ(Slot(&M::GetDataSize), 4);
    EXPECT_EQ(Slot(&M::GetData), 5);
    EXPECT_EQ(Slot(&M::SetData), 6);
}

TEST(Abi, DerivedClassesAddNoSlots) {
    ExpectSameSlots<GetAppPathMessage>();
    ExpectSameSlots<IsAppInstalledMessage>();
    ExpectSameSlots<IsAppRunningMessage>();
    ExpectSameSlots<LaunchAppMessage>();
    ExpectSameSlots<ErrorMessage>();
    ExpectSameSlots<HostMessage>();
    ExpectSameSlots<SuiteMessage>();
    ExpectSameSlots<GetTargetSpecifiersMessage>();
    ExpectSameSlots<GetEndPointsMessage>();
}

// Mirrors of the declared field order.
struct BaseShape {
    // The mirrors have no virtual functions, so the vtable pointer, which the ABI puts first, is
    // spelled out as a field. With 8-byte pointers scope is at 8, type at 16 after four bytes of
    // padding, appId at 24, and the derived fields start at 32.
    void* vptr;
    MessageScope scope;
    char* type;
    char* appId;
};
struct EndPointShape {
    void* vptr;
    char* id;
    char* appId;
};
struct GetAppPathShape : BaseShape { char* result; char* targetSpecifier; };
struct IsAppShape : BaseShape { char* targetSpecifier; bool result; };
// The two flags lie side by side at 48 and 49, and padding brings the size to 56.
struct LaunchShape : BaseShape { char* targetSpecifier; char* cmdLine; bool focus; bool result; };
struct ErrorShape : BaseShape { char* error; char* fault; };
struct HostShape : BaseShape { char* payload; EncodingFormat payloadEncoding; };
struct SuiteShape : BaseShape {
    // The source endpoint is embedded by value, with its own vtable pointer: it fills bytes 48 to
    // 71, destinations follows at 72 and the count at 80.
    char* payload; EncodingFormat payloadEncoding; EndPointShape source; void* destinations; size_t destinationCount;
};
struct TargetsShape : BaseShape { char** results; size_t resultCount; };
struct EndPointsShape : BaseShape { void* result; EndPointShape source; size_t resultCount; bool checkServiceOnly; };

// Equal sizes reveal an added or dropped pointer, but not two swapped fields of one type, nor a
// flag that fits into padding. FieldOrder reads the values for that reason.
TEST(Abi, Sizes) {
    EXPECT_EQ(sizeof(EndPoint), sizeof(EndPointShape));
    EXPECT_EQ(sizeof(GetAppPathMessage), sizeof(GetAppPathShape));
    EXPECT_EQ(sizeof(IsAppInstalledMessage), sizeof(IsAppShape));
    EXPECT_EQ(sizeof(IsAppRunningMessage), sizeof(IsAppShape));
    EXPECT_EQ(sizeof(LaunchAppMessage), sizeof(LaunchShape));
    EXPECT_EQ(sizeof(ErrorMessage), sizeof(ErrorShape));
    EXPECT_EQ(sizeof(HostMessage), sizeof(HostShape));
    EXPECT_EQ(sizeof(SuiteMessage), sizeof(SuiteShape));
    EXPECT_EQ(sizeof(GetTargetSpecifiersMessage), sizeof(TargetsShape));
    EXPECT_EQ(sizeof(GetEndPointsMessage), sizeof(EndPointsShape));
}

// The copy takes over the pointer values, not the texts behind them. A shape therefore owns
// nothing and is valid only while the message lives and keeps its buffers.
template <typename Shape, typename M>
Shape Bytes(const M& m) {
    static_assert(sizeof(Shape) == sizeof(M), "shape");
    Shape s;
    std::memcpy(static_cast<void*>(&s), static_cast<const void*>(&m), sizeof s);
    return s;
}

TEST(Abi, FieldOrder) {
    HostMessage host("tarvik.HostMessage.t");
    MessageUtil::SetAppId(host, "APP");
    host.SetPayload("abc");
    const HostShape h = Bytes<HostShape>(host);
    EXPECT_EQ(h.scope, HOST);
    EXPECT_STREQ(h.type, "tarvik.HostMessage.t");
    EXPECT_STREQ(h.appId, "APP");
    // The field holds the encoded payload with its line end, not the text given to SetPayload: the
    // three bytes of "abc" become "YWJj".
    EXPECT_STREQ(h.payload, "YWJj\n");
    EXPECT_EQ(h.payloadEncoding, BASE64);

    const EndPoint endPoint = tarvik_test::MakeEndPoint("id", "app");
    const EndPointShape e = Bytes<EndPointShape>(endPoint);
    EXPECT_STREQ(e.id, "id");
    EXPECT_STREQ(e.appId, "app");

    GetAppPathMessage path;
    // The elements come in the opposite order to the fields, so the checks show where each value
    // is stored, not the order in which it was read.
    path.SetData("<data><targetSpecifier>t</targetSpecifier><result>r</result></data>");
    const GetAppPathShape p = Bytes<GetAppPathShape>(path);
    EXPECT_STREQ(p.result, "r");
    EXPECT_STREQ(p.targetSpecifier, "t");

    LaunchAppMessage launch;
    launch.SetTargetSpecifier("t");
    launch.SetCmdLine("c");
    launch.SetFocus(true);
    const LaunchShape l = Bytes<LaunchShape>(launch);
    EXPECT_STREQ(l.targetSpecifier, "t");
    EXPECT_STREQ(l.cmdLine, "c");
    // One flag is true and the other false, so swapping them would fail.
    EXPECT_TRUE(l.focus);
    EXPECT_FALSE(l.result);

    ErrorMessage error;
    error.SetData("<data><error>e</error><fault/></data>");
    const ErrorShape er = Bytes<ErrorShape>(error);
    EXPECT_STREQ(er.error, "e");
    // The fault is kept as the printed element, while the error is kept as plain text.
    EXPECT_STREQ(er.fault, "<fault/>");

    SuiteMessage suite("tarvik.SuiteMessage.t");
    suite.SetSource(tarvik_test::MakeEndPoint("s", "S"));
    suite.SetDestination(tarvik_test::MakeEndPoint("d", "D"));
    const SuiteShape s = Bytes<SuiteShape>(suite);
    // No payload was set, so its pointer stays null.
    EXPECT_EQ(s.payload, nullptr);
    EXPECT_STREQ(s.source.id, "s");
    EXPECT_NE(s.destinations, nullptr);
    EXPECT_EQ(s.destinationCount, 1u);

    GetEndPointsMessage list;
    list.SetCheckServiceOnly();
    const EndPointsShape g = Bytes<EndPointsShape>(list);
    EXPECT_EQ(g.result, nullptr);
    // A source that was never set still has an id, the text "INVALID", rather than a null pointer.
    EXPECT_STREQ(g.source.id, "INVALID");
    EXPECT_EQ(g.resultCount, 0u);
    EXPECT_TRUE(g.checkServiceOnly);

    GetTargetSpecifiersMessage targets;
    targets.SetData("<data><result><targetSpecifier>x</targetSpecifier></result></data>");
    const TargetsShape t = Bytes<TargetsShape>(targets);
    // ASSERT ends the test here, as the next line would read through a null array.
    ASSERT_NE(t.results, nullptr);
    EXPECT_STREQ(t.results[0], "x");
    EXPECT_EQ(t.resultCount, 1u);
}

// A TYPE is a complete name, while the host and suite prefixes end in a period and need a suffix,
// as in "tarvik.HostMessage.t" above.
TEST(Abi, PublicConstants) {
    EXPECT_STREQ(TarvikMessage::TYPE_PREFIX, "tarvik.");
    EXPECT_STREQ(GetAppPathMessage::TYPE, "tarvik.GetAppPath");
    EXPECT_STREQ(IsAppInstalledMessage::TYPE, "tarvik.IsAppInstalled");
    EXPECT_STREQ(IsAppRunningMessage::TYPE, "tarvik.IsAppRunning");
    EXPECT_STREQ(LaunchAppMessage::TYPE, "tarvik.LaunchApp");
    EXPECT_STREQ(ErrorMessage::TYPE, "tarvik.ErrorMessage");
    EXPECT_STREQ(ErrorMessage::APP_NOT_INSTALLED_ERROR, "AppNotInstalled");
    EXPECT_STREQ(ErrorMessage::DESTINATION_UNREACHABLE_ERROR, "DestinationUnreachable");
    EXPECT_STREQ(HostMessage::TYPE_PREFIX, "tarvik.HostMessage.");
    EXPECT_STREQ(SuiteMessage::TYPE_PREFIX, "tarvik.SuiteMessage.");
    EXPECT_STREQ(GetTargetSpecifiersMessage::TYPE, "tarvik.GetTargetSpecifiers");
    EXPECT_STREQ(GetEndPointsMessage::TYPE, "tarvik.GetEndPoints");
}

}  // namespace
