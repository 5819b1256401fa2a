// This node's part of a cluster on Redis: the room directory and the broker
// behind the hub (hub/behind.hpp).
//
// Directory: a backend's claim is a lease in Redis (one winner cluster-wide),
// renewed while the backend stays and given up before Redis could expire it;
// a client's lookup subscribes to the room's channel first, then reads the
// lease. Broker: every message of a backend here is one SPUBLISH on its room's
// channel, its head carrying the lease's epoch and a sequence number. Messages
// of a backend elsewhere come in on the subscriber link and go to this hub's
// members as hub events, fenced by epoch; a gap or a lost subscriber link
// ends them with 1013 "Relay interrupted", a departure with 1000.
//
// Two links, both on one io_context (one thread), so everything this node
// tells the hub is told in the order it was decided: `commands_` carries the
// claims, renewals, lookups, publishes and releases (a release's
// "backend-left" follows the room's last message on the same link); `events_`
// is in subscriber mode (the rooms' channels, lease expiries).
//
// The room tables are guarded by `mu_`; the hub calls in under the hub lock
// (claim, lookup, release, vacated, publish), the links' handlers from their
// thread. Nothing here calls into the hub while holding `mu_`.
//
// Counted for /metrics (counts()): every count is written under `mu_`, which
// each counting path holds already (a claim's refusal, rare, takes it for its
// count), and read with relaxed loads. While a link
// is down the node marks its Readiness `ClusterUnavailable`.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/counts.hpp"
#include "cluster/redis_link.hpp"
#include "cluster/wire.hpp"
#include "config.hpp"
#include "counters.hpp"
#include "hub/behind.hpp"

namespace quelvant {
class Hub;
class Readiness;
}  // namespace quelvant

namespace quelvant::cluster {

class Node final : public RoomDirectory, public Broker {
  public:
    Node(const ClusterConfig& config, asio::io_context& ctx);
    ~Node() override;

    // The hub this node answers; before the first connection.
    void attach(Hub& hub) { hub_ = &hub; }
    // Told whether both links are up, from the first change on; before connect.
    void reportTo(Readiness& readiness) { readiness_ = &readiness; }
    // Connects both links and checks Redis: waits at most `timeout`. The
    // error's text when Redis cannot be reached; a fatal configuration error
    // (the partition count differs from the cluster's) as "cluster.<member>: <why>"
    // in `configError`.
    std::optional<std::string> connect(std::chrono::milliseconds timeout,
                                       std::optional<std::string>& configError);
    std::string_view nodeId() const { return config_.nodeId; }
    // Any thread.
    Counts counts() const;

    Answer claim(std::string_view room, const MemberPtr& backend) override;
    Answer lookup(std::string_view room, const MemberPtr& client) override;
    void release(std::string_view room) override;
    void vacated(std::string_view room) override;
    bool publish(std::span<const Message> batch) override;
    bool holdUntilDrained(HandOff& done) override;

  private:
    using Clock = std::chrono::steady_clock;

    struct Owned {
        MemberPtr backend;
        RoomKeys keys;
        std::string value;  // "<owner>|<epoch>"
        std::uint64_t epoch = 0;
        std::uint64_t seq = 0;  // of the last message published
        Clock::time_point deadline;
    };
    struct Watched {
        RoomKeys keys;
        bool confirmed = false;          // the subscription is in place
        std::vector<MemberPtr> waiting;  // lookups waiting for the confirmation
        int lookups = 0;                 // lookups not yet answered
        std::uint64_t epoch = 0;         // of the backend this node's members follow; 0: none
        std::uint64_t nextSeq = 0;       // 0: the next message sets it
        std::uint64_t departed = 0;      // the newest epoch seen to end
    };
    // What to tell the hub once `mu_` is let go, in order.
    struct Tell;
    using Tells = std::vector<Tell>;

    void prepareAgain();
    void onEventsState(bool up);
    void linksChanged();
    void afterRead(std::function<void()> resume);
    void onMessage(const std::string& room, std::string_view frame);
    void onExpired(std::string_view key);
    void sendLookup(const std::string& room, const RoomKeys& keys, const MemberPtr& client);
    void onLookup(const std::string& room, const MemberPtr& client, const redisReply* r);
    void checkLease(const std::string& room);
    void endWatch(const std::string& room, Watched& w, bool interrupted, Tells& out);
    void renew();
    void sweep();
    void armDeadline();
    void onDeadline();
    void loseLease(const std::string& room, Tells& out);
    void tell(Tells tells);
    void schedule(asio::steady_timer& t, std::chrono::milliseconds every, void (Node::*what)());

    ClusterConfig config_;
    asio::io_context& ctx_;
    Hub* hub_ = nullptr;
    Readiness* readiness_ = nullptr;
    bool commandsUp_ = false, eventsUp_ = false;  // on the links' thread
    RedisLink commands_;
    RedisLink events_;
    std::string ownerPrefix_;  // node id and this process's random nonce
    std::chrono::milliseconds margin_;
    std::string ttlMs_;
    asio::steady_timer renewTimer_, sweepTimer_, deadlineTimer_;

    std::mutex mu_;
    std::uint64_t serial_ = 0;  // of this process's claims
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class V>  // looked up by string_view: no string made per publish
    using RoomMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
    RoomMap<Owned> owned_;
    RoomMap<Watched> watched_;
    struct Counted {  // written under mu_
        OwnedCounter published, received, gaps, renewals, leasesLost;
        std::array<OwnedCounter, Counts::kClaims> claims;
    } counted_;

    // What the subscriber link's current read brought, told to the hub once
    // the read is handed on (one delivery per room and read). Only on the
    // links' thread.
    std::vector<Tell> incoming_;
};

}  // namespace quelvant::cluster
