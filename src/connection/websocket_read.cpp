// Input: whole messages for the reader, pings answered on the way, the close
// wait's events, each turn bounded in frames and bytes.
#include <sys/socket.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <utility>

#include "connection/close_reasons.hpp"
#include "connection/websocket.hpp"

namespace quelvant {

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s, std::size_t from = 0) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()) + from, s.size() - from};
}

}  // namespace

const ws::FrameReader& WsConn::reader() const {
    static const ws::FrameReader atRest(ws::kMaxMessage);
    return in_ ? in_->reader : atRest;
}

// A backend keeps its input state: it is one per room, and it reads all the
// time, so letting the state go would cost allocations on every wake-up.
void WsConn::restInput() {
    if (keep_) return;
    if (in_ && in_->reader.atRest() && !hasPending()) in_.reset();
}

std::string WsConn::closedError() const {
    return std::string(reader().prefix()) + std::string(ws::kClosedConn);
}

void WsConn::keepRest(std::span<const std::uint8_t> rest, bool fromPending) {
    if (!fromPending && rest.empty() && !in_) return;
    Input& s = input();
    if (fromPending) {
        s.pendingOff = s.pending.size() - rest.size();
    } else {
        s.pending.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
        s.pendingOff = 0;
    }
    if (s.pendingOff == s.pending.size()) {
        std::string().swap(s.pending);  // an idle connection keeps no buffer
        s.pendingOff = 0;
    }
}

// Handles what the layer answers by itself (pings) and keeps the control
// frame's time bound; true when `ev` is for the caller.
bool WsConn::afterParse(ws::ReadEvent& ev) {
    // A control frame whose payload was waited for is complete: its bound ends,
    // and it began at the frame's header.
    Clock::time_point headerAt = Deadlines::kNever;
    if (timing_ && !reader().inControlFrame() && timing_->table.armed(Deadline::ControlPayload)) {
        headerAt = timing_->table.since(Deadline::ControlPayload);
        timing_->table.clear(Deadline::ControlPayload);
    }
    if (ev.kind == ws::ReadEvent::Kind::Ping) {
        // RFC 6455 5.5.2: answer with the same payload, within the control bound
        // from the ping's header.
        if (!deadlineArmed(Deadline::Write))
            armDeadline(Deadline::Write, headerAt == Deadlines::kNever ? Clock::now() : headerAt);
        queuePong(ev.control);
        return false;
    }
    return ev.kind != ws::ReadEvent::Kind::NeedMore;
}

ws::ReadEvent WsConn::parseBudgeted(std::span<const std::uint8_t>& in) {
    ws::FrameReader& r = input().reader;
    const std::uint64_t before = r.frames();
    ws::ReadEvent ev = r.next(in, kTurnFrames - turnFrames_);
    turnFrames_ += static_cast<std::uint32_t>(r.frames() - before);
    return ev;
}

bool WsConn::parsePending(ws::ReadEvent& ev) {
    while (hasPending()) {
        if (turnSpent()) {
            yield_ = true;  // the rest waits for the next turn, in pending
            return false;
        }
        auto in = bytesOf(in_->pending, in_->pendingOff);
        ev = parseBudgeted(in);
        keepRest(in, true);
        if (afterParse(ev)) return true;
    }
    return false;
}

bool WsConn::poll(ws::ReadEvent& ev) {
    // Reads land in a buffer of the thread; only what outlives a read is copied
    // to the connection, so an idle connection holds no read buffer.
    thread_local std::array<std::uint8_t, 64 * 1024> scratch;
    auto fail = [&ev](std::string error) {
        ev = {};
        ev.kind = ws::ReadEvent::Kind::Fail;
        ev.error = std::move(error);
        return true;
    };
    for (;;) {
        if (parsePending(ev)) return true;
        if (yield_) return false;
        std::span<const std::uint8_t> in;
        boost::system::error_code ec;
        if (closing_.closed()) return fail(closedError());
        if (!readReady_) {
            // A control frame's payload is due within the bound from its header.
            if (reader().inControlFrame() && !deadlineArmed(Deadline::ControlPayload))
                armDeadline(Deadline::ControlPayload, Clock::now());
            // Back to waiting: nothing begun is let go, so an idle connection
            // holds no input state; until the handshake message is in, the
            // state stays.
            if (handshakeDue_)
                input();
            else
                restInput();
            return false;
        }
        if (turnSpent()) {
            yield_ = true;  // the socket still has input: the next turn reads it
            return false;
        }
        // The socket is known to be readable (an event said so): the read
        // comes only now, when the input is needed.
        const ssize_t got = ::recv(fd_, scratch.data(), scratch.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                readReady_ = false;
                continue;
            }
            ec.assign(errno, boost::system::system_category());
        } else if (got == 0) {
            ec = asio::error::eof;
        } else {
            const auto n = static_cast<std::size_t>(got);
            turnBytes_ += static_cast<std::uint32_t>(n);
            // A short read emptied the socket of data: the next step waits for
            // an edge, unless the peer's end came with this one's.
            readReady_ = n == scratch.size() || readEnded_;
            in = {scratch.data(), n};
        }
        if (ec) {
            const bool eof = ec == asio::error::eof;
            return fail(reader().streamEndError(eof, eof ? "EOF" : ec.message()));
        }
        // Whatever the peer sends is life; the liveness rows look at it only
        // when they come due.
        if (timing_ && timeouts_->ping.count() != 0 && !in.empty())
            timing_->table.heard(Clock::now());
        ev = parseBudgeted(in);
        keepRest(in, false);
        if (afterParse(ev)) return true;
    }
}

asio::awaitable<void> WsConn::readable() {
    // The close path is rare: its resumption may take a block of the heap.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            using H = decltype(handler);
            receiveThen(
                [](std::shared_ptr<ConnOwner>, void* arg) {
                    std::unique_ptr<H> h(static_cast<H*>(arg));
                    std::move (*h)();
                },
                new H(std::move(handler)));
        },
        asio::use_awaitable);
}

asio::awaitable<ws::ReadEvent> WsConn::nextEvent() {
    ws::ReadEvent ev;
    while (!poll(ev)) {
        if (yield_) {
            co_await asio::post(executor(), asio::use_awaitable);
        } else {
            co_await readable();
        }
        newTurn();
    }
    co_return ev;
}

ReadResult WsConn::toResult(ws::ReadEvent&& ev) {
    ReadResult r;
    switch (ev.kind) {
        case ws::ReadEvent::Kind::Message:
            r.ok = true;
            r.payload = std::move(ev.message);
            break;
        case ws::ReadEvent::Kind::Close:
            r.error =
                std::string(reader().prefix()) + ws::errReceivedClose(ev.closeCode, ev.control);
            peerClosed(ev, true);
            break;
        default:
            act(closing_.failConnection(ev.sendCode), ev.sendCode, ev.sendReason);
            r.error = std::move(ev.error);
            break;
    }
    return r;
}

bool WsConn::tryRead(ReadResult& out) {
    ws::ReadEvent ev;
    if (!poll(ev)) return false;
    out = toResult(std::move(ev));
    return true;
}

bool WsConn::readBuffered(ReadResult& out) {
    if (closing_.closed()) return false;
    ws::ReadEvent ev;
    if (!parsePending(ev)) return false;
    out = toResult(std::move(ev));
    return true;
}

}  // namespace quelvant
