// SPDX-License-Identifier: MIT
// The wire between launchers without any process: frames written and read
// back, malformed frames refused, a suite message's route read as the
// library reads it, and the directory's routing decisions.
#include "Directory.h"
#include "Frame.h"
#include "MessageXml.h"
#include "Peer.h"
#include "SuiteRoute.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {
namespace launcher {
namespace {

using protocol::FrameReader;

// Feeds bytes to a reader in pieces of `step`, collecting what it reads.
struct Read {
    std::vector<protocol::FrameKind> kinds;
    // One entry per EVENT frame, so the indexes differ from those of kinds: after a leading hello,
    // data[0] belongs to kinds[1].
    std::vector<std::string> data;
    // Set once the reader has refused the stream. It also stays false when the bytes merely stop
    // in mid-frame, so a test of good input has to compare kinds as well.
    bool bad = false;
};

// Each round copies one piece into the space the reader offers, commits it, then drains Next until
// it gives something other than FRAME. Bytes after a refusal are never fed. No descriptor is ever
// pushed here, so a frame that announces one cannot be completed.
Read Feed(const std::string& bytes, size_t step) {
    FrameReader reader(16);
    Read out;
    for (size_t at = 0; at < bytes.size() && !out.bad; at += step) {
        size_t n = std::min(step, bytes.size() - at), room = 0;
        char* space = reader.Space(n, room);
        std::memcpy(space, bytes.data() + at, n);
        reader.Commit(n);
        FrameReader::Result r;
        // One piece may complete several frames, or none, hence a loop and not a single call.
        while ((r = reader.Next()) == FrameReader::FRAME) {
            out.kinds.push_back(reader.Kind());
            if (reader.Kind() == protocol::FrameKind::EVENT)
                out.data.emplace_back(reader.Event().data.data, reader.Event().data.size);
        }
        out.bad = r == FrameReader::BAD;
    }
    return out;
}

// The view borrows type and data: both must outlive it.
protocol::EventView Event(const std::string& type, const std::string& data) {
    protocol::EventView e;
    // Static because the returned view only points at them; as plain locals they would be gone
    // before the caller reads the event.
    static const std::string name = "com.brenlo.tarvik.Messaging4", app = "APP";
    e.eventName = {name.data(), name.size()};
    e.type = {type.data(), type.size()};
    e.appId = {app.data(), app.size()};
    e.data = {data.data(), data.size()};
    // Carried apart from the data itself: an event whose data travels in a descriptor has a size
    // here and no bytes in the frame.
    e.dataSize = data.size();
    return e;
}

TEST(Frames, ReadBackWhateverThePiecesTheyArriveIn) {
    std::string stream;
    protocol::AppendHelloFrame({"a-1", "a-2"}, stream);
    // The explicit length of 4 keeps the bytes after the NUL in the string; the data must come
    // back by size, not up to its first zero.
    const std::string type = "tarvik.HostMessage.t", binary("x\0y\xff", 4), empty;
    protocol::AppendEventFrame(Event(type, binary), stream);
    protocol::AppendEventFrame(Event(type, empty), stream);
    protocol::AppendWelcomeFrame(stream);
    // Pieces of 1 byte split every header and body, pieces of 7 fall just short of the 8-byte
    // header, and the last step delivers all four frames in one commit.
    for (size_t step : {size_t(1), size_t(7), stream.size()}) {
        SCOPED_TRACE(step);
        Read r = Feed(stream, step);
        EXPECT_FALSE(r.bad);
        EXPECT_EQ(r.kinds, (std::vector<protocol::FrameKind>{protocol::FrameKind::HELLO, protocol::FrameKind::EVENT,
                                                             protocol::FrameKind::EVENT,
                                                             protocol::FrameKind::WELCOME}));
        EXPECT_EQ(r.data, (std::vector<std::string>{binary, ""}));
    }
}

// Builds the 8-byte frame header by hand, so that tests can write what the Append functions would
// not: body size in bytes 0 to 3, kind in 4 and 5, descriptor count in 6, flags in 7. The numbers
// go in with the machine's own byte order.
std::string Header(uint32_t body, uint16_t kind, uint8_t fds = 0, uint8_t flags = 0) {
    std::string h(8, '\0');
    std::memcpy(&h[0], &body, 4);
    std::memcpy(&h[4], &kind, 2);
    h[6] = static_cast<char>(fds);
    h[7] = static_cast<char>(flags);
    return h;
}

// A table case's test name: its text, with what gtest does not take in a
// name made '_'.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        // Works on a copy, turning "unknown kind" into "unknown_kind". Names in one suite must
        // still differ after this, as gtest rejects duplicates.
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    }
};

struct BadCase {
    const char* name;
    std::string bytes;
};

// An event frame with a fixed part of 32 bytes, in which only the name's size is set and the other
// fields are zero, followed by `rest` as it stands. The header's size is taken from the real body,
// so a refusal comes from the event's contents and not from a wrong frame length.
std::string EventWith(uint32_t nameSize, const std::string& rest, uint32_t bodyDelta = 0) {
    std::string body(32, '\0');
    std::memcpy(&body[0], &nameSize, 4);
    body += rest;
    return Header(static_cast<uint32_t>(body.size()) + bodyDelta, 4) + body;
}

// gtest finds this by argument-dependent lookup; without it a failing case would be shown as a
// dump of the object's bytes.
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadFrames : public ::testing::TestWithParam<BadCase> {};

// In pieces of 3 a header arrives as 3, 3 and 2 bytes, so the refusal has to work on a header put
// together from parts.
TEST_P(BadFrames, AreRefused) { EXPECT_TRUE(Feed(GetParam().bytes, 3).bad) << GetParam().name; }

// Kind 1 is a hello, 2 a welcome and 4 an event. The oversized frame consists of its header alone:
// a reader that waited for the body before judging the size would never report it. In the
// unterminated event the name is 3 bytes long, so the "d" sits where its closing zero belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFrames,
    ::testing::Values(
        BadCase{"unknown kind", Header(0, 9)},
        BadCase{"flags", Header(0, 2, 0, 1)},
        BadCase{"larger than any frame", Header(protocol::MAX_FRAME_BODY + 1, 4)},
        BadCase{"descriptor that never came", Header(0, 2, 1)},
        BadCase{"welcome with a body", Header(1, 2) + "x"},
        BadCase{"short hello", Header(4, 1) + std::string(4, '\0')},
        BadCase{"hello naming more than it holds", Header(8, 1) + std::string("\1\0\0\0\2\0\0\0", 8)},
        BadCase{"short event", Header(4, 4) + std::string(4, '\0')},
        BadCase{"event sizes that do not add up", EventWith(3, std::string("abc\0\0\0\0\0\0", 9))},
        BadCase{"event text not terminated", EventWith(3, std::string("abcd\0\0\0\0", 8))},
        BadCase{"event text past the body", EventWith(1000, std::string(8, '\0'))}),
    CaseName());

// The same bytes go to two readers, one without a descriptor and one with. All bytes being there
// is not enough: the descriptor must have been pushed before Next reaches the frame that announces
// it.
TEST(Frames, AnEventsDescriptorIsTheNextOneQueued) {
    std::string stream;
    const std::string type = "tarvik.HostMessage.big", none;
    protocol::EventView e = Event(type, none);
    e.fd = 0;  // only its presence is written
    e.dataSize = 12345;
    protocol::AppendEventFrame(e, stream);
    FrameReader reader;
    size_t room = 0;
    std::memcpy(reader.Space(stream.size(), room), stream.data(), stream.size());
    reader.Commit(stream.size());
    EXPECT_EQ(reader.Next(), FrameReader::BAD);  // its descriptor has not come
    FrameReader again;
    std::memcpy(again.Space(stream.size(), room), stream.data(), stream.size());
    again.Commit(stream.size());
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    again.PushFd(fd);
    ASSERT_EQ(again.Next(), FrameReader::FRAME);
    // The event hands back the very descriptor that was pushed, and the test closes it. The size
    // below comes from the frame, as the inline data is empty.
    EXPECT_EQ(again.Event().fd, fd);
    EXPECT_EQ(again.Event().dataSize, 12345u);
    close(fd);
}

// ---- routes ----

using test::EndPointXml;

// The payload is the same throughout, so cases built with this differ only in their route.
std::string Suite(const std::string& source, const std::string& destinations) {
    return test::SuiteData("aGk=\n", source, destinations);
}

struct RouteCase {
    const char* name;
    std::string data;
    // Whether ReadCanonicalSuiteRoute must accept the text. False does not mean the route is
    // unreadable, only that the fast reader has to decline it.
    bool canonical;
    // The id expected from ReadSuiteRoute, "INVALID" where no single source can be read.
    std::string source;
    std::vector<std::string> destinations;
};

void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, ReadAsTheLibraryReadsThem) {
    const RouteCase& c = GetParam();
    protocol::SuiteRoute fast;
    EXPECT_EQ(protocol::ReadCanonicalSuiteRoute(c.data, fast), c.canonical);
    protocol::SuiteRoute full = protocol::ReadSuiteRouteFully(c.data.c_str());
    // The two readers are compared only where the fast one accepted; after it declined, what it
    // left in `fast` counts for nothing.
    if (c.canonical) {
        EXPECT_TRUE(fast == full);
    }
    protocol::SuiteRoute route = protocol::ReadSuiteRoute(c.data.c_str());
    EXPECT_EQ(route.source.id, c.source);
    std::vector<std::string> ids;
    for (const auto& d : route.destinations) ids.push_back(d.id);
    EXPECT_EQ(ids, c.destinations);
}

// Declining is the fast reader's way out of doubt: a trailing space makes a text non-canonical
// though its source is still s-1, and "s&amp;1" needs decoding to s&1. The comment case would
// mislead a plain search for the payload tag, while the full reader finds the real source.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(
        RouteCase{"as written", Suite(EndPointXml("s-1", "A"), EndPointXml("d-1", "") + EndPointXml("d-2", "B")),
                  true, "s-1", {"d-1", "d-2"}},
        RouteCase{"no destinations", Suite(EndPointXml("s-1", "A"), ""), true, "s-1", {}},
        RouteCase{"entity in an id", Suite(EndPointXml("s&amp;1", "A"), ""), false, "s&1", {}},
        // A comment the writer never writes, hiding what a reader sees.
        RouteCase{"comment in the payload",
                  "<data><payload><!--<payload>-->x</payload><source>" + EndPointXml("evil", "A") +
                      "</source></data>",
                  false, "evil", {}},
        RouteCase{"two sources", Suite(EndPointXml("s-1", "A") + EndPointXml("s-2", "A"), ""), false, "INVALID", {}},
        RouteCase{"trailing text", Suite(EndPointXml("s-1", "A"), "") + " ", false, "s-1", {}},
        RouteCase{"not XML", "<data><source>", false, "INVALID", {}}),
    CaseName());

// ---- the directory ----

TEST(Directory, RoutesToEveryOtherLauncherOrToLiveDestinations) {
    // Four endpoints on three sockets: s0 is the sender's own and is left out, and y and y2 share
    // s2, which is listed once. That leaves s1 and s2.
    Directory d;
    auto now = Clock::now();
    d.Install("n", {{"me", "A", "s0", 10}, {"x", "B", "s1", 11}, {"y", "C", "s2", 12}, {"y2", "C", "s2", 12}}, now);
    Routing all = d.Route("n", "me", "s0", nullptr);
    ASSERT_EQ(all.targets.size(), 2u);  // one per receiving launcher, never our own
    EXPECT_EQ(all.targets[0].socketName, "s1");
    EXPECT_EQ(all.targets[1].socketName, "s2");

    protocol::SuiteRoute suite;
    // One destination of each sort: y is live and becomes a target, "gone" is not in the directory
    // and is reported with the application id the message gave, and "me" sits on the sender's own
    // socket and appears in neither list.
    suite.destinations = {{"y", ""}, {"gone", "G"}, {"me", ""}};
    Routing some = d.Route("n", "me", "s0", &suite);
    ASSERT_EQ(some.targets.size(), 1u);
    EXPECT_EQ(some.targets[0].to.id, "y");
    ASSERT_EQ(some.unreachable.size(), 1u);
    EXPECT_EQ(some.unreachable[0].id, "gone");
    EXPECT_EQ(some.unreachable[0].appId, "G");
}

TEST(Directory, RemembersWhatWentAwayForLateReaders) {
    Directory d;
    auto now = Clock::now();
    d.Install("n", {{"x", "B", "s1", 11}}, now);
    // A change of generation is how a holder of older results can tell that the directory has
    // changed.
    uint64_t generation = d.Generation();
    d.Remove("n", "x", now);
    EXPECT_NE(d.Generation(), generation);
    // Removal takes the endpoint out of the entries and frees its socket name at once, but lookups
    // by id and by the number 11 still answer until the record expires.
    EXPECT_EQ(d.Entries("n")->size(), 0u);
    ASSERT_NE(d.FindId("x"), nullptr);
    ASSERT_NE(d.EndpointOf(11, "n"), nullptr);
    EXPECT_FALSE(d.SocketInUse("s1"));
    // Time is passed in, so the test steps past the lifetime, counted from the removal, without
    // sleeping.
    d.Expire(now + TOMBSTONE_LIFETIME + std::chrono::seconds(1));
    EXPECT_EQ(d.FindId("x"), nullptr);
}

// ---- a receiver's queue at its sender, against a listener of the test's ----

class PeerTest : public ::testing::Test {
protected:
    // The socket listens before any Peer exists, so a connection succeeds at once and waits in the
    // backlog until Accept takes it.
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char folder[] = "/tmp/tarvik-peer-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = folder_ + "/" + NAME;
        // The address was zeroed and one byte is held back, so the path stays terminated. It is 61
        // characters long, well within sun_path.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
    }
    void TearDown() override {
        // Still -1 when nothing was accepted; a test that closes the connection itself must set it
        // back, or a descriptor number since reused could be closed here.
        if (accepted_ >= 0) close(accepted_);
        close(listener_);
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // There is no event loop: the watch callback merely records, and the tests call OnReadable and
    // OnWritable themselves. Both callbacks hold the fixture's `this`, so the peer must end before
    // the fixture does, as a local of the test body does.
    std::unique_ptr<Peer> MakePeer() {
        return std::make_unique<Peer>(
            folder_, NAME, getpid(), std::vector<std::string>{"me-1"},
            [this](std::vector<Undelivered> lost) { lost_ += lost.size(); },
            [this](Peer*, int, Peer::Watch what) { watches_.push_back(what); });
    }
    // Accepts the connection and reads its hello.
    void Accept() {
        accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted_, 0);
        // Takes exactly the hello, header first and then as many bytes as it states, so the next
        // byte on the connection is the first of the pushed messages. Tests that count bytes rely
        // on this.
        char header[protocol::FRAME_HEADER_SIZE];
        ASSERT_EQ(recv(accepted_, header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
        uint32_t body;
        std::memcpy(&body, header, 4);
        std::string rest(body, '\0');
        ASSERT_EQ(recv(accepted_, &rest[0], body, MSG_WAITALL), static_cast<ssize_t>(body));
    }
    void Answer(const std::string& frame) {
        // MSG_NOSIGNAL turns a closed connection into a failed assertion instead of a SIGPIPE that
        // ends the test process.
        ASSERT_EQ(send(accepted_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    OutFramePtr Frame(size_t size) {
        auto f = std::make_shared<OutFrame>();
        // Not a valid frame, which does not matter here: the test's end compares or discards these
        // bytes and never parses them.
        f->bytes.assign(size, 'x');
        f->type = "tarvik.HostMessage.t";
        return f;
    }

    static constexpr const char* NAME = "0123456789abcdef0123456789abcdef.sock";
    std::string folder_;
    int listener_ = -1;
    int accepted_ = -1;
    // Messages, not calls: one callback may report several at once.
    size_t lost_ = 0;
    std::vector<Peer::Watch> watches_;
    protocol::RouteEndPoint to_{"r-1", "R"};
};

TEST_F(PeerTest, WhatAReceiverRefusesIsReportedEveryOne) {
    auto peer = MakePeer();
    // Pushed before the receiver has answered the hello, and accepted all the same.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peer->Push(Frame(100), to_, false), Peer::PushResult::QUEUED);
    Accept();
    std::string refuse;
    protocol::AppendRefuseFrame("not yours", refuse);
    Answer(refuse);
    peer->OnReadable();
    EXPECT_EQ(lost_, 3u);  // written, but never read
    EXPECT_EQ(peer->Push(Frame(100), to_, false), Peer::PushResult::REFUSED);
}

TEST_F(PeerTest, AReceiverThatEndsAfterWelcomingIsSimplyGone) {
    auto peer = MakePeer();
    EXPECT_EQ(peer->Push(Frame(100), to_, false), Peer::PushResult::QUEUED);
    Accept();
    std::string welcome;
    protocol::AppendWelcomeFrame(welcome);
    Answer(welcome);
    peer->OnReadable();
    // The message is still unread in the socket at this point. Unlike a refusal, an end after the
    // welcome does not report it as lost, and later pushes get GONE, not REFUSED.
    close(accepted_);
    accepted_ = -1;
    peer->OnReadable();
    EXPECT_EQ(peer->Push(Frame(100), to_, false), Peer::PushResult::GONE);
    EXPECT_EQ(lost_, 0u);
}

TEST_F(PeerTest, AReceiverThatStopsReadingIsRefusedUntilItReadsAgain) {
    auto peer = MakePeer();
    peer->Push(Frame(100), to_, false);
    Accept();
    std::string welcome;
    protocol::AppendWelcomeFrame(welcome);
    Answer(welcome);
    peer->OnReadable();
    // More than its queue holds, and nobody reads: the sender stops waiting
    // once nothing has been taken for the stall bound.
    for (size_t queued = 0; queued <= PEER_QUEUE_BOUND + (1u << 20); queued += 64 * 1024)
        ASSERT_EQ(peer->Push(Frame(64 * 1024), to_, false), Peer::PushResult::QUEUED);
    // Blocks until the peer gives up on the silent receiver. From then on Stuck holds and new
    // messages are turned away, while those already queued are kept.
    peer->Flush(true);
    EXPECT_TRUE(peer->Stuck());
    EXPECT_EQ(peer->Push(Frame(100), to_, false), Peer::PushResult::REFUSED);
    EXPECT_EQ(lost_, 0u);  // what it was given stays its own
    // It reads again: what was queued goes on, and new messages are taken.
    std::vector<char> sink(1 << 20);
    // Each recv empties some of the socket and OnWritable lets the peer refill it from its queue;
    // without that call a later recv could find nothing and block.
    for (int i = 0; i < 4; ++i) {
        ASSERT_GT(recv(accepted_, sink.data(), sink.size(), 0), 0);
        peer->OnWritable();
    }
    EXPECT_EQ(peer->Push(Frame(100), to_, false), Peer::PushResult::QUEUED);
}

TEST_F(PeerTest, ABurstHeldBackIsAskedForOnceAndWrittenWhole) {
    auto peer = MakePeer();
    ASSERT_EQ(peer->Push(Frame(100), to_, false), Peer::PushResult::QUEUED);  // a lone message
    Accept();
    // However the burst is split between holding back and writing what was
    // held (once it waited long enough), a write of what is held is asked
    // for once, and nothing is lost.
    int asked = 0;
    for (int i = 0; i < 3; ++i) {
        Peer::PushResult r = peer->Push(Frame(100), to_, true);
        ASSERT_TRUE(r == Peer::PushResult::QUEUED || r == Peer::PushResult::HELD);
        // HELD is the one answer that asks the caller to arrange a later WriteHeld; a second one
        // for the same burst would arrange it twice.
        asked += r == Peer::PushResult::HELD;
    }
    EXPECT_EQ(asked, 1);
    // True writes what is held without regard to how long it has waited.
    peer->WriteHeld(true);
    EXPECT_TRUE(peer->Drained());
    // The lone message and the three of the burst, 100 bytes each. No welcome has been sent, so
    // writing does not wait for one.
    std::string got(400, '\0');
    ASSERT_EQ(recv(accepted_, &got[0], got.size(), MSG_WAITALL), 400);
    EXPECT_EQ(got, std::string(400, 'x'));
    EXPECT_EQ(lost_, 0u);
}

TEST_F(PeerTest, TheTimerWritesABurstWhoseSenderWentQuiet) {
    auto peer = MakePeer();
    ASSERT_EQ(peer->Push(Frame(100), to_, false), Peer::PushResult::QUEUED);
    Accept();
    ASSERT_EQ(peer->Push(Frame(100), to_, true), Peer::PushResult::HELD);
    EXPECT_FALSE(peer->Drained());
    // WriteHeld(false) writes only what has waited long enough, so the test first lets twice the
    // gap go by.
    std::this_thread::sleep_for(BURST_GAP * 2);
    EXPECT_TRUE(peer->WriteHeld(false));
    EXPECT_TRUE(peer->Drained());
    // 100 bytes written at once and 100 that were held.
    std::string got(200, '\0');
    ASSERT_EQ(recv(accepted_, &got[0], got.size(), MSG_WAITALL), 200);
    EXPECT_EQ(lost_, 0u);
}

}  // namespace
}  // namespace launcher
}  // namespace tarvik
