#include "hub/fanout.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <utility>

#include "relay/payload.hpp"

namespace quelvant {

namespace {

// Writers one wake-up post runs before it lets its thread serve others: a
// slice ends after this many writers or bytes, and the rest is posted again
// behind whatever arrived meanwhile, so that a room woken on the same thread
// waits for one slice, not for a whole fan-out pass of a large room.
constexpr std::size_t kSliceWriters = 128;
constexpr std::size_t kSliceBytes = 512 * 1024;

}  // namespace

// Counts the wake-up posts of one relay; the last to run lets the sender go.
struct FanOut::Fence {
    std::atomic<std::size_t> left;
    Later done;                  // a hand-off's completion, or
    std::function<void()> then;  // what an event without one waits to run
};

// One post's share of a fence. A post that never runs (its io_context is
// destroyed at exit) gives its share back without letting the sender go.
class FanOut::FenceRef {
  public:
    explicit FenceRef(Fence* f = nullptr) noexcept : f_(f) {}
    FenceRef(FenceRef&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    FenceRef& operator=(FenceRef&&) = delete;
    ~FenceRef() { leave(false); }

    // This post has run.
    void arrive() { leave(true); }

  private:
    void leave(bool ran) {
        Fence* f = std::exchange(f_, nullptr);
        if (f == nullptr || f->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (ran) {
            if (f->done) f->done();
            if (f->then) f->then();
        }
        delete f;
    }
    Fence* f_;
};

// The writers of one wake-up post, run in slices.
struct FanOut::WakeRun {
    WakeList list;
    std::size_t next = 0;
    FenceRef fence;
    asio::io_context* thread;

    void operator()() {
        std::size_t bytes = 0;
        {
            DeferredRelease::Scope scope;  // these writers mostly release the same payloads
            const std::size_t end = std::min(list.size(), next + kSliceWriters);
            while (next < end && bytes < kSliceBytes) bytes += list[next++]->wakeWriter();
        }
        if (next < list.size()) {
            asio::io_context* t = thread;
            asio::post(*t, std::move(*this));
            return;
        }
        fence.arrive();
    }
};

FanOut::FanOut(std::vector<asio::io_context*> threads)
    : threads_(std::move(threads)), wakes_(threads_.size()) {}

void FanOut::post(std::size_t t, Fence* fence) {
    asio::post(*threads_[t], WakeRun{std::move(wakes_[t]), 0, FenceRef(fence), threads_[t]});
    wakes_[t].clear();  // moved from: empty, inline storage again
}

void FanOut::flush() {
    for (std::size_t t = 0; t < wakes_.size(); ++t)
        if (!wakes_[t].empty()) post(t, nullptr);
}

void FanOut::flushFenced(HandOff& done) {
    std::size_t posts = 0;
    for (const WakeList& w : wakes_) posts += w.empty() ? 0 : 1;
    if (posts == 0) return;
    // Counted before the first post, so that no post can let the sender go early.
    auto* fence = new Fence{{posts}, done.later(), {}};
    for (std::size_t t = 0; t < wakes_.size(); ++t)
        if (!wakes_[t].empty()) post(t, fence);
}

void FanOut::flushFenced(std::function<void()> then) {
    std::size_t posts = 0;
    for (const WakeList& w : wakes_) posts += w.empty() ? 0 : 1;
    if (posts == 0) return then();
    auto* fence = new Fence{{posts}, {}, std::move(then)};
    for (std::size_t t = 0; t < wakes_.size(); ++t)
        if (!wakes_[t].empty()) post(t, fence);
}

}  // namespace quelvant
