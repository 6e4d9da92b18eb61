// SPDX-License-Identifier: MIT
#include "Frame.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarvik {
namespace protocol {

namespace {

// An endpoint id in a HELLO is a text the service gave out, as long as a
// name at most; a refusal's reason is a sentence, and never needs more.
constexpr size_t MAX_ID_SIZE = MAX_NAME_TEXT;
// Applied on both sides: the writer cuts a longer reason, the reader rejects it.
constexpr size_t MAX_REFUSE_REASON = 4096;

// Appends the value's bytes in host order and without padding, so both ends must share a byte
// order.
template <typename T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Copies instead of casting the pointer, because fields in the buffer need not be aligned.
template <typename T>
T Get(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Eight bytes: body size (4), kind (2), descriptor count (1), flags (1). The size excludes the
// header, and the caller must append exactly that many bytes, or the reader loses its place in the
// stream.
void PutHeader(std::string& out, size_t body, FrameKind kind, uint8_t fds) {
    Put<uint32_t>(out, static_cast<uint32_t>(body));
    Put<uint16_t>(out, static_cast<uint16_t>(kind));
    Put<uint8_t>(out, fds);
    Put<uint8_t>(out, 0);
}

// The terminator is not part of the size sent; whoever adds up a body must count it separately.
void PutText(std::string& out, const Text& text) {
    if (text.size > 0) out.append(text.data, text.size);
    out.push_back('\0');
}

// The 4 is one terminator for each text. Texts of 5, 3, 0 and 0 bytes with 10 bytes of inline data
// add 8 + 4 + 11 = 23 to the fixed fields. ParseEvent computes the same sum and rejects any
// difference.
size_t EventBodySize(const EventView& event) {
    size_t size = EVENT_FIELDS_SIZE + event.eventName.size + event.type.size + event.appId.size +
                  event.auxText.size + 4;
    if (event.fd < 0) size += event.data.size + 1;
    return size;
}

}  // namespace

size_t EventFrameSize(const EventView& event) { return FRAME_HEADER_SIZE + EventBodySize(event); }

void AppendEventFrame(const EventView& event, std::string& out) {
    out.reserve(out.size() + EventFrameSize(event));
    PutHeader(out, EventBodySize(event), FrameKind::EVENT, event.fd >= 0 ? 1 : 0);
    Put<uint32_t>(out, static_cast<uint32_t>(event.eventName.size));
    Put<uint32_t>(out, static_cast<uint32_t>(event.type.size));
    Put<uint32_t>(out, static_cast<uint32_t>(event.appId.size));
    Put<uint32_t>(out, static_cast<uint32_t>(event.auxText.size));
    Put<int32_t>(out, event.scope);
    // Reserved: ParseEvent refuses anything but 0. It also puts the 64-bit data size at offset 24,
    // where the reader looks for it.
    Put<uint32_t>(out, 0);
    // With a descriptor the bytes are not in the frame, so the size comes from dataSize.
    Put<uint64_t>(out, event.fd >= 0 ? event.dataSize : event.data.size);
    PutText(out, event.eventName);
    PutText(out, event.type);
    PutText(out, event.appId);
    PutText(out, event.auxText);
    if (event.fd < 0) PutText(out, event.data);
}

void AppendHelloFrame(const std::vector<std::string>& endpointIds, std::string& out) {
    // Version and count take 8 bytes, then each id its 4-byte length and its text, unterminated:
    // ids of 3 and 2 bytes make 8 + 7 + 6 = 21.
    size_t body = 8;
    for (const auto& id : endpointIds) body += 4 + id.size();
    PutHeader(out, body, FrameKind::HELLO, 0);
    Put<uint32_t>(out, PROTOCOL_VERSION);
    Put<uint32_t>(out, static_cast<uint32_t>(endpointIds.size()));
    for (const auto& id : endpointIds) {
        Put<uint32_t>(out, static_cast<uint32_t>(id.size()));
        out += id;
    }
}

void AppendWelcomeFrame(std::string& out) { PutHeader(out, 0, FrameKind::WELCOME, 0); }

void AppendRefuseFrame(const std::string& reason, std::string& out) {
    std::string text = reason.substr(0, MAX_REFUSE_REASON);
    PutHeader(out, text.size(), FrameKind::REFUSE, 0);
    out += text;
}

FrameReader::FrameReader(size_t initial) : buffer_(std::max<size_t>(initial, FRAME_HEADER_SIZE)) {}

FrameReader::~FrameReader() {
    // Only descriptors not yet handed out are closed; the earlier ones belong to whoever took
    // their events.
    for (size_t i = fdsBegin_; i < fds_.size(); ++i) close(fds_[i]);
}

// Gains room by reusing consumed space first and growing second. With 256 bytes, 50 of them unread
// at 200 to 250, a want of 100 is met by moving those 50 to the front, which frees 206. Moving or
// growing invalidates the texts of the last event, which point into this buffer.
char* FrameReader::Space(size_t want, size_t& available) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (buffer_.size() - end_ < want && begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() - end_ < want) {
        size_t limit = FRAME_HEADER_SIZE + MAX_FRAME_BODY;
        // Doubling keeps repeated growth cheap. The cap is the largest whole frame, but never less
        // than end_, which would cut off unread bytes; at the cap, available can be smaller than
        // want.
        buffer_.resize(std::min(std::max(buffer_.size() * 2, end_ + want), std::max(limit, end_)));
    }
    available = buffer_.size() - end_;
    return buffer_.data() + end_;
}

void FrameReader::Commit(size_t bytes) { end_ += std::min(bytes, buffer_.size() - end_); }

void FrameReader::PushFd(int fd) {
    // Once all are handed out the list starts afresh, so it does not grow for as long as the
    // connection lives.
    if (fdsBegin_ == fds_.size()) {
        fds_.clear();
        fdsBegin_ = 0;
    }
    fds_.push_back(fd);
}

FrameReader::Result FrameReader::Fail(const char* why) {
    error_ = why;
    return BAD;
}

FrameReader::Result FrameReader::Next() {
    if (event_.fd >= 0) event_.fd = -1;  // handed over with the previous frame
    size_t have = end_ - begin_;
    if (have < FRAME_HEADER_SIZE) return NEED_MORE;
    const char* header = buffer_.data() + begin_;
    uint32_t body = Get<uint32_t>(header);
    uint16_t kind = Get<uint16_t>(header + 4);
    uint8_t fds = Get<uint8_t>(header + 6);
    uint8_t flags = Get<uint8_t>(header + 7);
    // Size and flags are judged from the header alone, before Space sets memory aside for the
    // body.
    if (body > MAX_FRAME_BODY) return Fail("frame larger than any frame may be");
    if (flags != 0) return Fail("unknown frame flags");
    if (have < FRAME_HEADER_SIZE + body) {
        // Room for the whole frame, so that the next read can complete it.
        size_t available;
        Space(FRAME_HEADER_SIZE + body - have, available);
        return NEED_MORE;
    }
    if (fds > 1) return Fail("more than one descriptor for a frame");
    // A frame's descriptor must have been given to PushFd before Next sees the complete frame,
    // otherwise the frame is refused.
    if (fds > fds_.size() - fdsBegin_) return Fail("descriptor missing for a frame");
    const char* p = buffer_.data() + begin_ + FRAME_HEADER_SIZE;
    // The frame is consumed before it is parsed, even if parsing fails. The bytes at p stay in
    // place, as only the index moves.
    begin_ += FRAME_HEADER_SIZE + body;

    Result result;
    switch (static_cast<FrameKind>(kind)) {
    case FrameKind::HELLO:
        result = fds ? Fail("descriptor with a hello") : ParseHello(p, body);
        break;
    case FrameKind::WELCOME:
        result = fds || body ? Fail("malformed welcome") : FRAME;
        break;
    case FrameKind::REFUSE:
        if (fds || body > MAX_REFUSE_REASON) {
            result = Fail("malformed refusal");
        } else {
            refuseReason_.assign(p, body);
            result = FRAME;
        }
        break;
    case FrameKind::EVENT:
        result = ParseEvent(p, body, fds);
        break;
    default:
        result = Fail("unknown frame kind");
    }
    if (result == FRAME) kind_ = static_cast<FrameKind>(kind);
    return result;
}

FrameReader::Result FrameReader::ParseHello(const char* body, size_t size) {
    if (size < 8) return Fail("short hello");
    helloVersion_ = Get<uint32_t>(body);
    uint32_t count = Get<uint32_t>(body + 4);
    if (count > MAX_HELLO_IDS) return Fail("hello names too many endpoints");
    helloIds_.clear();
    size_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        // Here at never exceeds size, so the subtraction cannot wrap. Comparing lengths with what
        // remains also avoids a sum that could overflow.
        if (size - at < 4) return Fail("short hello");
        uint32_t length = Get<uint32_t>(body + at);
        at += 4;
        if (length > MAX_ID_SIZE || size - at < length) return Fail("bad endpoint id in hello");
        helloIds_.emplace_back(body + at, length);
        at += length;
    }
    // The ids must fill the body exactly.
    if (at != size) return Fail("trailing bytes in hello");
    return FRAME;
}

FrameReader::Result FrameReader::ParseEvent(const char* body, size_t size, unsigned fds) {
    if (size < EVENT_FIELDS_SIZE) return Fail("short event");
    uint64_t sizes[4];
    for (int i = 0; i < 4; ++i) sizes[i] = Get<uint32_t>(body + 4 * i);
    int32_t scope = Get<int32_t>(body + 16);
    uint32_t reserved = Get<uint32_t>(body + 20);
    uint64_t dataSize = Get<uint64_t>(body + 24);
    if (reserved != 0) return Fail("unknown event fields");
    // All in 64 bits: four 32-bit sizes cannot overflow it.
    uint64_t expected = EVENT_FIELDS_SIZE + sizes[0] + sizes[1] + sizes[2] + sizes[3] + 4;
    if (sizes[0] + sizes[1] + sizes[2] + sizes[3] > MAX_EVENT_TEXTS)
        return Fail("event texts too large");
    if (fds == 0) {
        // Bounded before it is added, so that a huge 64-bit size cannot wrap the sum below.
        if (dataSize > MAX_FRAME_BODY) return Fail("inline data too large");
        expected += dataSize + 1;
    }
    // This equality keeps the reads below inside the body: every text, the inline data and each
    // terminator are covered by the sum.
    if (expected != size) return Fail("event sizes do not add up");

    const char* at = body + EVENT_FIELDS_SIZE;
    Text* texts[4] = {&event_.eventName, &event_.type, &event_.appId, &event_.auxText};
    for (int i = 0; i < 4; ++i) {
        size_t n = static_cast<size_t>(sizes[i]);
        // Only the byte after the text is checked; zero bytes within it are allowed, so users must
        // go by the size.
        if (at[n] != '\0') return Fail("event text not terminated");
        *texts[i] = {at, n};
        at += n + 1;
    }
    event_.scope = scope;
    event_.dataSize = dataSize;
    if (fds == 0) {
        if (at[dataSize] != '\0') return Fail("event data not terminated");
        event_.data = {at, static_cast<size_t>(dataSize)};
        event_.fd = -1;
    } else {
        event_.data = {};
        // Taken as the last step: if a check above fails, the descriptor stays in the list for the
        // destructor to close. From here on the caller has to close it.
        event_.fd = fds_[fdsBegin_++];
    }
    return FRAME;
}

}  // namespace protocol
}  // namespace tarvik
