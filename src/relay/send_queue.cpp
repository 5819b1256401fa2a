#include "relay/send_queue.hpp"

#include <algorithm>
#include <bit>

namespace quelvant {

SendQueue::~SendQueue() {
    for (std::uint16_t i = 0; i < count_; ++i) ring_[(head_ + i) % cap_]->release();
}

SendQueue::Push SendQueue::push(Payload* const* ps, std::size_t n, std::size_t* taken) {
    std::lock_guard lock(mu_);
    if (taken) *taken = 0;
    if (closed_) return Push::Closed;
    // One allocation for the whole batch, not one per doubling.
    const std::size_t need = std::min(std::size_t{count_} + n, kCapacity);
    if (need > cap_) grow(need);
    std::size_t i = 0;
    for (; i < n && count_ < kCapacity; ++i) {
        ring_[(head_ + count_) % cap_] = ps[i];
        ++count_;
    }
    if (taken) *taken = i;
    if (i < n) return Push::Full;
    if (parked_) {
        parked_ = false;
        return Push::QueuedWake;
    }
    return Push::Queued;
}

void SendQueue::grow(std::size_t need) {
    const auto newCap = static_cast<std::uint16_t>(
        std::min(std::bit_ceil(std::max<std::size_t>(need, 4)), kCapacity));
    auto ring = std::make_unique<Payload*[]>(newCap);
    for (std::uint16_t i = 0; i < count_; ++i) ring[i] = ring_[(head_ + i) % cap_];
    ring_ = std::move(ring);
    cap_ = newCap;
    head_ = 0;
}

bool SendQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(parked_, false);
}

std::size_t SendQueue::take(std::vector<PayloadRef>& out, std::size_t maxCount,
                            std::size_t maxBytes) {
    std::lock_guard lock(mu_);
    std::size_t n = 0, bytes = 0;
    while (count_ > 0 && n < maxCount) {
        Payload* p = ring_[head_];
        const std::size_t sz = p->frame().size();
        if (n > 0 && bytes + sz > maxBytes) break;
        out.emplace_back(p);  // the queue's reference moves to `out`
        bytes += sz;
        head_ = static_cast<std::uint16_t>((head_ + 1) % cap_);
        --count_;
        ++n;
    }
    shrinkIfIdle();
    return n;
}

bool SendQueue::park() {
    std::lock_guard lock(mu_);
    if (count_ > 0 || closed_) return false;
    parked_ = true;
    return true;
}

bool SendQueue::closedAndEmpty() {
    std::lock_guard lock(mu_);
    return closed_ && count_ == 0;
}

// A drained queue gives back a grown ring; a small one stays, so that a member
// that receives steadily does not allocate once per batch.
void SendQueue::shrinkIfIdle() {
    if (count_ == 0 && cap_ > kKeptSlots) {
        ring_.reset();
        cap_ = 0;
        head_ = 0;
    }
}

}  // namespace quelvant
