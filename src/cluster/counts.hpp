// What a cluster node counts, as /metrics reads it: plain values copied from
// the node (Node::counts), so that the admin listener needs nothing else of
// cluster mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quelvant::cluster {

struct Counts {
    enum Claim : std::uint8_t { Won, Lost, Unavailable, kClaims };

    std::uint64_t linksUp = 0;    // of the two, connected now
    std::uint64_t published = 0;  // frames of this node's backends queued to Redis
    std::uint64_t received = 0;   // frames read from the rooms' channels
    std::uint64_t gaps = 0;       // followed rooms interrupted: a gap, or the subscriber link lost
    std::array<std::uint64_t, kClaims> claims{};
    std::uint64_t renewals = 0;    // leases renewed
    std::uint64_t leasesLost = 0;  // leases given up before their backend left
};

}  // namespace quelvant::cluster
