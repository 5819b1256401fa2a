// The hub's serial executor: events run one at a time, in the order they were
// submitted. An event submitted while nothing runs or waits runs at once on the
// submitting thread: no thread switch, which would cost more than most hub events
// themselves. One submitted while another runs waits in the queue, and the thread
// in run() works through the queue in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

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
            event();
            release();
            return;
        }
        waiting_.push_back(std::make_unique<WaitingFor<Event>>(std::move(event)));
        lock.unlock();
        wake_.notify_one();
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
            next->handle();
            next.reset();
            lock.lock();
            busy_ = false;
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
