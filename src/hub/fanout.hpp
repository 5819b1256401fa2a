// The fan-out of one hub event: the writers the event gave work to, gathered
// per I/O thread, then one post per thread that wakes them in slices. The hub
// decides who is woken; this file only carries the wake-ups out.
//
// A fenced flush (a relay) takes the event's completion and calls it once every
// post has run, so that a backend never runs ahead of the threads that write
// for it: that wait is the back-pressure on a backend.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <functional>
#include <vector>

#include "hub/handoff.hpp"
#include "relay/member.hpp"

namespace quelvant {

class FanOut {
  public:
    // One io_context per I/O thread, indexed by Member::ioIndex.
    explicit FanOut(std::vector<asio::io_context*> threads);
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    // The member's writer is woken by the next flush (its queue asked for it).
    void wake(const MemberPtr& m) { wakes_[m->ioIndex].push_back(m); }
    // One post per I/O thread that has writers to wake.
    void flush();
    // The same; the hand-off `done` completes once every post has run (as the
    // event returns, when there was nothing to wake).
    void flushFenced(HandOff& done);
    // The same, for an event without a hand-off: `then` runs once every post
    // has run (on the thread of the last), or at once when there was nothing to wake.
    void flushFenced(std::function<void()> then);

  private:
    // Writers to wake, by I/O thread; a relay to a small room allocates no list.
    using WakeList = boost::container::small_vector<MemberPtr, 8>;
    struct Fence;
    class FenceRef;
    struct WakeRun;

    void post(std::size_t thread, Fence* fence);

    std::vector<asio::io_context*> threads_;
    std::vector<WakeList> wakes_;
};

}  // namespace quelvant
