// What the hub counts: written inside the hub's events only (under the hub
// lock), so plain integers; read by a hub event too (Hub::snapshot), never from
// another thread directly.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelvant {

// The time of one hub event, in buckets (Prometheus histogram, cumulative on output).
struct EventHistogram {
    // Upper bounds in nanoseconds: a registration is a few microseconds, a relay
    // to a large room a millisecond or more.
    static constexpr std::array<std::uint64_t, 12> kBoundsNs = {
        1'000,   2'500,   5'000,     10'000,    25'000,     50'000,
        100'000, 250'000, 1'000'000, 2'500'000, 10'000'000, 100'000'000};

    std::array<std::uint64_t, kBoundsNs.size()> buckets{};  // not cumulative: one per bound
    std::uint64_t count = 0;                                // every event, the +Inf bucket
    std::uint64_t sumNs = 0;

    void observe(std::chrono::nanoseconds d) noexcept {
        const auto ns = static_cast<std::uint64_t>(d.count());
        ++count;
        sumNs += ns;
        for (std::size_t i = 0; i < kBoundsNs.size(); ++i) {
            if (ns <= kBoundsNs[i]) {
                ++buckets[i];
                return;
            }
        }
    }
};

struct HubStats {
    // A registration's outcome, the label of quelvant_registrations_total.
    enum Result : std::uint8_t { Accepted, BackendExists, NoBackend, kResults };

    std::uint64_t messagesReceived = 0;  // backend messages taken for relay
    std::uint64_t deliveries = 0;        // payload copies queued to members
    std::uint64_t deliveryBytes = 0;     // ... and their payload bytes
    std::uint64_t membersDropped = 0;    // members too far behind, dropped from their room
    std::uint64_t tooSlowCloses = 0;     // ... and closed for it (limits.closeDroppedMembers)
    std::array<std::array<std::uint64_t, kResults>, 2> registrations{};  // [isBackend][Result]
    std::uint64_t members = 0;                                           // members in rooms now
    EventHistogram events;  // only when the hub is timed (Hub::timeEvents)
};

// The hub's counts and sizes at one moment, for a scrape.
struct HubSnapshot {
    HubStats stats;
    std::size_t rooms = 0;
    std::size_t backends = 0;
};

// One room as /rooms lists it.
struct RoomInfo {
    std::string id;
    std::size_t members = 0;
    bool backendHere = false;  // its backend is a member of this hub
};

}  // namespace quelvant
