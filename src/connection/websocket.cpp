#include "connection/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "connection/client.hpp"
#include "connection/close_reasons.hpp"
#include "log.hpp"

namespace quelvant {

namespace {

constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

// A writer batch: a pong or close frame waits behind at most this much.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kBatchFrames = SendQueue::kCapacity;

std::span<const std::uint8_t> bytesOf(const std::string& s, std::size_t from = 0) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()) + from, s.size() - from};
}

}  // namespace

WsConn::WsConn(Client& owner, Socket socket, std::string initial)
    : owner_(owner),
      socket_(std::move(socket)),
      reader_(ws::kMaxMessage),
      pending_(std::move(initial)) {
    // Reads go straight into a per-thread buffer. The listener sets the mode at
    // accept; setting it again would cost a system call per connection.
    boost::system::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
}

std::string WsConn::closedError() const {
    return std::string(reader_.prefix()) + std::string(ws::kClosedConn);
}

void WsConn::keepRest(std::span<const std::uint8_t> rest, bool fromPending) {
    if (fromPending) {
        pendingOff_ = pending_.size() - rest.size();
    } else {
        pending_.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
        pendingOff_ = 0;
    }
    if (pendingOff_ == pending_.size()) {
        std::string().swap(pending_);  // an idle connection keeps no buffer
        pendingOff_ = 0;
    }
}

// Handles what the layer answers by itself (pings) and keeps the control
// frame's time bound; true when `ev` is for the caller.
bool WsConn::afterParse(ws::ReadEvent& ev) {
    if (!reader_.inControlFrame()) {
        if (payloadBy_ != Clock::time_point::max()) setDeadline(payloadBy_, Clock::time_point::max());
    }
    if (ev.kind == ws::ReadEvent::Kind::Ping) {
        // RFC 6455 5.5.2: answer with the same payload, within the control bound.
        const auto from =
            controlHeaderAt_ == Clock::time_point::max() ? Clock::now() : controlHeaderAt_;
        controlHeaderAt_ = Clock::time_point::max();
        if (writeBy_ == Clock::time_point::max()) setDeadline(writeBy_, from + kControlBound);
        queuePong(ev.control);
        return false;
    }
    if (!reader_.inControlFrame()) controlHeaderAt_ = Clock::time_point::max();
    return ev.kind != ws::ReadEvent::Kind::NeedMore;
}

ws::ReadEvent WsConn::parseBudgeted(std::span<const std::uint8_t>& in) {
    const std::uint64_t before = reader_.frames();
    ws::ReadEvent ev = reader_.next(in, kTurnFrames - turnFrames_);
    turnFrames_ += static_cast<std::uint32_t>(reader_.frames() - before);
    return ev;
}

bool WsConn::parsePending(ws::ReadEvent& ev) {
    while (pendingOff_ < pending_.size()) {
        if (turnSpent()) {
            yield_ = true;  // the rest waits for the next turn, in pending_
            return false;
        }
        auto in = bytesOf(pending_, pendingOff_);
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
        if (transportClosed_ || waitError_ == asio::error::operation_aborted)
            return fail(closedError());
        if (landedLen_ > 0) {
            in = {landed_.data(), landedLen_};
            landedLen_ = 0;
        } else if (waitError_) {
            ec = std::exchange(waitError_, {});
        } else if (drained_) {
            if (reader_.inControlFrame()) {
                if (controlHeaderAt_ == Clock::time_point::max()) controlHeaderAt_ = Clock::now();
                setDeadline(payloadBy_, controlHeaderAt_ + kControlBound);
            }
            return false;
        } else {
            if (turnSpent()) {
                yield_ = true;  // the socket still has input: the next turn reads it
                return false;
            }
            const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
            turnBytes_ += n;
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                drained_ = true;
                continue;
            }
            // A short read emptied the socket: the next step waits.
            drained_ = n < scratch.size();
            in = {scratch.data(), n};
        }
        if (ec) {
            const bool eof = ec == asio::error::eof;
            return fail(reader_.streamEndError(eof, eof ? "EOF" : ec.message()));
        }
        ev = parseBudgeted(in);
        keepRest(in, false);
        if (afterParse(ev)) return true;
    }
}

void WsConn::landedIn(boost::system::error_code ec, std::size_t n) {
    landedLen_ = static_cast<std::uint8_t>(n);
    waitError_ = ec;
    drained_ = n < landed_.size();
}

asio::awaitable<ws::ReadEvent> WsConn::nextEvent() {
    ws::ReadEvent ev;
    while (!poll(ev)) {
        if (yield_) {
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        } else {
            auto [ec, n] = co_await socket_.async_receive(asio::buffer(landed_), use_result);
            landedIn(ec, n);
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
            r.error = std::string(reader_.prefix()) + ws::errReceivedClose(ev.closeCode, ev.control);
            handlePeerClose(ev, true);
            break;
        default:
            if (transportClosed_) {
                // Nothing more goes out.
            } else if (closeOp_ || peerClosed_ || ownClose_ != OwnClose::None) {
                // Already closing, a close frame already out: a broken frame ends it.
                closeTransport();
            } else if (ev.sendCode != 0) {
                // The layer's own close frame: no data may follow it, but it does
                // not begin the closing; the teardown's close comes after it.
                closeFrameOut_ = true;
                ownClose_ = OwnClose::Queued;
                setDeadline(writeBy_, Clock::now() + kControlBound);
                queueControl(Out::LayerClose, ws::closeFrame(ev.sendCode, ev.sendReason));
            }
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
    if (transportClosed_) return false;
    ws::ReadEvent ev;
    if (!parsePending(ev)) return false;
    out = toResult(std::move(ev));
    return true;
}

void WsConn::handlePeerClose(const ws::ReadEvent& ev, bool byReader) {
    if (peerClosed_) return;
    peerClosed_ = true;
    peerCloseByReader_ = byReader;
    peerCode_ = ev.closeCode;
    if (ownClose_ == OwnClose::Written) {
        // The peer answered our close frame: the handshake is complete. RFC 6455
        // 5.5.1 asks for no second close frame, and browsers fail a connection
        // that sends one ("Close received after close").
        closeTransport();
        return;
    }
    if (ownClose_ == OwnClose::Queued) {
        endAfterOwnClose_ = true;  // ours is on its way; the transport ends behind it
        return;
    }
    // RFC 6455 5.5.1: answer with the same code and reason, then end the TCP connection.
    closeFrameOut_ = true;
    setDeadline(writeBy_, Clock::now() + kControlBound);
    queueControl(Out::Echo, ws::closeFrame(ev.closeCode, ev.control, ev.emptyClose));
}

void WsConn::writeAck(std::string_view text) {
    if (closeFrameOut_ || transportClosed_ || cancelled_) {
        logLine("[", owner_.ip, "] Error writing response: ", ws::kWriteMsg, ws::kClosedConn);
        return;
    }
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | ws::kText));
    frame.push_back(static_cast<char>(text.size()));  // the acknowledgement is short
    frame.append(text);
    queueControl(Out::Ack, std::move(frame));
}

void WsConn::queueControl(Out kind, std::string bytes) {
    if (transportClosed_ || cancelled_) return;
    control_.push_back(OutFrame{kind, std::move(bytes)});
    writePump();
}

void WsConn::queuePong(std::string_view payload) {
    if (transportClosed_ || cancelled_) return;
    // RFC 6455 5.5.3: a pong may answer only the most recent ping. One still
    // waiting to go out (the writer waits for room) is replaced, so that a peer's
    // pings cannot pile up output however fast they come.
    for (OutFrame& f : control_) {
        if (f.kind == Out::Pong) {
            f.bytes = ws::controlFrame(ws::kPong, payload);
            return;
        }
    }
    queueControl(Out::Pong, ws::controlFrame(ws::kPong, payload));
}

std::size_t WsConn::wake() { return writePump(); }

// Gathers the next batch: the layer's frames first, then payloads from the
// send queue. False when there is nothing to write (the writer is parked or done).
bool WsConn::gatherBatch() {
    for (;;) {
        iov_.clear();
        iovAt_ = 0;
        controlFlight_.swap(control_);
        for (const auto& f : controlFlight_)
            iov_.push_back(iovec{const_cast<char*>(f.bytes.data()), f.bytes.size()});
        if (!writerDone_) {
            if (!closeFrameOut_) {
                owner_.send.take(flight_, kBatchFrames, kBatchBytes);
                for (const auto& p : flight_) {
                    auto f = p->frame();
                    iov_.push_back(iovec{const_cast<std::uint8_t*>(f.data()), f.size()});
                }
            } else {
                // No data frame may follow a close frame: what is still queued fails.
                std::vector<PayloadRef> dead;
                owner_.send.take(dead, SendQueue::kCapacity, SIZE_MAX);
                for (std::size_t i = 0; i < dead.size(); ++i) {
                    logLine("[", owner_.ip, "] Error writing message: ", ws::kWriteMsg,
                            ws::kClosedConn);
                }
            }
        }
        if (!iov_.empty()) return true;
        if (writerDone_ || owner_.send.park()) return false;
        if (owner_.send.closedAndEmpty()) {
            writerDone_ = true;  // dropped from its room: the writer's work is over
            return false;
        }
        // Something came in between taking and parking: take it.
    }
}

std::size_t WsConn::writePump() {
    if (writing_ || transportClosed_ || cancelled_) return 0;
    std::size_t wrote = 0;
    for (;;) {
        if (iovAt_ == iov_.size()) {
            if (wrote >= kWriterTurnBytes) {
                // Between batches, nothing in flight: the rest waits for a later
                // turn, so that one member's backlog cannot hold the thread.
                writing_ = true;
                asio::post(socket_.get_executor(), [self = owner_.shared_from_this()] {
                    self->conn.writing_ = false;
                    self->conn.writePump();
                });
                return wrote;
            }
            if (!gatherBatch()) return wrote;
        }
        // One gather write for the whole batch; most batches fit in the socket's
        // buffer at once, and only a full buffer makes the writer wait.
        msghdr msg{};
        msg.msg_iov = iov_.data() + iovAt_;
        msg.msg_iovlen = std::min<std::size_t>(iov_.size() - iovAt_, IOV_MAX);
        const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writing_ = true;
                socket_.async_wait(
                    Socket::wait_write,
                    [self = owner_.shared_from_this()](boost::system::error_code ec) {
                        WsConn& c = self->conn;
                        c.writing_ = false;
                        if (ec || c.transportClosed_) {
                            c.iovAt_ = c.iov_.size();
                            c.batchWritten(asio::error::operation_aborted);
                            return;
                        }
                        c.writePump();
                    });
                return wrote;
            }
            iovAt_ = iov_.size();
            batchWritten(boost::system::error_code(errno, boost::system::system_category()));
            return wrote;
        }
        wrote += static_cast<std::size_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (iovAt_ < iov_.size() && left >= iov_[iovAt_].iov_len) left -= iov_[iovAt_++].iov_len;
        if (left > 0) {
            iov_[iovAt_].iov_base = static_cast<char*>(iov_[iovAt_].iov_base) + left;
            iov_[iovAt_].iov_len -= left;
        }
        if (iovAt_ == iov_.size() && !batchWritten({})) return wrote;
    }
}

// Settles a batch that went out (or failed): logs failed writes, acts on the
// control frames it carried, releases the payloads. False once the transport is closed.
bool WsConn::batchWritten(boost::system::error_code ec) {
    std::string cause;
    if (ec) {
        cause = std::string(ws::kWriteMsg) +
                (transportClosed_ || ec == asio::error::operation_aborted ||
                         ec == asio::error::bad_descriptor
                     ? std::string(ws::kClosedConn)
                     : ec.message());
    }
    bool endTransport = false;
    for (const auto& f : controlFlight_) {
        switch (f.kind) {
            case Out::Ack:
                if (ec) logLine("[", owner_.ip, "] Error writing response: ", cause);
                break;
            case Out::Close:
            case Out::LayerClose:
                if (ec) break;
                ownClose_ = OwnClose::Written;
                if (endAfterOwnClose_) endTransport = true;
                // The wait for the peer's answer runs once a close operation is under way.
                if (closeOp_) setDeadline(closeWaitBy_, Clock::now() + kCloseWait);
                break;
            case Out::Echo:
                endTransport = true;
                break;
            case Out::Pong:
                break;
        }
    }
    // Layer frames are rare (the acknowledgement, pongs, closes): an idle
    // connection keeps no room for them.
    if (!controlFlight_.empty()) std::vector<OutFrame>().swap(controlFlight_);
    if (ec) {
        for (std::size_t i = 0; i < flight_.size(); ++i)
            logLine("[", owner_.ip, "] Error writing message: ", cause);
    }
    for (auto& p : flight_) DeferredRelease::release(p.release());
    flight_.clear();
    if (control_.empty() && writeBy_ != Clock::time_point::max())
        setDeadline(writeBy_, Clock::time_point::max());
    if (ec || endTransport) {
        closeTransport();
        return false;
    }
    return !transportClosed_;
}

void WsConn::setDeadline(Clock::time_point& slot, Clock::time_point when) {
    slot = when;
    armTimer();
}

// The one timer is re-armed only when the earliest deadline moves earlier. A
// deadline that moves later or is cleared leaves the armed wait as it is, and
// the wait looks at the deadlines again when it fires: a peer whose every frame
// sets and clears a deadline (a ping and its pong) costs no timer call per frame.
void WsConn::armTimer() {
    if (transportClosed_) return;
    const auto next = std::min({writeBy_, payloadBy_, closeWaitBy_});
    if (next >= timerAt_) return;
    timerAt_ = next;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    timer_->expires_at(next);  // cancels the later wait
    timer_->async_wait([self = owner_.shared_from_this()](boost::system::error_code ec) {
        WsConn& c = self->conn;
        if (ec || c.transportClosed_) return;
        c.timerAt_ = Clock::time_point::max();
        const auto due = std::min({c.writeBy_, c.payloadBy_, c.closeWaitBy_});
        if (due == Clock::time_point::max()) return;
        if (Clock::now() >= due) {
            c.closeTransport();  // a bound ran out
        } else {
            c.armTimer();
        }
    });
}

void WsConn::closeTransport() {
    if (transportClosed_) return;
    transportClosed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
    if (timer_) timer_->cancel();
    writeBy_ = payloadBy_ = closeWaitBy_ = timerAt_ = Clock::time_point::max();
    control_.clear();
    finishClose();
}

void WsConn::finishClose() {
    if (closeOp_ && !closeOpDone_) {
        closeOpDone_ = true;
        // The peer's answer decides; the connection's own reader taking it
        // counts as the transport found closed, which is success.
        closeOpResult_ = peerClosed_ && (peerCloseByReader_ || peerCode_ == closeOpCode_);
        if (closeOpFromHub_ && !closeOpResult_)
            logLine("[", owner_.ip, "] Error closing connection");
    }
    if (laterHubClose_) {
        laterHubClose_ = false;
        logLine("[", owner_.ip, "] Error closing connection");
    }
}

void WsConn::startClose(std::uint16_t code, std::string reason, bool fromHub) {
    closeOp_ = true;
    closeOpFromHub_ = fromHub;
    closeOpCode_ = code;
    if (transportClosed_ || peerClosed_) {
        // Already closed, or the peer's close frame is in and answered: nothing to send.
        closeOpDone_ = true;
        closeOpResult_ = true;
        return;
    }
    if (ownClose_ != OwnClose::None) {
        // The layer's own 1009 or 1002 was this connection's close frame; a
        // second one would break the peer's closing handshake. Wait for the answer.
        if (ownClose_ == OwnClose::Written) setDeadline(closeWaitBy_, Clock::now() + kCloseWait);
        return;
    }
    closeFrameOut_ = true;
    ownClose_ = OwnClose::Queued;
    setDeadline(writeBy_, Clock::now() + kControlBound);
    queueControl(Out::Close, ws::closeFrame(code, reason));
}

void WsConn::hubClose(std::uint16_t code, std::string_view reason) {
    auto self = owner_.shared_from_this();
    if (closeStarted_.exchange(true)) {
        // A later close: it waits for the first to end the transport and fails.
        asio::post(socket_.get_executor(), [self] {
            if (self->conn.transportClosed_)
                logLine("[", self->ip, "] Error closing connection");
            else
                self->conn.laterHubClose_ = true;
        });
        return;
    }
    asio::post(socket_.get_executor(), [self, code, r = std::string(reason)]() mutable {
        self->conn.startClose(code, std::move(r), true);
    });
}

asio::awaitable<bool> WsConn::close(std::uint16_t code, std::string_view reason) {
    if (closeStarted_.exchange(true)) {
        co_await drainUntilClosed();
        co_return false;
    }
    startClose(code, std::string(reason), false);
    co_await drainUntilClosed();
    co_return closeOpResult_;
}

asio::awaitable<void> WsConn::drainUntilClosed() {
    if (transportClosed_) co_return;
    if (!reader_.recoverForDrain()) {
        closeTransport();
        co_return;
    }
    // Bounds the wait also while the first close has not written its frame yet.
    if (closeWaitBy_ == Clock::time_point::max())
        setDeadline(closeWaitBy_, Clock::now() + kCloseCleanup);
    while (!transportClosed_) {
        if (reader_.failed()) {
            co_await waitClosed();
            break;
        }
        ws::ReadEvent ev = co_await nextEvent();
        if (ev.kind == ws::ReadEvent::Kind::Close) {
            handlePeerClose(ev, false);
        } else if (ev.kind == ws::ReadEvent::Kind::Fail) {
            closeTransport();  // our close frame is out: a broken frame or a lost stream ends it
        }
    }
}

asio::awaitable<void> WsConn::waitClosed() {
    // Nothing more is parsed; bytes that still come are read and thrown away
    // until a write or a deadline ends the transport.
    std::array<std::uint8_t, 512> sink;
    while (!transportClosed_) {
        auto [ec] = co_await socket_.async_wait(Socket::wait_read, use_result);
        if (transportClosed_) break;
        std::size_t n = ec ? 0 : socket_.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec || n == 0) closeTransport();
    }
}

void WsConn::cancel() {
    cancelled_ = true;
    closeTransport();
}

}  // namespace quelvant
