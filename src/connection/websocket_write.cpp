// Output: the layer's own frames and the send queue's payloads, gathered into
// one write per batch; no data frame after a close frame.
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>

#include "connection/close_reasons.hpp"
#include "connection/websocket.hpp"
#include "counters.hpp"
#include "log.hpp"

namespace quelvant {

namespace {

// A writer batch: a pong or close frame waits behind at most this much (past
// the first run of frames; the hub seals runs of at most 64 KiB of small frames).
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kBatchFrames = SendQueue::kCapacity;

// A close frame that went out, by its code (1005 for an empty one), for /metrics.
void countClose(const std::string& frame) {
    auto* c = ThreadCounters::current();
    if (!c) return;
    // A close frame's payload is at most 125 bytes: a two-byte header.
    const unsigned code = frame.size() >= 4
                              ? static_cast<unsigned>(static_cast<std::uint8_t>(frame[2]) << 8 |
                                                      static_cast<std::uint8_t>(frame[3]))
                              : 1005u;
    c->closeSent(code);
}

}  // namespace

void WsConn::writeAck(std::string_view text) {
    if (!closing_.mayWriteData()) {
        logLine("[", peer_, "] Error writing response: ", ws::kWriteMsg, ws::kClosedConn);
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
            f.bytes.resize(2);  // in place: the same header, a new payload
            f.bytes[1] = static_cast<char>(payload.size());
            f.bytes.append(payload);
            return;
        }
    }
    queueControl(Out::Pong, ws::controlFrame(ws::kPong, payload));
}

std::size_t WsConn::wake() {
    return writePump();
}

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
                send_.take(flight_, kBatchFrames, kBatchBytes);
                for (const auto& r : flight_) {
                    auto f = r.bytes();
                    iov_.push_back(iovec{const_cast<std::uint8_t*>(f.data()), f.size()});
                }
            } else {
                // No data frame may follow a close frame: what is still queued fails.
                std::vector<TakenFrames> dead;
                const std::size_t messages = send_.take(dead, SendQueue::kCapacity, SIZE_MAX);
                for (std::size_t i = 0; i < messages && !dropQueued_; ++i) {
                    logLine("[", peer_, "] Error writing message: ", ws::kWriteMsg,
                            ws::kClosedConn);
                }
            }
        }
        if (!iov_.empty()) return true;
        if (writerDone_ || send_.park()) return false;
        if (send_.closedAndEmpty()) {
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
                asio::post(socket_.get_executor(), [self = keepAlive()] {
                    self->writing_ = false;
                    self->writePump();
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
                socket_.async_wait(Socket::wait_write,
                                   [self = keepAlive()](boost::system::error_code ec) {
                                       WsConn& c = *self;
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
        cause = std::string(ws::kWriteMsg) + (closing_.closed() ||
                                                      ec == asio::error::operation_aborted ||
                                                      ec == asio::error::bad_descriptor
                                                  ? std::string(ws::kClosedConn)
                                                  : ec.message());
    }
    bool endTransport = false;
    for (const auto& f : controlFlight_) {
        switch (f.kind) {
            case Out::Ack:
                if (ec) logLine("[", peer_, "] Error writing response: ", cause);
                break;
            case Out::Close: {
                if (ec) break;
                countClose(f.bytes);
                const closing::Action a = closing_.closeFrameSent();
                if (a.arm) armDeadline(*a.arm, Clock::now());
                endTransport = endTransport || a.endTransport;
                break;
            }
            case Out::Echo:
                if (!ec) countClose(f.bytes);
                endTransport = endTransport || closing_.echoSent().endTransport;
                break;
            case Out::Pong:
            case Out::Ping:
                break;
        }
    }
    // Layer frames are rare (the acknowledgement, pongs, closes): an idle
    // connection keeps no room for them.
    if (!controlFlight_.empty()) std::vector<OutFrame>().swap(controlFlight_);
    if (ec) {
        for (const auto& r : flight_)
            for (std::uint32_t i = 0; i < r.msgs; ++i)
                logLine("[", peer_, "] Error writing message: ", cause);
    }
    for (auto& r : flight_) DeferredRelease::release(r.buf.release());
    flight_.clear();
    if (control_.empty()) clearDeadline(Deadline::Write);
    if (ec || endTransport) {
        closeTransport();
        return false;
    }
    return !closing_.closed();
}

}  // namespace quelvant
