// The WebSocket frame layer on bytes (RFC 6455 section 5): decoding a
// client's frame stream into messages and control events, and building the
// server's control frames. No sockets, no Asio: the message layer on the
// socket feeds it bytes, and tests and fuzz targets reach it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "relay/payload.hpp"

namespace quelvant::ws {

enum Opcode : std::uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
};

// What FrameReader::nextRun decodes: the server's frames of `messages`
// messages back to back in `buf`, from its data() on (its size counts them
// all); ends[i] is where message i's frame ends, counted from data(), kept in
// the same storage past the frames.
struct SealedRun {
    PayloadRef buf;
    const std::uint32_t* ends = nullptr;
    std::uint32_t messages = 0;
    std::uint64_t payloadBytes = 0;
};

struct ReadEvent {
    enum class Kind {
        NeedMore,  // all input consumed, nothing complete yet
        Message,   // a whole data message
        Ping,      // `control` holds the payload to echo in a pong
        Close,     // the peer's valid close frame: `closeCode` (1005 if empty), `control` = reason
        Fail,      // the read fails: `error`; a close frame to send when `sendCode` != 0
    };
    Kind kind = Kind::NeedMore;
    std::uint8_t opcode = 0;  // Message: kText or kBinary
    PayloadRef message;       // Message: the payload (null when payloads are not kept)
    std::string control;
    std::uint16_t closeCode = 0;
    bool emptyClose = false;
    std::uint16_t sendCode = 0;
    std::string sendReason;
    std::string error;
};

class FrameReader {
  public:
    explicit FrameReader(std::size_t maxMessage) : maxMessage_(maxMessage) {}

    // Consumes bytes from the front of `in` until an event completes, the input
    // runs out, or `maxFrames` frames have completed without one (both NeedMore:
    // pongs and frames that complete no message are frames all the same, and a
    // caller that bounds its work must be able to stop between them). After Fail
    // the reader stays failed.
    ReadEvent next(std::span<const std::uint8_t>& in, std::size_t maxFrames = SIZE_MAX);
    // The usual message of a backend in one step: when `in` begins with a whole
    // unfragmented text or binary frame within the limit, and the reader is
    // between messages and keeps payloads, decodes it into `out` and returns
    // true; else consumes nothing and returns false, and next() is the way on.
    // next() takes this way itself whenever it can.
    bool nextWhole(std::span<const std::uint8_t>& in, PayloadRef& out);
    // Many of those at once, as the hub would seal them: the frames nextWhole
    // takes that come first in `in`, each of at most kRunFrameMax payload
    // bytes, at most `maxFrames` of them and kRunBytes of output in all, are
    // decoded straight into the server's frames (FIN, `opcode`, unmasked),
    // back to back in one new buffer, with no payload per message. `lead`,
    // when given, is a sealed payload whose frame goes first, as the run's
    // first message. False, with nothing consumed, when no frame is taken.
    bool nextRun(std::span<const std::uint8_t>& in, std::size_t maxFrames, std::uint8_t opcode,
                 const Payload* lead, SealedRun& out);
    static constexpr std::size_t kRunFrameMax = 4 * 1024;
    static constexpr std::size_t kRunBytes = 64 * 1024;
    // Frames completed so far, of every kind.
    std::uint64_t frames() const { return frames_; }

    // Whether message payloads are assembled; when not, messages still count
    // against the size limit and come out with a null payload.
    void keepPayloads(bool keep) { keep_ = keep; }
    // A control frame's header is in, its payload not yet complete.
    bool inControlFrame() const { return state_ == State::Payload && (opcode_ & 0x8) != 0; }
    // Bytes of a frame header or payload are pending. Only the fuzz target
    // (fuzz/frame_fuzz.cpp) asks; the server does not.
    bool midFrame() const { return state_ == State::Payload || hdrLen_ > 0; }
    bool failed() const { return state_ == State::Failed; }
    // Between messages with no byte of the next frame read, not failed and not
    // skipping: a new reader with the same settings would go on the same way
    // (its frame count aside).
    bool atRest() const {
        return state_ == State::Header && hdrLen_ == 0 && !inMessage_ && !discard_;
    }

    // After a failure, for the close wait: skips the rest of the offending
    // frame (when its length is known) and reads on in close-wait mode.
    // Returns false when the stream position is lost.
    bool recoverForDrain();

    // "failed to get reader: " between messages, "failed to read: " inside one.
    std::string_view prefix() const;

    // The read failure for a stream that ended (`eof`) or failed with `cause`
    // at the current position.
    std::string streamEndError(bool eof, std::string_view cause) const;

  private:
    enum class State { Header, Payload, Failed };

    ReadEvent fail(std::uint16_t code, std::string reason, std::string error);
    ReadEvent controlFail(std::string reason);
    bool readHeader(std::span<const std::uint8_t>& in, ReadEvent& ev, bool& ok);
    ReadEvent frameDone();

    std::size_t maxMessage_;
    bool keep_ = true;
    // Close-wait mode (recoverForDrain): data frames are skipped whole (no
    // message rules, no size limit); header, mask and control-frame rules still apply.
    bool discard_ = false;
    State state_ = State::Header;

    std::uint8_t hdr_[14]{};
    std::uint8_t hdrLen_ = 0;

    // Current frame.
    bool fin_ = false;
    std::uint8_t opcode_ = 0;
    std::uint8_t mask_[4]{};
    std::uint64_t remaining_ = 0;
    std::uint64_t offset_ = 0;  // payload bytes of this frame read so far (mask phase)
    bool lost_ = false;         // the failure left no frame boundary to resume at

    // Current message.
    bool inMessage_ = false;
    bool skipping_ = false;  // data frame skipped in close-wait mode
    std::uint8_t msgOpcode_ = 0;
    std::size_t msgBytes_ = 0;
    PayloadRef msg_;

    std::string control_;
    std::uint64_t frames_ = 0;
};

// XORs `data` with the masking key, `offset` being the position of data[0]
// within the frame's payload (RFC 6455 5.3).
void unmask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4], std::uint64_t offset);

// A server control frame: FIN, unmasked, payload at most 125 bytes.
std::string controlFrame(std::uint8_t opcode, std::string_view payload);
// A close frame with code and reason; `empty` gives the empty payload that
// answers an empty close frame.
std::string closeFrame(std::uint16_t code, std::string_view reason, bool empty = false);

}  // namespace quelvant::ws
