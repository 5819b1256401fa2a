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

WsConn::WsConn(Client& owner, Socket socket, std::string initial, const Timeouts& timeouts)
    : owner_(owner),
      socket_(std::move(socket)),
      timeouts_(&timeouts),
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
    // A control frame whose payload was waited for is complete: its bound ends,
    // and it began at the frame's header.
    Clock::time_point headerAt = Deadlines::kNever;
    if (timing_ && !reader_.inControlFrame() && timing_->table.armed(Deadline::ControlPayload)) {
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
        if (closing_.closed() || waitError_ == asio::error::operation_aborted)
            return fail(closedError());
        if (landedLen_ > 0) {
            in = {landed_.data(), landedLen_};
            landedLen_ = 0;
        } else if (waitError_) {
            ec = std::exchange(waitError_, {});
        } else if (drained_) {
            // A control frame's payload is due within the bound from its header.
            if (reader_.inControlFrame() && !deadlineArmed(Deadline::ControlPayload))
                armDeadline(Deadline::ControlPayload, Clock::now());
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

void WsConn::peerClosed(const ws::ReadEvent& ev, bool byReader) {
    act(closing_.closeFrameReceived(ev.closeCode, byReader), ev.closeCode, ev.control,
        ev.emptyClose);
}

void WsConn::writeAck(std::string_view text) {
    if (!closing_.mayWriteData()) {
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
    if (closing_.closed()) return;
    control_.push_back(OutFrame{kind, std::move(bytes)});
    writePump();
}

void WsConn::queuePong(std::string_view payload) {
    if (closing_.closed()) return;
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
            if (closing_.mayWriteData()) {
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
    if (writing_ || closing_.closed()) return 0;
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
                        if (ec || c.closing_.closed()) {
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
                (closing_.closed() || ec == asio::error::operation_aborted ||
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
            case Out::Close: {
                if (ec) break;
                const closing::Action a = closing_.closeFrameSent();
                if (a.arm) armDeadline(*a.arm, Clock::now());
                endTransport = endTransport || a.endTransport;
                break;
            }
            case Out::Echo:
                endTransport = endTransport || closing_.echoSent().endTransport;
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
    if (control_.empty()) clearDeadline(Deadline::Write);
    if (ec || endTransport) {
        closeTransport();
        return false;
    }
    return !closing_.closed();
}

void WsConn::armDeadline(Deadline d, Clock::time_point from) {
    if (closing_.closed()) return;
    if (!timing_) timing_ = std::make_unique<Timing>(socket_.get_executor(), *timeouts_);
    if (timing_->table.arm(d, from) == Timer::Arm) waitTimer();
}

// The one timer waits for the table's earliest deadline; it is re-armed only
// when that moves earlier, and a wait that fires looks at the table again (see
// Deadlines).
void WsConn::waitTimer() {
    timing_->timer.expires_at(timing_->table.timerAt());  // cancels the later wait
    timing_->timer.async_wait([self = owner_.shared_from_this()](boost::system::error_code ec) {
        WsConn& c = self->conn;
        if (ec || c.closing_.closed()) return;
        switch (c.timing_->table.fired(Clock::now())) {
            case Timer::Expired:
                c.closeTransport();  // a bound ran out
                break;
            case Timer::Arm:
                c.waitTimer();
                break;
            case Timer::Keep:
                break;
        }
    });
}

void WsConn::closeTransport() {
    if (closing_.closed()) return;
    const closing::Action ended = closing_.connectionClosed();
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
    if (timing_) {
        timing_->timer.cancel();
        timing_->table.clearAll();
    }
    control_.clear();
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
        logLine("[", owner_.ip, "] Error closing connection");
    if (a.endTransport) closeTransport();
}

void WsConn::startClose(std::uint16_t code, std::string_view reason, bool fromHub) {
    act(closing_.startClosingHandshake(code, fromHub), code, reason);
}

void WsConn::hubClose(std::uint16_t code, std::string_view reason) {
    auto self = owner_.shared_from_this();
    if (closeClaimed_.exchange(true)) {
        // A later close: it fails, once the first has ended the transport.
        asio::post(socket_.get_executor(),
                   [self] { self->conn.act(self->conn.closing_.laterHubClose()); });
        return;
    }
    asio::post(socket_.get_executor(), [self, code, r = std::string(reason)] {
        self->conn.startClose(code, r, true);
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
    if (!reader_.recoverForDrain()) {
        closeTransport();
        co_return;
    }
    // Bounds the wait also while the first close has not written its frame yet.
    armDeadline(Deadline::CloseCleanup, Clock::now());
    while (!closing_.closed()) {
        if (reader_.failed()) {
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
        auto [ec] = co_await socket_.async_wait(Socket::wait_read, use_result);
        if (closing_.closed()) break;
        std::size_t n = ec ? 0 : socket_.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec || n == 0) closeTransport();
    }
}

void WsConn::cancel() { closeTransport(); }

}  // namespace quelvant
