// A client's bounded FIFO of relay frames. The hub alone pushes and closes
// (holding the hub lock, on whichever thread handles the event); the
// connection's writer alone takes (from the connection's thread). Storage grows
// on demand up to the bound and is freed when drained, so an idle connection
// holds no slots. A closed queue still yields what it holds.
//
// What is queued are runs of whole frames: the frames of one or more messages
// back to back in one shared buffer, so that a writer gathers one piece per run
// instead of one per message. The bound counts messages, not runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "relay/payload.hpp"
#include "relay/word_lock.hpp"

namespace quelvant {

// What the hub pushes: the frames of `msgs` messages, bytes [off, off + len)
// of `buf` (offsets as Payload::at counts them).
struct FrameRun {
    Payload* buf;
    std::uint32_t off;
    std::uint32_t len;
    std::uint32_t msgs;
    // Where each message's frame ends, counted from `off`: a queue that fills
    // up within the run takes its first messages whole.
    const std::uint32_t* ends;

    // A single message's frame, as the payload holds it.
    static FrameRun of(Payload* p, const std::uint32_t& frameLen) {
        return {p, p->frameOffset(), frameLen, 1, &frameLen};
    }
};

// What the writer takes: a run's frames and one reference to their buffer.
struct TakenFrames {
    PayloadRef buf;
    std::uint32_t off;
    std::uint32_t len;
    std::uint32_t msgs;

    std::span<const std::uint8_t> bytes() const noexcept { return {buf->at(off), len}; }
};

class SendQueue {
  public:
    static constexpr std::size_t kCapacity = 256;  // messages

    enum class Push {
        Queued,      // taken; the writer is already awake or will look again
        QueuedWake,  // taken; the writer is parked and must be woken once
        Full,        // not all taken: the member is too far behind
        Closed,      // not taken: the queue was closed
    };

    SendQueue() = default;
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;
    ~SendQueue();

    // Hub: one message; adopts one reference of `p` when it returns Queued or QueuedWake.
    Push push(Payload* p) {
        const auto len = static_cast<std::uint32_t>(p->frame().size());
        const FrameRun run = FrameRun::of(p, len);
        return push(&run, 1, nullptr);
    }
    // Hub: pushes `n` runs in order under one lock, adopting one reference of
    // the buffer of each run it takes all or part of; stops at the bound (Full)
    // and says how many messages it took in `taken` (when not null).
    Push push(const FrameRun* runs, std::size_t n, std::size_t* taken);
    // Hub: closes the queue; true when the writer is parked and must be woken.
    bool close();

    // Writer: moves runs out in order, at most `maxMessages` messages and, past
    // the first run, at most `maxBytes` of frames in all. Returns how many
    // messages.
    std::size_t take(std::vector<TakenFrames>& out, std::size_t maxMessages, std::size_t maxBytes);
    // Writer: take(), and when it finds nothing in an open queue, park() in the
    // same hold of the lock, setting `parked`: a writer that has written all
    // it was given looks once more and parks with one lock instead of two.
    std::size_t takeOrPark(std::vector<TakenFrames>& out, std::size_t maxMessages,
                           std::size_t maxBytes, bool& parked);
    // Writer: parks when there is nothing to take, so that the next push or the
    // close asks for a wake-up. Returns false (and does not park) when
    // something is queued or the queue is closed.
    bool park();
    bool closedAndEmpty();

  private:
    std::size_t takeLocked(std::vector<TakenFrames>& out, std::size_t maxMessages,
                           std::size_t maxBytes);

    struct Slot {
        Payload* buf;
        std::uint32_t off;
        std::uint32_t len;
        std::uint32_t msgs;
    };

    void shrinkIfIdle();
    void grow(std::size_t need);  // to the next power of two, at least 4, at most the bound
    static constexpr std::uint16_t kKeptSlots = 4;

    std::unique_ptr<Slot[]> ring_;
    WordLock mu_;
    std::uint16_t cap_ = 0;       // slots allocated
    std::uint16_t head_ = 0;      // index of the oldest
    std::uint16_t slots_ = 0;     // slots in use
    std::uint16_t messages_ = 0;  // what the bound counts
    bool closed_ = false;
    bool parked_ = true;  // the first push wakes the writer
};

}  // namespace quelvant
