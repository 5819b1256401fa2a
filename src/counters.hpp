// Counts of what the I/O threads and the accept thread do, for the admin
// listener's /metrics. Each thread counts into a block of its own, so that
// counting takes no shared atomic and no lock: the owner adds with a relaxed
// load and store, the scrape sums every block with relaxed loads.
//
// A thread counts only once it has a block (ThreadCounters::current()): without
// the admin listener no block exists, and each count is one null check.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace quelvant {

// A count that one thread writes and any thread reads.
class OwnedCounter {
  public:
    void add(std::uint64_t n = 1) noexcept {
        v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    std::uint64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> v_{0};
};

// What a limit refused or ended, the reason label of quelvant_limit_refusals_total
// (the hub counts its own, the too-slow closes).
enum class Refusal : std::uint8_t {
    Connections,       // maxConnections: 503 at accept
    ConnectionsPerIp,  // maxConnectionsPerIp: 429 at accept
    HandshakeTimeout,  // 408, or 1008 after the upgrade
    HeaderBytes,       // maxHeaderBytes: 431
    PingTimeout,       // 1008 "Ping timeout"
    RoomIdBytes,       // 1008 "Room id too long"
    Unauthorized,      // 1008 "Unauthorized"
    kCount
};

struct ThreadCounters {
    // HTTP status codes 100..599 the relay port answered with (its 101s included).
    static constexpr unsigned kFirstStatus = 100, kLastStatus = 599;
    // Close codes 1000..4999 of close frames sent; an empty close frame counts as 1005.
    static constexpr unsigned kFirstCode = 1000, kLastCode = 4999;

    std::array<OwnedCounter, kLastStatus - kFirstStatus + 1> httpResponses;
    std::array<OwnedCounter, kLastCode - kFirstCode + 1> closes;
    OwnedCounter wsOpened;  // upgraded connections made on this thread
    OwnedCounter wsEnded;   // ... and ended (always on the thread that made them)
    OwnedCounter acceptErrors;
    std::array<OwnedCounter, static_cast<std::size_t>(Refusal::kCount)> refusals;

    void httpResponse(unsigned status) noexcept {
        if (status >= kFirstStatus && status <= kLastStatus)
            httpResponses[status - kFirstStatus].add();
    }
    void closeSent(unsigned code) noexcept {
        if (code >= kFirstCode && code <= kLastCode) closes[code - kFirstCode].add();
    }

    // Counts into the calling thread's block, if it has one.
    static void count(Refusal r) noexcept {
        if (current_) current_->refusals[static_cast<std::size_t>(r)].add();
    }
    static void countStatus(unsigned status) noexcept {
        if (current_) current_->httpResponse(status);
    }

    // This thread's block, or null when nothing is counted.
    static ThreadCounters* current() noexcept { return current_; }
    static void setCurrent(ThreadCounters* c) noexcept { current_ = c; }

  private:
    // Constant-initialized and inline: every use reads the thread's slot directly.
    static inline thread_local ThreadCounters* current_ = nullptr;
};

// Every thread's block; blocks live as long as the registry.
class CounterRegistry {
  public:
    // A new block for one thread (which then calls ThreadCounters::setCurrent).
    ThreadCounters& add() {
        std::lock_guard lock(mu_);
        return blocks_.emplace_back();
    }
    // Calls f(const ThreadCounters&) for each block.
    template <class F>
    void forEach(F&& f) const {
        std::lock_guard lock(mu_);
        for (const ThreadCounters& b : blocks_) f(b);
    }

  private:
    mutable std::mutex mu_;              // guards the list, never a count
    std::deque<ThreadCounters> blocks_;  // a deque: blocks never move
};

}  // namespace quelvant
