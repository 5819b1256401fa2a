// The node's protection limits ("limits" in config.json) as the connections
// use them: the timeouts, the head bound, and the connection counts that the
// accept loop keeps.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "config.hpp"
#include "connection/deadlines.hpp"

namespace quelvant {

class ConnCounts;

// One connection's place in the counts, given back when it is destroyed,
// whichever thread that happens on. Empty when nothing is counted.
class ConnSlot {
  public:
    ConnSlot() = default;
    ConnSlot(ConnSlot&& o) noexcept : counts_(o.counts_), entry_(o.entry_) { o.counts_ = nullptr; }
    ConnSlot& operator=(ConnSlot&& o) noexcept;
    ConnSlot(const ConnSlot&) = delete;
    ConnSlot& operator=(const ConnSlot&) = delete;
    ~ConnSlot() { release(); }
    void release();
    bool held() const { return counts_ != nullptr; }

  private:
    friend class ConnCounts;
    ConnCounts* counts_ = nullptr;
    void* entry_ = nullptr;  // the peer's address entry, when addresses are counted
};

// Connections open on this node, in all and per peer address (IPv4 per
// address, IPv6 per /64, IPv4-mapped IPv6 as IPv4). Only the accept loop
// admits, so a check and its count cannot race another admission; releases
// come from any thread.
class ConnCounts {
  public:
    enum class Verdict : std::uint8_t { Admitted, NodeFull, AddressFull };

    // 0: no bound.
    ConnCounts(std::uint64_t maxTotal, std::uint64_t maxPerAddress)
        : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}

    // Counts a connection from `peer` into `slot`, or refuses it.
    Verdict admit(const boost::asio::ip::address& peer, ConnSlot& slot);

    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
    std::uint64_t from(const boost::asio::ip::address& peer);

    // The address as counted: IPv4 in its mapped form, IPv6 cut to its /64.
    using Key = std::array<std::uint8_t, 16>;
    static Key keyOf(const boost::asio::ip::address& peer);

  private:
    friend class ConnSlot;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    using Map = std::unordered_map<Key, std::uint64_t, KeyHash>;
    void release(void* entry);

    const std::uint64_t maxTotal_;
    const std::uint64_t maxPerAddress_;
    std::atomic<std::uint64_t> total_{0};
    std::mutex mu_;  // the per-address counts
    Map perAddress_;
};

// What the accept loop knows of a connection and passes on with it: when it was
// accepted (the handshake deadline runs from then) and its place in the counts.
struct Arrival {
    std::chrono::steady_clock::time_point at{};
    ConnSlot slot{};
};

struct Limits {
    explicit Limits(const LimitsConfig& cfg);

    LimitsConfig config;
    Timeouts timeouts;
    std::size_t headLimit;  // the HTTP head bound: the built-in one or a lower one
    ConnCounts counts;
};

}  // namespace quelvant
