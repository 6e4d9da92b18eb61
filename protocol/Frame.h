// SPDX-License-Identifier: MIT
// Frames on the unix-domain stream sockets between two launchers: one writer
// and one reader for each kind, shared by both ends and by the fuzzer.
//
// A frame is an 8-byte header (body size, kind, descriptor count, all in
// host byte order: both ends are on one machine) and a body. Descriptors
// travel with SCM_RIGHTS in the sendmsg that carries the frame's first byte,
// so a reader that queues every descriptor it receives takes each frame's
// from the front of that queue.
#ifndef TARVIK_PROTOCOL_FRAME_H
#define TARVIK_PROTOCOL_FRAME_H

#include "BusProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {
namespace protocol {

enum class FrameKind : uint16_t {
    HELLO = 1,    // connector -> listener: version and the connector's endpoint ids
    WELCOME = 2,  // listener -> connector: the connection is bound, events follow
    REFUSE = 3,   // listener -> connector: why it will not read this connection
    EVENT = 4,    // connector -> listener: one event
};

// The version a HELLO names; a listener refuses any other.
constexpr uint32_t PROTOCOL_VERSION = 1;
// Body size (4 bytes), kind (2), descriptor count (1) and a zero byte.
constexpr size_t FRAME_HEADER_SIZE = 8;
// Fixed fields of an event body before its texts.
constexpr size_t EVENT_FIELDS_SIZE = 32;
// The largest body a reader accepts: an event's texts at their bound, plus
// data just below the memfd threshold.
constexpr size_t MAX_FRAME_BODY = MAX_EVENT_TEXTS + MEMFD_THRESHOLD + 4096;
// Endpoint ids one HELLO may name.
constexpr size_t MAX_HELLO_IDS = MAX_ENDPOINTS_PER_CONNECTION;

struct Text {
    const char* data = nullptr;
    size_t size = 0;
};

// One event as it travels: texts without their NUL, borrowed from whoever
// built or read it.
struct EventView {
    Text eventName, type, appId, auxText;
    int32_t scope = 0;
    Text data;            // when inline
    uint64_t dataSize = 0;  // data's size, inline or in the memfd
    int fd = -1;          // the data in a sealed memfd, or -1
};

// Writers: append one complete frame to out.
void AppendEventFrame(const EventView& event, std::string& out);
void AppendHelloFrame(const std::vector<std::string>& endpointIds, std::string& out);
void AppendWelcomeFrame(std::string& out);
void AppendRefuseFrame(const std::string& reason, std::string& out);

// Size of the frame AppendEventFrame writes.
size_t EventFrameSize(const EventView& event);

// Reads frames from the bytes of one connection. Its owner reads the socket
// into Space() and calls Commit, queues every received descriptor with
// PushFd, then takes frames with Next until it returns NEED_MORE.
class FrameReader {
public:
    enum Result { FRAME, NEED_MORE, BAD };

    // initial: the buffer's first size; it grows up to one maximal frame.
    explicit FrameReader(size_t initial = 64 * 1024);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Room for at least `want` more bytes (grows the buffer up to one
    // maximal frame).
    char* Space(size_t want, size_t& available);
    void Commit(size_t bytes);
    void PushFd(int fd);

    // The next complete frame. Its body stays valid until the next call of
    // Next, Space or Commit. An event's texts are NUL-terminated in place, and
    // a descriptor it carries is handed to the caller, who closes it. BAD
    // means the peer broke the protocol: `Error()` says how, and the
    // connection must close.
    Result Next();

    FrameKind Kind() const { return kind_; }
    const EventView& Event() const { return event_; }
    const std::vector<std::string>& HelloIds() const { return helloIds_; }
    uint32_t HelloVersion() const { return helloVersion_; }
    const std::string& RefuseReason() const { return refuseReason_; }
    const std::string& Error() const { return error_; }
    // Descriptors received and not yet taken by a frame.
    size_t PendingFds() const { return fds_.size(); }

private:
    Result Fail(const char* why);
    Result ParseEvent(const char* body, size_t size, unsigned fds);
    Result ParseHello(const char* body, size_t size);

    std::vector<char> buffer_;
    size_t begin_ = 0;  // first unread byte
    size_t end_ = 0;    // one past the last received byte
    std::vector<int> fds_;
    size_t fdsBegin_ = 0;

    FrameKind kind_ = FrameKind::EVENT;
    EventView event_;
    std::vector<std::string> helloIds_;
    uint32_t helloVersion_ = 0;
    std::string refuseReason_;
    std::string error_;
};

}  // namespace protocol
}  // namespace tarvik

#endif  // TARVIK_PROTOCOL_FRAME_H
