// A mutex in one 32-bit word, for locks held a few instructions at a time by
// at most a few threads (a send queue: the hub pushing, the writer taking).
// std::mutex costs 40 bytes in every idle connection; this costs 4. It spins
// briefly, then sleeps on the word (a futex through std::atomic::wait), so a
// holder that is preempted costs the waiter no CPU.
#pragma once

#include <atomic>
#include <cstdint>

namespace quelvant {

class WordLock {
  public:
    void lock() noexcept {
        std::uint32_t seen = kFree;
        if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            return;
        lockContended();
    }
    bool try_lock() noexcept {
        std::uint32_t seen = kFree;
        return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
    }

  private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kWaited = 2;  // held, and someone may sleep on it

    void lockContended() noexcept {
        for (int i = 0; i < 64; ++i) {
            if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        // From here on the word says kWaited whenever this thread may sleep, so
        // the unlock that frees it wakes a sleeper.
        while (state_.exchange(kWaited, std::memory_order_acquire) != kFree)
            state_.wait(kWaited, std::memory_order_relaxed);
    }

    std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace quelvant
