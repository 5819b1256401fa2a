// The message layer's shared part: the connection and its deadline timer.
// Reading is in websocket_read.cpp, writing in websocket_write.cpp, the close
// operation and the end of the transport in websocket_close.cpp.
#include "connection/websocket.hpp"

#include <memory>
#include <utility>

#include "connection/close_reasons.hpp"
#include "counters.hpp"
#include "log.hpp"

namespace quelvant {

WsConn::WsConn(ConnOwner& owner, Socket socket, std::string initial, SendQueue& send,
               const std::string& peer, const Timeouts& timeouts)
    : owner_(owner),
      send_(send),
      peer_(peer),
      socket_(std::move(socket)),
      timeouts_(&timeouts),
      reader_(ws::kMaxMessage),
      pending_(std::move(initial)) {
    // Reads go straight into a per-thread buffer. The listener sets the mode at
    // accept; setting it again would cost a system call per connection.
    boost::system::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    // Ended in closeTransport, which every connection reaches on this thread.
    if (auto* c = ThreadCounters::current()) c->wsOpened.add();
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
    timing_->timer.async_wait([self = keepAlive()](boost::system::error_code ec) {
        WsConn& c = *self;
        if (ec || c.closing_.closed()) return;
        switch (c.timing_->table.fired(Clock::now())) {
            case Timer::Expired:
                c.deadlinePassed(c.timing_->table.expired());
                break;
            case Timer::Ping:
                c.sendPing();
                c.waitTimer();
                break;
            case Timer::Arm:
                c.waitTimer();
                break;
            case Timer::Keep:
                break;
        }
    });
}

void WsConn::startDeadlines(Clock::time_point accepted) {
    armDeadline(Deadline::Handshake, accepted);
    armDeadline(Deadline::Idle, Clock::now());
}

void WsConn::deadlinePassed(Deadline d) {
    switch (d) {
        case Deadline::Handshake:
            ThreadCounters::count(Refusal::HandshakeTimeout);
            timeoutClose(ws::kReasonHandshakeTimeout);
            break;
        case Deadline::PingWait:
            ThreadCounters::count(Refusal::PingTimeout);
            timeoutClose(ws::kReasonPingTimeout);
            break;
        default:
            closeTransport();  // a bound of the closing or of a frame ran out
            break;
    }
}

void WsConn::timeoutClose(std::string_view reason) {
    // The close has its own bounds from here on: the timeout's rows are done.
    timing_->table.clear(Deadline::Handshake);
    timing_->table.clear(Deadline::Idle);
    timing_->table.clear(Deadline::PingWait);
    if (closeClaimed_.exchange(true)) {
        closeTransport();  // already closing, and the peer still silent
        return;
    }
    logLine("[", peer_, "] ", reason);
    // As the hub's closes: the teardown's close that follows finds it claimed.
    startClose(ws::kPolicyViolation, reason, true);
    if (!closing_.closed() && timing_->table.timerAt() == Deadlines::kNever &&
        timing_->table.earliest() != Deadlines::kNever)
        waitTimer();
}

void WsConn::sendPing() {
    // Once closing, the close's own bounds apply: no ping, no wait for its answer.
    if (!closing_.mayWriteData()) {
        timing_->table.clear(Deadline::PingWait);
        return;
    }
    queueControl(Out::Ping, ws::controlFrame(ws::kPing, {}));
}

}  // namespace quelvant
