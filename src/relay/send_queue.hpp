// A client's bounded FIFO of relay payloads. The hub alone pushes and closes
// (holding the hub lock, on whichever thread handles the event); the
// connection's writer alone takes (from the connection's thread). Storage grows
// on demand up to the bound and is freed when drained, so an idle connection
// holds no slots. A closed queue still yields what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "relay/payload.hpp"

namespace quelvant {

class SendQueue {
  public:
    static constexpr std::size_t kCapacity = 256;

    enum class Push {
        Queued,      // taken; the writer is already awake or will look again
        QueuedWake,  // taken; the writer is parked and must be woken once
        Full,        // not taken: the member is too far behind
        Closed,      // not taken: the queue was closed
    };

    SendQueue() = default;
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;
    ~SendQueue();

    // Hub: adopts one reference of `p` when it returns Queued or QueuedWake.
    Push push(Payload* p) { return push(&p, 1, nullptr); }
    // Hub: pushes `n` payloads in order under one lock, adopting one reference
    // of each that it takes; stops at the bound (Full) and says how many it
    // took in `taken` (when not null).
    Push push(Payload* const* ps, std::size_t n, std::size_t* taken);
    // Hub: closes the queue; true when the writer is parked and must be woken.
    bool close();

    // Writer: moves payloads out in order, at most `maxCount` and, past the
    // first, at most `maxBytes` of frames in all. Returns how many.
    std::size_t take(std::vector<PayloadRef>& out, std::size_t maxCount, std::size_t maxBytes);
    // Writer: parks when there is nothing to take, so that the next push or the
    // close asks for a wake-up. Returns false (and does not park) when
    // something is queued or the queue is closed.
    bool park();
    bool closedAndEmpty();

  private:
    void shrinkIfIdle();
    void grow(std::size_t need);  // to the next power of two, at least 4, at most the bound
    static constexpr std::uint16_t kKeptSlots = 8;

    std::mutex mu_;
    std::unique_ptr<Payload*[]> ring_;
    std::uint16_t cap_ = 0;   // slots allocated
    std::uint16_t head_ = 0;  // index of the oldest
    std::uint16_t count_ = 0;
    bool closed_ = false;
    bool parked_ = true;  // the first push wakes the writer
};

}  // namespace quelvant
