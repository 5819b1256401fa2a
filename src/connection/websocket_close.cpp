// The close operation and the end of the transport: WsConn carries out what
// the closing handshake (closing.hpp) decides, waits for the peer's close
// frame, and ends the transport once and for all.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "connection/websocket.hpp"
#include "counters.hpp"
#include "log.hpp"

namespace quelvant {

void WsConn::peerClosed(const ws::ReadEvent& ev, bool byReader) {
    act(closing_.closeFrameReceived(ev.closeCode, byReader), ev.closeCode, ev.control,
        ev.emptyClose);
}

void WsConn::closeTransport() {
    if (closing_.closed()) return;
    const closing::Action ended = closing_.connectionClosed();
    if (auto* c = ThreadCounters::current()) c->wsEnded.add();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);  // which takes it out of the poller's set
    fd_ = -1;
    endTiming();
    control_.clear();
    endWaits();
    act(ended);  // the close operation's failure, a later close's
}

void WsConn::act(const closing::Action& a, std::uint16_t code, std::string_view reason,
                 bool empty) {
    // The deadline first: a frame may be written, and settled, at once.
    if (a.arm) armDeadline(*a.arm, Clock::now());
    if (a.queue != closing::Frame::None) {
        queueControl(a.queue == closing::Frame::Echo ? Out::Echo : Out::Close,
                     ws::closeFrame(code, reason, empty));
    }
    for (std::uint8_t i = 0; i < a.closeFailures; ++i)
        logLine("[", peer_, "] Error closing connection");
    if (a.endTransport) closeTransport();
}

void WsConn::startClose(std::uint16_t code, std::string_view reason, bool fromHub) {
    act(closing_.startClosingHandshake(code, fromHub), code, reason);
}

void WsConn::hubClose(std::uint16_t code, std::string_view reason, bool dropQueued) {
    auto self = keepAlive();
    if (closeClaimed_.exchange(true)) {
        // A later close: it fails, once the first has ended the transport.
        asio::post(executor(), [self] { self->act(self->closing_.laterHubClose()); });
        return;
    }
    asio::post(executor(), [self, code, r = std::string(reason), dropQueued] {
        self->dropQueued_ = dropQueued;
        self->startClose(code, r, true);
    });
}

asio::awaitable<bool> WsConn::close(std::uint16_t code, std::string_view reason) {
    if (closeClaimed_.exchange(true)) {
        co_await drainUntilClosed();
        co_return false;
    }
    startClose(code, reason, false);
    co_await drainUntilClosed();
    co_return closing_.state().op->result;
}

asio::awaitable<void> WsConn::drainUntilClosed() {
    if (closing_.closed()) co_return;
    if (!input().reader.recoverForDrain()) {
        closeTransport();
        co_return;
    }
    // Bounds the wait also while the first close has not written its frame yet.
    armDeadline(Deadline::CloseCleanup, Clock::now());
    while (!closing_.closed()) {
        if (reader().failed()) {
            co_await waitClosed();
            break;
        }
        ws::ReadEvent ev = co_await nextEvent();
        if (ev.kind == ws::ReadEvent::Kind::Close) {
            peerClosed(ev, false);
        } else if (ev.kind == ws::ReadEvent::Kind::Fail) {
            closeTransport();  // our close frame is out: a broken frame or a lost stream ends it
        }
    }
}

asio::awaitable<void> WsConn::waitClosed() {
    // Nothing more is parsed; bytes that still come are read and thrown away
    // until a write or a deadline ends the transport.
    std::array<std::uint8_t, 512> sink;
    while (!closing_.closed()) {
        if (!readReady_) {
            co_await readable();
            continue;
        }
        const ssize_t n = ::recv(fd_, sink.data(), sink.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readReady_ = false;
            continue;
        }
        if (n <= 0) {
            closeTransport();
        } else if (static_cast<std::size_t>(n) < sink.size() && !readEnded_) {
            readReady_ = false;  // a short read emptied the socket
        }
    }
}

void WsConn::cancel() {
    closeTransport();
}

}  // namespace quelvant
