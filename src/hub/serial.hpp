// The hub's serial executor: events run one at a time, in the order they were
// submitted. An event submitted while nothing runs or waits runs at once on the
// submitting thread: no thread switch, which would cost more than most hub events
// themselves. One submitted while another runs waits in the queue, and the thread
// in run() works through the queue in order.
//
// The lines an event logs are written once it has let the executor go (log.hpp,
// LogDeferral), in the order of the events: no event waits for log I/O, however
// many lines the one before wrote. Several threads may run run(): while one
// writes the lines of the event it ran, another takes the queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "log.hpp"

namespace quelvant {

class Serial {
  public:
    // `event` is noexcept: a failure inside one would leave the executor taken
    // for good, so it ends the process instead.
    template <class Event>
    void submit(Event event) {
        static_assert(std::is_nothrow_invocable_v<Event&>, "events must not throw");
        std::unique_lock lock(lock_);
        if (!busy_ && waiting_.empty()) {
            busy_ = true;
            lock.unlock();
            LogDeferral lines;
            event();
            lines.takeTurn();
            release();
            lines.write();
            return;
        }
        // While an event runs, whoever runs it hands the queue on when it ends: waking
        // a runner now would only find the executor taken.
        const bool idle = !busy_;
        waiting_.push_back(std::make_unique<WaitingFor<Event>>(std::move(event)));
        lock.unlock();
        if (idle) wake_.notify_one();
    }

    // Runs the events that had to wait, on the calling thread, until stop().
    void run() {
        std::unique_lock lock(lock_);
        for (;;) {
            wake_.wait(lock, [this] { return stopped_ || (!busy_ && !waiting_.empty()); });
            if (stopped_) return;
            std::unique_ptr<Waiting> next = std::move(waiting_.front());
            waiting_.pop_front();
            busy_ = true;
            lock.unlock();
            LogDeferral lines;
            next->handle();
            next.reset();
            lines.takeTurn();
            lock.lock();
            busy_ = false;
            if (lines.pending()) {
                if (!waiting_.empty()) wake_.notify_one();  // another runner goes on meanwhile
                lock.unlock();
                lines.write();
                lock.lock();
            }
        }
    }

    void stop() {
        {
            std::lock_guard lock(lock_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

  private:
    struct Waiting {
        virtual ~Waiting() = default;
        virtual void handle() noexcept = 0;
    };
    template <class Event>
    struct WaitingFor final : Waiting {
        explicit WaitingFor(Event e) : event(std::move(e)) {}
        void handle() noexcept override { event(); }
        Event event;
    };

    // Lets the queue's next event go; run() takes it.
    void release() {
        std::unique_lock lock(lock_);
        busy_ = false;
        const bool more = !waiting_.empty();
        lock.unlock();
        if (more) wake_.notify_one();
    }

    std::mutex lock_;               // guards the fields below
    std::condition_variable wake_;  // run(): an event waits and none runs, or stop()
    bool busy_ = false;             // an event runs
    bool stopped_ = false;
    std::deque<std::unique_ptr<Waiting>> waiting_;
};

}  // namespace quelvant
