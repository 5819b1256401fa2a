/*
 * Counts open connections for admission: admit checks the node total, then the peer's per-address
 * count under the mutex, and records both in a ConnSlot. The slot's release hands both back, from
 * whatever thread destroys it. Keys fold IPv4 into mapped IPv6 form and IPv6 to its first 8 bytes,
 * so one map serves both families.
 */
#include "connection/limits.hpp"

#include <algorithm>
#include <cstring>

#include "connection/http.hpp"

namespace quelvant {

// This slot's own count is released before it takes over o's, and o is emptied so that the count
// is given back once.
ConnSlot& ConnSlot::operator=(ConnSlot&& o) noexcept {
    if (this != &o) {
        release();
        counts_ = o.counts_;
        entry_ = o.entry_;
        o.counts_ = nullptr;
    }
    return *this;
}

void ConnSlot::release() {
    if (counts_) counts_->release(entry_);
    counts_ = nullptr;
}

ConnCounts::Key ConnCounts::keyOf(const boost::asio::ip::address& peer) {
    if (peer.is_v4())
        return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, peer.to_v4())
            .to_bytes();
    Key k = peer.to_v6().to_bytes();
    if (peer.to_v6().is_v4_mapped()) return k;
    // Two IPv6 addresses that differ only in their last 8 bytes get the same key and share one
    // count.
    std::fill(k.begin() + 8, k.end(), std::uint8_t{0});  // one /64 is one peer
    return k;
}

std::size_t ConnCounts::KeyHash::operator()(const Key& k) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
}

ConnCounts::Verdict ConnCounts::admit(const boost::asio::ip::address& peer, ConnSlot& slot) {
    if (maxTotal_ == 0 && maxPerAddress_ == 0) return Verdict::Admitted;  // nothing counted
    // The total is checked first, so a full node answers NodeFull even to a peer that is also over
    // its own bound.
    if (maxTotal_ != 0 && total() >= maxTotal_) return Verdict::NodeFull;
    void* entry = nullptr;
    if (maxPerAddress_ != 0) {
        std::lock_guard lock(mu_);
        auto& e = *perAddress_.try_emplace(keyOf(peer), 0).first;
        if (e.second >= maxPerAddress_) return Verdict::AddressFull;
        ++e.second;
        entry = &e;  // elements stay where they are while the map grows
    }
    total_.fetch_add(1, std::memory_order_relaxed);
    // Assigning an empty slot releases any count the slot held before it takes this one.
    slot = ConnSlot();
    slot.counts_ = this;
    slot.entry_ = entry;
    return Verdict::Admitted;
}

void ConnCounts::release(void* entry) {
    if (entry) {
        std::lock_guard lock(mu_);
        auto& e = *static_cast<Map::value_type*>(entry);
        // The entry goes when its last connection ends, so the map holds only peers with open
        // connections.
        if (--e.second == 0) {
            const Key k = e.first;  // erase must not read the key of the node it frees
            perAddress_.erase(k);
        }
    }
    total_.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t ConnCounts::from(const boost::asio::ip::address& peer) {
    std::lock_guard lock(mu_);
    auto it = perAddress_.find(keyOf(peer));
    return it == perAddress_.end() ? 0 : it->second;
}

Limits::Limits(const LimitsConfig& cfg)
    : config(cfg),
      headLimit(cfg.maxHeaderBytes != 0 && cfg.maxHeaderBytes < http::kHeaderLimit
                    ? static_cast<std::size_t>(cfg.maxHeaderBytes)
                    : http::kHeaderLimit),
      counts(cfg.maxConnections, cfg.maxConnectionsPerIp) {
    timeouts.handshake = cfg.handshakeTimeout;
    timeouts.ping = cfg.pingInterval;
}

}  // namespace quelvant
