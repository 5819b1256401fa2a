/*
 * Decodes a client's masked frame stream and builds the server's control and close frames. next()
 * first tries nextWhole, a one-step path for a whole small text or binary frame. Otherwise it
 * loops: readHeader gathers and checks the header and sets up the frame, payload bytes go to
 * control_, to the message buffer or nowhere, and frameDone turns a finished frame into an event.
 * fail() puts the reader in Failed, which only recoverForDrain leaves, to skip the rest of the
 * frame in close-wait mode. nextRun decodes a batch of whole frames straight into one buffer of
 * server frames.
 */
#include "connection/frame.hpp"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "connection/close_reasons.hpp"

namespace quelvant::ws {

namespace {

// `n` bytes of `src` into `dst` (the same place, or not overlapping), unmasked
// as the payload bytes from `offset` on, 8 bytes at a time.
void unmaskInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                const std::uint8_t key[4], std::uint64_t offset) {
    std::uint8_t k[8];
    // The key rotated to the payload phase and written twice: with offset 2, k is key[2], key[3],
    // key[0], key[1], then the same four again.
    for (int i = 0; i < 8; ++i) k[i] = key[(offset + static_cast<std::uint64_t>(i)) & 3];
    std::uint64_t k64;
    std::memcpy(&k64, k, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= k64;
        std::memcpy(dst + i, &w, 8);
    }
    // k repeats every 4 bytes, so k[i & 7] keeps the phase the word loop used.
    for (; i < n; ++i) dst[i] = src[i] ^ k[i & 7];
}

// unmaskInto for a whole payload (the key's phase starts at 0), 16 bytes at a
// time where SSE2 is there: the reader's hottest loop.
inline void unmaskWhole(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                        const std::uint8_t* key) {
    std::uint32_t k4;
    std::memcpy(&k4, key, 4);
    // Both halves are equal, so in memory this is the key twice on either byte order.
    const std::uint64_t k64 = (std::uint64_t{k4} << 32) | k4;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i k128 = _mm_set1_epi32(static_cast<int>(k4));
    for (; i + 16 <= n; i += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(w, k128));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= k64;
        std::memcpy(dst + i, &w, 8);
    }
    // The phase starts at 0 here, so the tail takes key[i & 3].
    for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

// Whether `p` (with `avail` bytes) begins a whole frame of the usual kind: FIN,
// text or binary, masked, a 7- or 16-bit length of at most `maxLen`, all of
// it there. Then `length` is its payload's and `head` its header's size.
bool wholeFrameAt(const std::uint8_t* p, std::size_t avail, std::size_t maxLen, std::size_t& length,
                  std::size_t& head) {
    // Six bytes is the smallest masked header: two bytes plus the four-byte key.
    if (avail < 6) return false;
    const std::uint8_t b0 = p[0], b1 = p[1];
    // Only a final text or binary frame with no RSV bit set passes, and only if the mask bit is
    // set.
    if ((b0 != (0x80 | kText) && b0 != (0x80 | kBinary)) || (b1 & 0x80) == 0) return false;
    length = b1 & 0x7f;
    head = 6;
    // 64-bit lengths go through next(); this path handles 7- and 16-bit lengths only.
    if (length == 127) return false;
    if (length == 126) {
        if (avail < 8) return false;
        length = (std::size_t{p[2]} << 8) | p[3];
        head = 8;
    }
    // avail is at least head here (checked above), so the subtraction cannot wrap.
    return length <= maxLen && avail - head >= length;
}

}  // namespace

void unmask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4], std::uint64_t offset) {
    unmaskInto(data, data, n, key, offset);
}

std::string controlFrame(std::uint8_t opcode, std::string_view payload) {
    std::string f;
    f.reserve(2 + payload.size());
    f.push_back(static_cast<char>(0x80 | opcode));
    // The length goes in the 7-bit field alone, so callers keep the payload at 125 bytes or fewer.
    f.push_back(static_cast<char>(payload.size()));
    f.append(payload);
    return f;
}

std::string closeFrame(std::uint16_t code, std::string_view reason, bool empty) {
    if (empty) return controlFrame(kClose, {});
    std::string p;
    // The code is written big-endian, ahead of the reason.
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    p.append(reason);
    return controlFrame(kClose, p);
}

std::string_view FrameReader::prefix() const {
    return inMessage_ ? kRead : kGetReader;
}

ReadEvent FrameReader::fail(std::uint16_t code, std::string reason, std::string error) {
    state_ = State::Failed;
    // A partly assembled message is dropped; no event after a failure carries it.
    msg_.reset();
    ReadEvent ev;
    ev.kind = ReadEvent::Kind::Fail;
    ev.sendCode = code;
    ev.sendReason = std::move(reason);
    ev.error = std::move(error);
    return ev;
}

ReadEvent FrameReader::controlFail(std::string reason) {
    std::string error(prefix());
    error += errHandleControl(opcode_, reason);
    return fail(kProtocolError, std::move(reason), std::move(error));
}

std::string FrameReader::streamEndError(bool eof, std::string_view cause) const {
    std::string error;
    // A failure inside a control frame's payload is reported as a failure to handle that control
    // frame.
    if (state_ == State::Payload && (opcode_ & 0x8) != 0) {
        error = std::string(prefix()) +
                errHandleControl(opcode_, std::string(kFramePayload) +
                                              std::string(eof ? "unexpected EOF" : cause));
        return error;
    }
    // Data frames skipped in close-wait mode count as between messages.
    const bool inside = inMessage_ || (state_ == State::Payload && !skipping_);
    error = inside ? kRead : kGetReader;
    if (state_ == State::Payload) {
        error += kFramePayload;
        error += eof ? "unexpected EOF" : cause;
    } else {
        error += kFrameHeader;
        // A stream that ends exactly at a frame boundary is a plain EOF; one that ends inside a
        // header is an unexpected EOF.
        error += eof ? (hdrLen_ > 0 ? "unexpected EOF" : "EOF") : cause;
    }
    return error;
}

// Gathers the header; on success validates it in the fixed order and sets up
// the frame. Returns false when more bytes are needed (or `ev` is a Fail).
bool FrameReader::readHeader(std::span<const std::uint8_t>& in, ReadEvent& ev, bool& ok) {
    ok = false;
    // The header's size is known only as it arrives: 2 bytes, then 2 or 8 for the extended length
    // and 4 for the key. A masked frame with length code 126 needs 2 + 2 + 4 = 8.
    auto want = [&]() -> std::size_t {
        if (hdrLen_ < 2) return 2;
        std::size_t n = 2;
        const std::uint8_t len7 = hdr_[1] & 0x7f;
        if (len7 == 126) n += 2;
        if (len7 == 127) n += 8;
        if (hdr_[1] & 0x80) n += 4;
        return n;
    };
    // want() is re-evaluated after each copy, since the first two bytes decide the rest.
    while (hdrLen_ < want()) {
        if (in.empty()) return false;
        const std::size_t take = std::min(want() - hdrLen_, in.size());
        std::memcpy(hdr_ + hdrLen_, in.data(), take);
        hdrLen_ = static_cast<std::uint8_t>(hdrLen_ + take);
        in = in.subspan(take);
    }
    const std::uint8_t b0 = hdr_[0], b1 = hdr_[1];
    const std::uint8_t len7 = b1 & 0x7f;
    std::size_t pos = 2;
    std::uint64_t length = len7;
    if (len7 == 126) {
        length = (std::uint64_t{hdr_[2]} << 8) | hdr_[3];
        pos = 4;
    } else if (len7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | hdr_[2 + i];
        pos = 10;
    }
    const bool masked = (b1 & 0x80) != 0;
    if (masked) std::memcpy(mask_, hdr_ + pos, 4);
    // The next header is gathered from scratch.
    hdrLen_ = 0;

    fin_ = (b0 & 0x80) != 0;
    opcode_ = b0 & 0x0f;
    remaining_ = length;
    offset_ = 0;
    // A 64-bit length with its top bit set fails, and lost_ marks that no boundary is left to skip
    // to.
    if (length >> 63) {
        lost_ = true;
        ev = fail(0, {},
                  std::string(prefix()) + std::string(kFrameHeader) + errNegativeLength(length));
        return false;
    }
    if (b0 & 0x70) {
        std::string r = reasonRsv(b0 & 0x40, b0 & 0x20, b0 & 0x10);
        ev = fail(kProtocolError, r, std::string(prefix()) + r);
        return false;
    }
    // RFC 6455 5.3: every frame from a client is masked.
    if (!masked) {
        ev = fail(0, {}, std::string(prefix()) + std::string(kErrUnmasked));
        return false;
    }
    // Opcodes 3 to 7 and 11 to 15 are reserved.
    if (opcode_ > kBinary && (opcode_ < kClose || opcode_ > kPong)) {
        std::string r = reasonUnknownOpcode(opcode_);
        ev = fail(kProtocolError, r, std::string(prefix()) + r);
        return false;
    }
    if (opcode_ & 0x8) {
        // RFC 6455 5.5: control frames carry at most 125 bytes and are never fragmented.
        if (length > 125) {
            ev = controlFail(reasonControlLength(length));
            return false;
        }
        if (!fin_) {
            ev = controlFail(std::string(kReasonFragmentedControl));
            return false;
        }
        control_.clear();
    } else if (discard_) {
        // Close-wait mode: data frames are skipped without the message rules or the size limit.
        skipping_ = true;
    } else {
        skipping_ = false;
        // A continuation must follow an unfinished message, and a new text or binary frame must
        // not.
        if (opcode_ == kContinuation && !inMessage_) {
            std::string r(kReasonContinuationFirst);
            ev = fail(kProtocolError, r, std::string(kGetReader) + r);
            return false;
        }
        if (opcode_ != kContinuation && inMessage_) {
            std::string r(kReasonUnfinished);
            ev = fail(kProtocolError, r, std::string(kRead) + r);
            return false;
        }
        if (opcode_ != kContinuation) {
            inMessage_ = true;
            msgOpcode_ = opcode_;
            msgBytes_ = 0;
        }
        if (keep_) {
            // Never hold more than the limit allows, whatever the header declares.
            const std::size_t cap = static_cast<std::size_t>(
                std::min<std::uint64_t>(msgBytes_ + length, maxMessage_ + 1));
            if (!msg_) {
                msg_.reset(Payload::create(std::max<std::size_t>(cap, 16)));
            } else if (cap > msg_->capacity()) {
                // Capacity at least doubles to keep regrowth rare, but never beyond the limit plus
                // one.
                const std::size_t grown =
                    std::min(std::max(cap, msg_->capacity() * 2), maxMessage_ + 1);
                msg_.reset(Payload::grow(msg_.release(), grown, msgBytes_));
            }
        }
    }
    state_ = State::Payload;
    ok = true;
    return true;
}

ReadEvent FrameReader::frameDone() {
    state_ = State::Header;
    ReadEvent ev;
    if (opcode_ & 0x8) {
        if (opcode_ == kPing) {
            ev.kind = ReadEvent::Kind::Ping;
            ev.control = std::move(control_);
            control_.clear();
        } else if (opcode_ == kClose) {
            // An empty close frame stands for status 1005 and is answered with an empty one.
            if (control_.empty()) {
                ev.kind = ReadEvent::Kind::Close;
                ev.closeCode = kNoStatusRcvd;
                ev.emptyClose = true;
            } else if (control_.size() == 1) {
                return controlFail(reasonCloseTooSmall(control_));
            } else {
                // The status code is big-endian in the first two payload bytes; the rest is the
                // reason.
                const unsigned code =
                    (static_cast<unsigned>(static_cast<std::uint8_t>(control_[0])) << 8) |
                    static_cast<std::uint8_t>(control_[1]);
                if (!peerMaySend(code)) return controlFail(reasonInvalidCloseCode(code));
                ev.kind = ReadEvent::Kind::Close;
                ev.closeCode = static_cast<std::uint16_t>(code);
                ev.control = control_.substr(2);
            }
        }
        return ev;  // a pong leaves NeedMore: the caller reads on
    }
    // A skipped frame or a non-final fragment completes nothing: NeedMore.
    if (skipping_ || !fin_) return ev;
    inMessage_ = false;
    ev.kind = ReadEvent::Kind::Message;
    ev.opcode = msgOpcode_;
    // The buffer's size becomes the bytes actually assembled.
    if (msg_) msg_->setSize(msgBytes_);
    ev.message = std::move(msg_);
    return ev;
}

bool FrameReader::recoverForDrain() {
    discard_ = true;
    inMessage_ = false;
    msg_.reset();
    // Not failed: the reader only switches to discard mode, and a data frame already in its
    // payload is skipped from here on.
    if (state_ != State::Failed) {
        if (state_ == State::Payload && (opcode_ & 0x8) == 0) skipping_ = true;
        return true;
    }
    // Unless the length was unreadable, the failing frame's header was read in full, so its
    // boundary is known.
    if (lost_) return false;
    // The failing frame's control payload, if any, was complete: nothing to skip then.
    if (remaining_ > 0) {
        state_ = State::Payload;
        opcode_ = kBinary;
        skipping_ = true;
    } else {
        state_ = State::Header;
    }
    return true;
}

// The usual frame of a backend: a whole unfragmented text or binary message of
// at most 65535 bytes, masked, within the limit, all of it in `in`. It passes
// every check of readHeader by its first two bytes, so it is decoded here in
// one step, without gathering the header or a pass through frameDone.
bool FrameReader::nextWhole(std::span<const std::uint8_t>& in, PayloadRef& out) {
    std::size_t length = 0, head = 0;
    // Only between messages with payloads kept; a fragment or a skip in progress goes through
    // next().
    if (!atRest() || !keep_ || !wholeFrameAt(in.data(), in.size(), maxMessage_, length, head))
        return false;
    // The key is the header's last four bytes.
    std::memcpy(mask_, in.data() + head - 4, 4);
    fin_ = true;
    opcode_ = in[0] & 0x0f;
    remaining_ = 0;
    // The state after a whole frame read the long way: nothing remaining and the phase at the
    // payload's end.
    offset_ = length;
    // Carved: a backend's small messages share a few blocks instead of an
    // allocation each.
    out.reset(Payload::carve(std::max<std::size_t>(length, 16)));
    unmaskWhole(out->data(), in.data() + head, length, mask_);
    out->setSize(length);
    in = in.subspan(head + length);
    ++frames_;
    return true;
}

bool FrameReader::nextRun(std::span<const std::uint8_t>& in, std::size_t maxFrames,
                          std::uint8_t opcode, const Payload* lead, SealedRun& out) {
    if (!atRest() || !keep_) return false;
    // First the frames' headers alone: the buffer is made at its exact size.
    const std::uint8_t* const src = in.data();
    const std::size_t avail = in.size();
    const std::size_t frameMax = std::min(maxMessage_, kRunFrameMax);
    std::size_t used = 0, frames = 0, bytes = lead ? lead->frame().size() : 0;
    std::size_t length = 0, head = 0;
    while (frames < maxFrames && wholeFrameAt(src + used, avail - used, frameMax, length, head)) {
        // A server frame's header is 2 bytes for up to 125 payload bytes and 4 above: a 200-byte
        // payload becomes 204 bytes. Lengths here stay under 65536 because frameMax is at most
        // kRunFrameMax.
        const std::size_t outLen = (length <= 125 ? 2 : 4) + length;
        // The output limit counts the lead's frame too.
        if (bytes + outLen > kRunBytes) break;
        bytes += outLen;
        used += head + length;
        ++frames;
    }
    if (frames == 0) return false;
    const std::size_t messages = frames + (lead ? 1 : 0);
    std::uint32_t* ends = nullptr;
    // createRun also provides the storage for the per-message end offsets it returns in `ends`.
    Payload* buf = Payload::createRun(bytes, messages, ends);
    std::uint8_t* const d = buf->data();
    std::size_t at = 0, m = 0;
    std::uint64_t payloadBytes = 0;
    if (lead) {
        const auto f = lead->frame();
        std::memcpy(d, f.data(), f.size());
        at = f.size();
        ends[m++] = static_cast<std::uint32_t>(at);
        payloadBytes += lead->size();
    }
    const std::uint8_t* s = src;
    for (std::size_t i = 0; i < frames; ++i) {
        // The second pass re-parses frames the first pass already accepted, now writing them out.
        wholeFrameAt(s, static_cast<std::size_t>(src + used - s), frameMax, length, head);
        at += Payload::writeFrameHead(d + at, opcode, length);
        // Each frame is unmasked with its own key, the four bytes just before its payload.
        unmaskWhole(d + at, s + head, length, s + head - 4);
        at += length;
        ends[m++] = static_cast<std::uint32_t>(at);
        payloadBytes += length;
        if (i + 1 == frames) {  // the reader's state after a whole frame, as nextWhole leaves it
            std::memcpy(mask_, s + head - 4, 4);
            opcode_ = s[0] & 0x0f;
        }
        s += head + length;
    }
    buf->setSize(bytes);
    fin_ = true;
    remaining_ = 0;
    // `length` is the last frame's, as nextWhole would have left it.
    offset_ = length;
    frames_ += frames;
    in = in.subspan(used);
    out.buf.reset(buf);
    out.ends = ends;
    out.messages = static_cast<std::uint32_t>(messages);
    out.payloadBytes = payloadBytes;
    return true;
}

ReadEvent FrameReader::next(std::span<const std::uint8_t>& in, std::size_t maxFrames) {
    ReadEvent ev;
    // The one-step path, whenever the input begins with a frame it takes.
    if (nextWhole(in, ev.message)) {
        ev.kind = ReadEvent::Kind::Message;
        ev.opcode = opcode_;
        return ev;
    }
    for (std::size_t done = 0;;) {
        if (state_ == State::Failed) {
            ev.kind = ReadEvent::Kind::Fail;
            ev.error = "read after failure";
            return ev;
        }
        if (state_ == State::Header) {
            bool ok = false;
            // readHeader returns false both for a partial header (ev still NeedMore) and for a
            // failure (ev a Fail).
            if (!readHeader(in, ev, ok)) return ev;  // NeedMore or Fail
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        if (opcode_ & 0x8) {
            // A control payload may arrive in pieces; each piece is unmasked at its own offset
            // into the frame.
            const std::size_t at = control_.size();
            control_.append(reinterpret_cast<const char*>(in.data()), take);
            unmask(reinterpret_cast<std::uint8_t*>(control_.data()) + at, take, mask_, offset_);
        } else if (!skipping_) {
            // Count only up to the first byte past the limit: that byte decides.
            const std::size_t room = maxMessage_ + 1 - msgBytes_;
            const std::size_t use = std::min(take, room);
            // When payloads are not kept, bytes are only counted against the limit.
            if (keep_) {
                std::memcpy(msg_->data() + msgBytes_, in.data(), use);
                unmask(msg_->data() + msgBytes_, use, mask_, offset_);
            }
            msgBytes_ += use;
            if (msgBytes_ > maxMessage_) {
                in = in.subspan(use);
                remaining_ -= use;
                std::string r(kReasonReadLimited);
                return fail(kMessageTooBig, r, std::string(kRead) + r);
            }
        }
        in = in.subspan(take);
        remaining_ -= take;
        offset_ += take;
        // The frame's payload is not all in yet.
        if (remaining_ > 0) return ev;  // NeedMore
        ++frames_;
        ev = frameDone();
        // A completed frame with no event loops on, until maxFrames of them have completed.
        if (ev.kind != ReadEvent::Kind::NeedMore || ++done >= maxFrames) return ev;
    }
}

}  // namespace quelvant::ws
