// The read side of a load-generator connection: the upgrade answer and its
// Sec-WebSocket-Accept, then the server's frames: the acknowledgement, relayed messages
// (sequence, loss and latency accounting), pings and the close frame.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "worker.hpp"

namespace quelvant::bench {

namespace {

// Cap on the bytes buffered while the blank line ending the upgrade answer has not arrived; it is
// checked only when that line is missing, so a longer answer that already holds it is still read.
constexpr size_t kMaxUpgradeAnswer = 16 * 1024;
// The acknowledgement must match these bytes exactly: any extra whitespace or a different key
// order fails the connection.
constexpr std::string_view kAck = "{\"status\":\"ok\"}";

// Takes a copy and keeps its length, so offsets found in the result also index the original; the
// unsigned char cast keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace

// Tracks sequence numbers below or ahead of next_ with a ring of kRing bits, one per recent
// number, that records whether it arrived.
void SeqTracker::slow(uint64_t s) {
    if (s < next_) {
        // With no ring, or a number older than the window, there is no bit to consult, so it
        // counts as a duplicate.
        if (!ring_ || next_ - s > kRing) {
            ++dups_;  // everything below next_ arrived once before the ring was made
            return;
        }
        // A bitset reference, so the assignment below writes into the ring.
        auto bit = (*ring_)[s % kRing];
        if (bit) {
            ++dups_;
        } else {
            bit = true;
            ++reordered_;
            ++distinct_;
        }
        return;
    }
    // The ring is made on the first number at or above next_, with all bits set so that earlier
    // numbers read as already arrived.
    if (!ring_) {
        ring_ = std::make_unique<std::bitset<kRing>>();
        ring_->set();  // every slot below next_ arrived
    }
    // A jump of a whole window or more leaves no earlier bit worth keeping.
    if (s - next_ >= kRing) {
        ring_->reset();
    } else {
        // Skipped numbers are marked missing so a late arrival counts as reordered. For example,
        // with next_ = 5 and s = 8, slots 5, 6 and 7 become false and next_ becomes 9; a later 6
        // finds false and is counted as reordered.
        for (uint64_t k = next_; k < s; ++k) (*ring_)[k % kRing] = false;  // a gap, so far
    }
    (*ring_)[s % kRing] = true;
    next_ = s + 1;
    ++distinct_;
}

void Worker::on_readable(Conn* c) {
    // Outside the upgrade, the partial frame left in inbuf is copied to the front of rbuf_ so
    // parse sees it joined to the new bytes.
    size_t have = 0;
    if (c->st != Conn::St::Upgrading && !c->inbuf.empty()) {
        have = c->inbuf.size();
        std::memcpy(rbuf_.data(), c->inbuf.data(), have);
        c->inbuf.clear();
    }
    ssize_t n = ::read(c->fd, rbuf_.data() + have, kReadChunk);
    if (n <= 0) {
        // Nothing was read, but inbuf was already cleared, so the leftover is put back; n == 0
        // means the server ended the stream.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            c->inbuf.assign(reinterpret_cast<char*>(rbuf_.data()), have);
            return;
        }
        bool open = c->st == Conn::St::Open;
        fail(c, open ? "connection closed by the server"
                     : "connection closed before the acknowledgement");
        return;
    }
    // One timestamp serves every frame of this read, both for message latency and connect latency.
    now_ = now_ns();
    if (c->st == Conn::St::Upgrading) {
        c->inbuf.append(reinterpret_cast<char*>(rbuf_.data()), size_t(n));
        on_upgrade_answer(c);
        return;
    }
    size_t total = have + size_t(n);
    size_t used = parse(c, rbuf_.data(), total);
    // The unparsed tail is an incomplete frame, kept for the next read.
    if (c->st != Conn::St::Closed && used < total) {
        c->inbuf.assign(reinterpret_cast<char*>(rbuf_.data()) + used, total - used);
    }
    // With no rate set, a backend connection publishes again whenever a read finds its output
    // queue empty.
    if (c->backend && cfg_.rate == 0 && c->st == Conn::St::Open && c->out.empty()) {
        publish_window(c);
    }
}

void Worker::on_upgrade_answer(Conn* c) {
    size_t end = c->inbuf.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (c->inbuf.size() > kMaxUpgradeAnswer) fail(c, "upgrade answer too long");
        return;
    }
    // The head keeps the CRLF ending the last header line, so the search for a value's end always
    // finds one.
    std::string head = c->inbuf.substr(0, end + 2);
    std::string status = head.substr(0, head.find("\r\n"));
    // A prefix test on the status line.
    if (status.rfind("HTTP/1.1 101", 0) != 0) {
        fail(c, "upgrade refused: " + status);
        return;
    }
    // Header names are matched without regard to case, but the value is cut from head because
    // base64 is case-sensitive.
    std::string low = lower(head);
    size_t k = low.find("\r\nsec-websocket-accept:");
    std::string got;
    if (k != std::string::npos) {
        // 23 is the length of "\r\nsec-websocket-accept:".
        size_t v = k + 23;
        size_t e = head.find("\r\n", v);
        got = head.substr(v, e - v);
        // A value of only blanks becomes empty; the following erase then removes nothing.
        got.erase(0, got.find_first_not_of(" \t"));
        got.erase(got.find_last_not_of(" \t") + 1);
    }
    // A missing header leaves got empty.
    if (got != c->expect_accept) {
        fail(c, "wrong Sec-WebSocket-Accept: '" + got + "'");
        return;
    }
    // Bytes after the blank line are frames the server sent in the same read.
    std::string rest = c->inbuf.substr(end + 4);
    c->inbuf.clear();
    // The state changes before the hello is sent, so an acknowledgement in rest is parsed in
    // AwaitAck.
    c->st = Conn::St::AwaitAck;
    std::string hello = std::string("{\"roomId\":\"") + cfg_.rooms[c->room] +
                        "\",\"isBackend\":" + (c->backend ? "true" : "false") + "}";
    send_frame(c, 0x1, reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    // send_frame may have closed the connection.
    if (c->st == Conn::St::Closed || rest.empty()) return;
    // parse unmasks payloads in place, so it needs this mutable copy rather than inbuf.
    size_t used = parse(c, reinterpret_cast<uint8_t*>(rest.data()), rest.size());
    // From now on, on_readable puts this leftover in front of the next read.
    if (c->st != Conn::St::Closed) c->inbuf = rest.substr(used);
}

// Handles the whole frames in p[0, n) and returns how many bytes they took.
size_t Worker::parse(Conn* c, uint8_t* p, size_t n) {
    size_t i = 0;
    // Each break leaves i at the start of an incomplete frame, which the caller keeps.
    while (n - i >= 2) {
        uint8_t b0 = p[i], b1 = p[i + 1];
        uint64_t len = b1 & 0x7f;
        size_t h = 2;
        if (len == 126) {
            if (n - i < 4) break;
            len = uint64_t(p[i + 2]) << 8 | p[i + 3];
            h = 4;
        } else if (len == 127) {
            if (n - i < 10) break;
            len = 0;
            for (size_t k = 0; k < 8; ++k) len = len << 8 | p[i + 2 + k];
            h = 10;
        }
        // Checked before waiting for the payload, so a huge claimed length fails at once;
        // returning n discards the rest.
        if (len > kMaxFrame) {
            ++proto_;
            fail(c, "frame length " + std::to_string(len) + " from the server");
            return n;
        }
        bool masked = b1 & 0x80;
        if (masked) ++proto_;  // RFC 6455 5.1: a server must not mask; read it anyway
        size_t mh = h + (masked ? 4 : 0);
        if (n - i < mh + len) break;
        uint8_t* pay = p + i + mh;
        if (masked) {
            const uint8_t* key = p + i + h;
            // Unmasks in place, cycling through the 4 key bytes.
            for (size_t j = 0; j < len; ++j) pay[j] ^= key[j & 3];
        }
        i += mh + size_t(len);
        // The frame is still dispatched; continuation frames (opcode 0) fall to the default case.
        if (!(b0 & 0x80)) ++proto_;  // the relay sends every message as one frame
        switch (b0 & 0x0f) {
            case 0x2:
                on_data(c, pay, size_t(len));
                break;
            case 0x1:
                on_text(c, pay, size_t(len));
                break;
            case 0x8:
                on_close_frame(c, pay, size_t(len));
                // Bytes after a close frame are ignored.
                return n;
            case 0x9:
                send_frame(c, 0xA, pay, size_t(len));  // RFC 6455 5.5.2: answer with a pong
                break;
            case 0xA:
                break;
            default:
                ++proto_;
        }
        // A handler may have failed the connection, and its state must not be touched further.
        if (c->st == Conn::St::Closed) return n;
    }
    return i;
}

void Worker::on_data(Conn* c, const uint8_t* p, size_t n) {
    ++recv_msgs_;
    recv_bytes_ += n;
    // A payload carries a little-endian sequence number and send time in its first 16 bytes; a
    // shorter one is still counted as received.
    if (n < 16) {
        ++proto_;
        return;
    }
    c->seq.on(get_u64le(p));
    uint64_t sent_at = get_u64le(p + 8);
    // A send time later than now_ is dropped rather than wrapping to a huge unsigned latency.
    if (measuring_ && now_ >= sent_at) latency.record(now_ - sent_at);
}

void Worker::on_text(Conn* c, const uint8_t* p, size_t n) {
    std::string_view text(reinterpret_cast<const char*>(p), n);
    if (c->st != Conn::St::AwaitAck) {
        ++proto_;  // the relay sends one text message per connection: the acknowledgement
        return;
    }
    if (text != kAck) {
        fail(c, "unexpected acknowledgement: " + std::string(text.substr(0, 80)));
        return;
    }
    c->st = Conn::St::Open;
    c->acked = true;
    // Runs once per connection, since the state leaves AwaitAck.
    --pending_;
    ++(c->backend ? acked_b_ : acked_c_);
    connect_latency.record(now_ - c->t_start);
}

void Worker::on_close_frame(Conn* c, const uint8_t* p, size_t n) {
    // Big-endian close code; 1005 (no status) when fewer than 2 bytes, and a 1-byte payload also
    // yields an empty reason.
    c->close_code = n >= 2 ? uint16_t(p[0] << 8 | p[1]) : 1005;
    std::string reason(reinterpret_cast<const char*>(p) + std::min<size_t>(n, 2),
                       n > 2 ? n - 2 : 0);
    // An empty close payload is echoed as an empty close.
    send_frame(c, 0x8, p, std::min<size_t>(n, 2));  // RFC 6455 5.5.1: echo the code
    fail(c, "server closed with " + std::to_string(c->close_code) + " " + reason);
}

}  // namespace quelvant::bench
