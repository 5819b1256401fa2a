// Whether this node should be sent new connections: /readyz answers 503 with
// the first reason that holds, 200 "ready" when none does. Any thread may set
// or clear a reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quelvant {

class Readiness {
  public:
    // The reasons not to be ready, in the order /readyz names them; each is one bit.
    enum Reason : std::uint32_t {
        Draining = 1u << 0,            // a stop signal came: the node is closing its connections
        ClusterUnavailable = 1u << 1,  // a link of the node to Redis is down
    };

    void set(Reason r) { bits_.fetch_or(r, std::memory_order_acq_rel); }
    void clear(Reason r) {
        bits_.fetch_and(~static_cast<std::uint32_t>(r), std::memory_order_acq_rel);
    }

    // The text of the first reason that holds, or nothing when the node is ready.
    std::optional<std::string_view> notReady() const {
        const std::uint32_t bits = bits_.load(std::memory_order_acquire);
        if (bits & Draining) return "draining";
        if (bits & ClusterUnavailable) return "cluster unavailable";
        return std::nullopt;
    }

  private:
    std::atomic<std::uint32_t> bits_{0};
};

}  // namespace quelvant
