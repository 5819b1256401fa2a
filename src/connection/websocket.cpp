// The message layer's shared part: the connection and its deadline timer.
// Reading is in websocket_read.cpp, writing in websocket_write.cpp, the close
// operation and the end of the transport in websocket_close.cpp.
#include "connection/websocket.hpp"

#include <memory>
#include <utility>

#include "connection/close_reasons.hpp"
#include "counters.hpp"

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

}  // namespace quelvant
