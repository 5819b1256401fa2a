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
constexpr std::size_t kBatchBytes = 256 * 1024;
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

WsConn::Flight& WsConn::threadFlight() {
    // A connection's writer runs on its own thread, and every batch written
    // there either completes before the writer returns or is parked: between
    // writes, this one is free for the next connection.
    thread_local Flight f;
    return f;
}

void WsConn::park() {
    Flight& t = threadFlight();
    parked_ = std::make_unique<Flight>();
    std::swap(*parked_, t);
}

void WsConn::unpark() {
    Flight& t = threadFlight();
    Flight& p = *parked_;
    // The thread keeps the larger storage, so that batches to come need not grow it again.
    if (p.iov.capacity() > t.iov.capacity()) std::swap(p.iov, t.iov);
    if (p.payloads.capacity() > t.payloads.capacity()) std::swap(p.payloads, t.payloads);
    t.iov.clear();
    t.at = 0;
    parked_.reset();
}

// Gathers the next batch: the layer's frames first, then payloads from the
// send queue. False when there is nothing to write (the writer is parked or done).
bool WsConn::gatherBatch(Flight& fl) {
    for (;;) {
        fl.iov.clear();
        fl.at = 0;
        fl.control.swap(control_);
        for (const auto& f : fl.control)
            fl.iov.push_back(iovec{const_cast<char*>(f.bytes.data()), f.bytes.size()});
        bool parked = false;
        if (!writerDone_) {
            if (closing_.mayWriteData()) {
                // With no layer frame to write, an empty queue parks the writer at once.
                if (fl.iov.empty()) {
                    send_.takeOrPark(fl.payloads, kBatchFrames, kBatchBytes, parked);
                } else {
                    send_.take(fl.payloads, kBatchFrames, kBatchBytes);
                }
                for (const auto& r : fl.payloads) {
                    auto f = r.bytes();
                    fl.iov.push_back(iovec{const_cast<std::uint8_t*>(f.data()), f.size()});
                }
            } else {
                // No data frame may follow a close frame: what is still queued fails.
                std::vector<TakenFrames> dead;
                const std::size_t messages = send_.take(dead, SendQueue::kCapacity, SIZE_MAX);
                // A line per message, made together: one write for all of them.
                LogDeferral lines(LogDeferral::Order::None);
                for (std::size_t i = 0; i < messages && !dropQueued_; ++i) {
                    logLine("[", peer_, "] Error writing message: ", ws::kWriteMsg,
                            ws::kClosedConn);
                }
            }
        }
        if (!fl.iov.empty()) return true;
        if (writerDone_ || parked || send_.park()) return false;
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
        if (parked_ && parked_->done()) unpark();
        Flight& fl = flight();
        if (fl.done()) {
            if (wrote >= kWriterTurnBytes) {
                // Between batches, nothing in flight: the rest waits for a later
                // turn, so that one member's backlog cannot hold the thread.
                writing_ = true;
                asio::post(executor(), [self = keepAlive()] {
                    self->writing_ = false;
                    self->writePump();
                });
                return wrote;
            }
            if (!gatherBatch(fl)) return wrote;
        }
        // One gather write for the whole batch; most batches fit in the socket's
        // buffer at once, and only a full buffer makes the writer wait.
        msghdr msg{};
        msg.msg_iov = fl.iov.data() + fl.at;
        msg.msg_iovlen = std::min<std::size_t>(fl.iov.size() - fl.at, IOV_MAX);
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!parked_) park();
                // Room comes with the socket's next writable edge (polled).
                writing_ = true;
                writeWaiting_ = true;
                return wrote;
            }
            fl.at = fl.iov.size();
            batchWritten(fl, boost::system::error_code(errno, boost::system::system_category()));
            return wrote;
        }
        wrote += static_cast<std::size_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (fl.at < fl.iov.size() && left >= fl.iov[fl.at].iov_len)
            left -= fl.iov[fl.at++].iov_len;
        if (left > 0) {
            fl.iov[fl.at].iov_base = static_cast<char*>(fl.iov[fl.at].iov_base) + left;
            fl.iov[fl.at].iov_len -= left;
        }
        if (fl.done() && !batchWritten(fl, {})) return wrote;
    }
}

void WsConn::writerAborted() {
    writing_ = false;
    Flight& p = *parked_;
    p.at = p.iov.size();
    batchWritten(p, asio::error::operation_aborted);
    unpark();
}

// Settles a batch that went out (or failed): logs failed writes, acts on the
// control frames it carried, releases the payloads. False once the transport is closed.
bool WsConn::batchWritten(Flight& fl, boost::system::error_code ec) {
    std::string cause;
    if (ec) {
        cause = std::string(ws::kWriteMsg) + (closing_.closed() ||
                                                      ec == asio::error::operation_aborted ||
                                                      ec == asio::error::bad_descriptor
                                                  ? std::string(ws::kClosedConn)
                                                  : ec.message());
    }
    bool endTransport = false;
    for (const auto& f : fl.control) {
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
    if (!fl.control.empty()) std::vector<OutFrame>().swap(fl.control);
    if (ec) {
        // A line per message of the batch (at most a queue's worth), made together:
        // one write for all of them, not a write each.
        LogDeferral lines(LogDeferral::Order::None);
        for (const auto& r : fl.payloads)
            for (std::uint32_t i = 0; i < r.msgs; ++i)
                logLine("[", peer_, "] Error writing message: ", cause);
    }
    for (auto& r : fl.payloads) DeferredRelease::release(r.buf.release());
    fl.payloads.clear();
    if (control_.empty()) clearDeadline(Deadline::Write);
    if (ec || endTransport) {
        closeTransport();
        return false;
    }
    return !closing_.closed();
}

}  // namespace quelvant
