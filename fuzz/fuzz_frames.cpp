// SPDX-License-Identifier: MIT
// Fuzzes the reader of the frames that launchers send each other. The input
// is the byte stream of one connection; its first byte says how the bytes
// arrive (in pieces of 1 to 256 bytes) and whether a descriptor comes with
// each piece. Besides "no crash, no leak": every frame the reader accepts is
// exactly what the writer makes of what was read, and takes exactly its own
// bytes of the stream, so that nothing a peer sends can mean two things.
#include "Frame.h"
#include "FuzzChecks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

namespace protocol = tarvik::protocol;
using tarvik_fuzz::Require;

// The frame as the writer writes what the reader read.
std::string Rewrite(const protocol::FrameReader& reader) {
    std::string out;
    switch (reader.Kind()) {
    case protocol::FrameKind::HELLO: {
        protocol::AppendHelloFrame(reader.HelloIds(), out);
        // The version is the reader's to judge, not the writer's.
        uint32_t version = reader.HelloVersion();
        std::memcpy(&out[protocol::FRAME_HEADER_SIZE], &version, sizeof version);
        break;
    }
    case protocol::FrameKind::WELCOME:
        protocol::AppendWelcomeFrame(out);
        break;
    case protocol::FrameKind::REFUSE:
        protocol::AppendRefuseFrame(reader.RefuseReason(), out);
        break;
    case protocol::FrameKind::EVENT:
        protocol::AppendEventFrame(reader.Event(), out);
        break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 256;
    const bool withFds = (data[0] & 1) != 0;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    protocol::FrameReader reader(16);
    size_t consumed = 0;
    for (size_t at = 0; at < stream.size(); at += step) {
        size_t n = std::min(step, stream.size() - at), room = 0;
        char* space = reader.Space(n, room);
        Require(room >= n, "the reader makes room for what is read");
        std::memcpy(space, stream.data() + at, n);
        reader.Commit(n);
        if (withFds) reader.PushFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        protocol::FrameReader::Result r;
        while ((r = reader.Next()) == protocol::FrameReader::FRAME) {
            const std::string frame = Rewrite(reader);
            Require(stream.compare(consumed, frame.size(), frame) == 0, "a frame reads back as its own bytes");
            consumed += frame.size();
            if (reader.Kind() == protocol::FrameKind::EVENT && reader.Event().fd >= 0) close(reader.Event().fd);
        }
        if (r == protocol::FrameReader::BAD) {
            Require(!reader.Error().empty(), "a refused frame says why");
            return 0;
        }
    }
    Require(consumed <= stream.size(), "no frame takes more than was read");
    return 0;
}
