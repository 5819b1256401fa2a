// The message layer's shared part: the connection and its deadline timer.
// Reading is in websocket_read.cpp, writing in websocket_write.cpp, the close
// operation and the end of the transport in websocket_close.cpp.
#include "connection/websocket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "connection/close_reasons.hpp"
#include "counters.hpp"
#include "log.hpp"

namespace quelvant {

WsConn::WsConn(ConnOwner& owner, Poller& poller, int fd, std::string initial, SendQueue& send,
               const std::string& peer, const Timeouts& timeouts)
    : owner_(owner), send_(send), peer_(peer), poller_(&poller), timeouts_(&timeouts), fd_(fd) {
    if (!initial.empty()) input().pending = std::move(initial);
    // Ended in closeTransport, which every connection reaches on this thread.
    if (auto* c = ThreadCounters::current()) c->wsOpened.add();
}

void WsConn::attach(bool takeOver) {
    held_ = owner_.shared_from_this();
    boost::system::error_code ec;
    // The kernel looks at the socket as it is registered: an event follows at
    // once (it is writable), with input if the peer has sent some, so the
    // reader starts by waiting.
    const bool ok = takeOver
                        ? poller_->modify(fd_, this, Poller::Kind::Conn, Poller::kConnEvents, ec)
                        : poller_->add(fd_, this, Poller::Kind::Conn, Poller::kConnEvents, ec);
    if (!ok) {
        readReady_ = true;  // the reader finds the transport ended
        closeTransport();
    }
}

void WsConn::polled(std::uint32_t events) {
    if (closing_.closed()) return;  // fetched in the batch before the transport ended
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readReady_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readEnded_ = true;
    // The writer first, as Asio's reactor ran a socket's ready operations.
    if (writeWaiting_ && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
        writeWaiting_ = false;
        writing_ = false;
        writePump();
    }
    if (readWaiting_ && readReady_ && !closing_.closed()) {
        readWaiting_ = false;
        resume_(owner_.shared_from_this(), resumeArg_);
    }
}

void WsConn::receiveThen(Resume fn, void* arg) {
    if (yield_ || closing_.closed() || readReady_) {
        // The input is there (the turn's budget was spent, or it came while
        // nobody waited), or the transport has ended: on a later turn.
        yield_ = false;
        asio::post(executor(), [o = owner_.shared_from_this(), fn, arg] { fn(o, arg); });
        return;
    }
    resume_ = fn;
    resumeArg_ = arg;
    readWaiting_ = true;
}

void WsConn::endWaits() {
    const bool reader = readWaiting_;
    const bool writer = writeWaiting_;
    readWaiting_ = false;
    writeWaiting_ = false;
    if (!held_ && !reader && !writer) return;
    auto keep = held_ ? std::move(held_) : owner_.shared_from_this();
    // The reader before the writer, as Asio completed a closed socket's operations.
    asio::post(executor(),
               [this, keep = std::move(keep), reader, writer, fn = resume_, arg = resumeArg_] {
                   if (reader) fn(keep, arg);
                   if (writer) writerAborted();
               });
}

// The armed waits of one io_context's connections: a heap by time, and one
// timer for the earliest. A connection's own timer and pending wait cost about
// 300 B each; an entry here costs 16. Touched only by the thread that runs the
// io_context, as the connections are. An entry does not keep its connection
// alive: a connection leaves the queue when its transport ends, which every
// connection reaches on its thread before it is let go.
class DeadlineQueue : public asio::execution_context::service {
  public:
    using Clock = WsConn::Clock;
    static asio::execution_context::id id;

    explicit DeadlineQueue(asio::io_context& ctx) : service(ctx), timer_(ctx.get_executor()) {}

    // The connection's wait is due at `at`, replacing its earlier one.
    void schedule(WsConn& c, Clock::time_point at) {
        std::uint32_t& slot = c.timing_->slot;
        if (slot == WsConn::kNoSlot) {
            slot = static_cast<std::uint32_t>(heap_.size());
            heap_.push_back(Entry{at, &c});
        } else {
            heap_[slot].at = at;
            down(slot);
        }
        up(slot);
        if (at < armedAt_) arm(at);
    }

    void remove(WsConn& c) {
        std::uint32_t& slot = c.timing_->slot;
        if (slot == WsConn::kNoSlot) return;
        const std::uint32_t i = slot;
        slot = WsConn::kNoSlot;
        const std::uint32_t last = static_cast<std::uint32_t>(heap_.size() - 1);
        if (i != last) {
            heap_[i] = heap_[last];
            heap_[i].conn->timing_->slot = i;
        }
        heap_.pop_back();
        if (i < heap_.size()) {
            down(i);
            up(i);
        }
        // The timer may stay armed for an earlier time: it finds nothing due and waits again.
    }

  private:
    struct Entry {
        Clock::time_point at;
        WsConn* conn;
    };
    using WaitTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>,
                                                 asio::io_context::executor_type>;

    void shutdown() override {
        for (Entry& e : heap_) e.conn->timing_->slot = WsConn::kNoSlot;
        heap_.clear();
    }

    void arm(Clock::time_point at) {
        armedAt_ = at;
        timer_.expires_at(at);  // cancels the later wait
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) fire();
        });
    }

    void fire() {
        armedAt_ = Deadlines::kNever;
        const Clock::time_point now = Clock::now();
        while (!heap_.empty() && heap_.front().at <= now) {
            WsConn& c = *heap_.front().conn;
            remove(c);
            c.timerFired(now);  // may schedule it again
        }
        if (!heap_.empty() && heap_.front().at < armedAt_) arm(heap_.front().at);
    }

    void place(std::uint32_t i, Entry e) {
        heap_[i] = e;
        e.conn->timing_->slot = i;
    }
    void up(std::uint32_t i) {
        const Entry e = heap_[i];
        while (i > 0) {
            const std::uint32_t parent = (i - 1) / 2;
            if (!(e.at < heap_[parent].at)) break;
            place(i, heap_[parent]);
            i = parent;
        }
        place(i, e);
    }
    void down(std::uint32_t i) {
        const Entry e = heap_[i];
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t child = 2 * std::size_t{i} + 1;
            if (child >= n) break;
            if (child + 1 < n && heap_[child + 1].at < heap_[child].at) ++child;
            if (!(heap_[child].at < e.at)) break;
            place(i, heap_[child]);
            i = static_cast<std::uint32_t>(child);
        }
        place(i, e);
    }

    std::vector<Entry> heap_;
    WaitTimer timer_;
    Clock::time_point armedAt_ = Deadlines::kNever;  // the timer's wait, kNever when none
};

asio::execution_context::id DeadlineQueue::id;

WsConn::~WsConn() {
    // Gone from the queue already when the transport ended; this is for an
    // io_context torn down with the connection still open.
    if (timing_ && timing_->slot != kNoSlot) timing_->queue->remove(*this);
    if (fd_ >= 0) ::close(fd_);
}

void WsConn::armDeadline(Deadline d, Clock::time_point from) {
    if (closing_.closed()) return;
    if (!timing_) {
        timing_ = std::make_unique<Timing>(*timeouts_,
                                           asio::use_service<DeadlineQueue>(executor().context()));
    }
    if (timing_->table.arm(d, from) == Timer::Arm) waitTimer();
}

// The one wait waits for the table's earliest deadline; it is re-armed only
// when that moves earlier, and a wait that fires looks at the table again (see
// Deadlines).
void WsConn::waitTimer() {
    timing_->queue->schedule(*this, timing_->table.timerAt());
}

void WsConn::endTiming() {
    if (!timing_) return;
    timing_->queue->remove(*this);
    timing_->table.clearAll();
}

void WsConn::timerFired(Clock::time_point now) {
    if (closing_.closed()) return;
    auto self = keepAlive();  // what the connection does now may let its last holder go
    switch (timing_->table.fired(now)) {
        case Timer::Expired:
            deadlinePassed(timing_->table.expired());
            break;
        case Timer::Ping:
            sendPing();
            waitTimer();
            break;
        case Timer::Arm:
            waitTimer();
            break;
        case Timer::Keep:
            break;
    }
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
