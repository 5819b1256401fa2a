/*
 * Keeps a bounded ring of frame runs under one lock. The hub's push appends runs and adopts their
 * buffer references, and the writer's take moves them into TakenFrames that then own those
 * references. The parked flag links the two: a push after the writer parks reports QueuedWake
 * once. close only marks the queue, and the destructor releases whatever was never taken.
 */
#include "relay/send_queue.hpp"

#include <algorithm>
#include <bit>
#include <mutex>

namespace quelvant {

SendQueue::~SendQueue() {
    // Each slot still queued owns one reference to its buffer; counting from head_ modulo cap_
    // also covers slots that wrapped.
    for (std::uint16_t i = 0; i < slots_; ++i) ring_[(head_ + i) % cap_].buf->release();
}

SendQueue::Push SendQueue::push(const FrameRun* runs, std::size_t n, std::size_t* taken) {
    std::lock_guard lock(mu_);
    if (taken) *taken = 0;
    // A closed queue adopts nothing, so the caller keeps every reference it offered.
    if (closed_) return Push::Closed;
    // One allocation for the whole batch, not one per doubling. Every slot
    // holds a message at least, so the bound caps the slots too.
    const std::size_t need = std::min(std::size_t{slots_} + n, kCapacity);
    if (need > cap_) grow(need);
    std::size_t took = 0;
    bool full = false;
    for (std::size_t i = 0; i < n; ++i) {
        const FrameRun& r = runs[i];
        const std::size_t room = kCapacity - messages_;
        // Runs from here on are not adopted; the caller keeps their references and learns how many
        // messages went in from `taken`.
        if (room == 0) {
            full = true;
            break;
        }
        Slot s{r.buf, r.off, r.len, r.msgs};
        if (r.msgs > room) {  // the bound falls within the run: its first messages, whole
            s.msgs = static_cast<std::uint32_t>(room);
            // `ends` counts from `off`: with room 3 and ends {10, 20, 30, 40}, the slot keeps 3
            // messages and 30 bytes.
            s.len = r.ends[room - 1];
            full = true;
        }
        ring_[(head_ + slots_) % cap_] = s;
        ++slots_;
        messages_ = static_cast<std::uint16_t>(messages_ + s.msgs);
        took += s.msgs;
        if (full) break;
    }
    if (taken) *taken = took;
    if (full) return Push::Full;
    if (parked_) {
        parked_ = false;
        return Push::QueuedWake;
    }
    return Push::Queued;
}

void SendQueue::grow(std::size_t need) {
    const auto newCap = static_cast<std::uint16_t>(
        std::min(std::bit_ceil(std::max<std::size_t>(need, 4)), kCapacity));
    auto ring = std::make_unique<Slot[]>(newCap);
    for (std::uint16_t i = 0; i < slots_; ++i) ring[i] = ring_[(head_ + i) % cap_];
    ring_ = std::move(ring);
    cap_ = newCap;
    head_ = 0;
}

bool SendQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(parked_, false);
}

std::size_t SendQueue::take(std::vector<TakenFrames>& out, std::size_t maxMessages,
                            std::size_t maxBytes) {
    std::lock_guard lock(mu_);
    return takeLocked(out, maxMessages, maxBytes);
}

std::size_t SendQueue::takeOrPark(std::vector<TakenFrames>& out, std::size_t maxMessages,
                                  std::size_t maxBytes, bool& parked) {
    std::lock_guard lock(mu_);
    // A closed, empty queue does not park: this returns 0 with `parked` false, which
    // closedAndEmpty confirms.
    parked = slots_ == 0 && !closed_;
    if (parked) {
        parked_ = true;
        shrinkIfIdle();
        return 0;
    }
    return takeLocked(out, maxMessages, maxBytes);
}

std::size_t SendQueue::takeLocked(std::vector<TakenFrames>& out, std::size_t maxMessages,
                                  std::size_t maxBytes) {
    std::size_t msgs = 0, bytes = 0;
    bool first = true;
    while (slots_ > 0) {
        const Slot& s = ring_[head_];
        // The first run is taken even when it alone exceeds both limits, so a non-empty queue
        // always yields something.
        if (!first && (msgs + s.msgs > maxMessages || bytes + s.len > maxBytes)) break;
        // The queue's reference moves to `out`.
        out.push_back(TakenFrames{PayloadRef(s.buf), s.off, s.len, s.msgs});
        first = false;
        msgs += s.msgs;
        bytes += s.len;
        head_ = static_cast<std::uint16_t>((head_ + 1) % cap_);
        --slots_;
        messages_ = static_cast<std::uint16_t>(messages_ - s.msgs);
    }
    shrinkIfIdle();
    return msgs;
}

bool SendQueue::park() {
    std::lock_guard lock(mu_);
    if (slots_ > 0 || closed_) return false;
    parked_ = true;
    return true;
}

bool SendQueue::closedAndEmpty() {
    std::lock_guard lock(mu_);
    return closed_ && slots_ == 0;
}

// A drained queue gives back a grown ring; a small one stays, so that a member
// that receives steadily does not allocate once per batch.
void SendQueue::shrinkIfIdle() {
    if (slots_ == 0 && cap_ > kKeptSlots) {
        ring_.reset();
        cap_ = 0;
        head_ = 0;
    }
}

}  // namespace quelvant
