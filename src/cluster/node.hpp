// This node's part of a cluster on Redis: the room directory and the broker
// behind the hub (hub/behind.hpp).
//
// Directory: a backend's claim is a lease in Redis (one winner cluster-wide),
// renewed while the backend stays and given up before Redis could expire it;
// a client's lookup subscribes to the room's channel first, then reads the
// lease. Broker: the messages of a backend here go out as SPUBLISHes on its
// room's channel, one per message or per run its reader sealed (never more
// than one per message, whatever the members or nodes), each head carrying
// the lease's epoch and a sequence number. Messages
// of a backend elsewhere come in on the subscriber link and go to this hub's
// members as hub events, fenced by epoch; a gap or a lost subscriber link
// ends them with 1013 "Relay interrupted", a departure with 1000.
//
// Two links per Redis server (a Shard), all on one io_context (one thread),
// so everything this node tells the hub is told in the order it was decided:
// `commands` carries the claims, renewals, lookups, publishes and releases (a
// release's "backend-left" follows the room's last message on the same link);
// `events` is in subscriber mode (the rooms' channels, lease expiries). On a
// Redis Cluster there is one Shard per primary, and a room's commands and
// subscription go to the primary of its hash tag's slot (slot map read with
// CLUSTER SLOTS, again on MOVED, on a lost link and at every sweep).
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
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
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
    using Args = std::shared_ptr<const std::vector<std::string>>;

    // One Redis server, or one primary of a Redis Cluster: its two links.
    struct Shard {
        Shard(asio::io_context& ctx, const LinkOptions& options);
        std::string address;  // "host:port", as the cluster names its nodes
        RedisLink commands;
        RedisLink events;
        bool commandsUp = false, eventsUp = false;  // on the links' thread
        bool bothUpOnce = false;                    // on the links' thread
        std::promise<void> firstUp;                 // set once both links were up
        std::shared_future<void> upFuture = firstUp.get_future().share();
        asio::steady_timer giveUp;  // parked commands fail after it
        std::mutex mu;              // guards the two below
        bool everUp = false;        // the commands link has been up
        // Commands for a primary learnt of while running, held until its
        // first connection (true) or the give-up (false).
        std::vector<std::function<void(bool)>> parked;
    };

    struct Owned {
        MemberPtr backend;
        RoomKeys keys;
        RedisLink::Prefix publishTo;  // SPUBLISH on the room's channel, formatted once
        std::uint16_t slot = 0;
        std::string value;  // "<owner>|<epoch>"
        std::uint64_t epoch = 0;
        std::uint64_t seq = 0;  // of the last message published
        Clock::time_point deadline;
    };
    struct Watched {
        RoomKeys keys;
        std::uint16_t slot = 0;
        Shard* sub = nullptr;            // whose events link holds the subscription
        bool confirmed = false;          // the subscription is in place
        std::vector<MemberPtr> waiting;  // lookups waiting for the confirmation
        int lookups = 0;                 // lookups not yet answered
        std::uint64_t epoch = 0;         // of the backend this node's members follow; 0: none
        std::uint64_t nextSeq = 0;       // 0: the next message sets it
        std::uint64_t departed = 0;      // the newest epoch seen to end
        // The subscription moved to another node: frames may have been lost
        // until the next one shows the sequence unbroken.
        bool suspect = false;
    };
    // What to tell the hub once `mu_` is let go, in order.
    struct Tell;
    using Tells = std::vector<Tell>;

    void startShard(Shard& s);
    Shard& shardAt(std::string_view address);
    Shard* ownerOf(std::uint16_t slot);
    std::vector<Shard*> primaries();
    void send(Shard& s, Args args, RedisLink::ReplyHandler h, bool asking);
    void route(std::uint16_t slot, Args args, RedisLink::ReplyHandler h, int hops = 0);
    void route(std::uint16_t slot, std::initializer_list<std::string_view> args,
               RedisLink::ReplyHandler h = {});
    bool followRedirect(std::uint16_t slot, const redisReply* r, Args& args,
                        RedisLink::ReplyHandler& h, int hops);
    void refreshMap();
    std::string applyMap(const redisReply* r, const std::string& askedHost);
    void moveSubscriptions();
    void subscribeRoom(const std::string& room, Watched& w, Shard& s, int hops);
    void loseSubscription(const std::string& room, Watched& w, Tells& out);
    void onDropped(Shard& s, std::string_view channel);

    void prepareAgain(Shard& s);
    void onEventsState(Shard& s, bool up);
    void linksChanged();
    void afterRead(std::function<void()> resume);
    // Tells `tells` from `i` on, each delivery once the last one's writers have
    // run (Hub::deliver), then resumes the reads.
    void tellInTurn(std::shared_ptr<Tells> tells, std::size_t i, std::function<void()> resume);
    void onMessage(const std::string& room, std::string_view frame);
    void onExpired(std::string_view key);
    void sendLookup(const std::string& room, const RoomKeys& keys, std::uint16_t slot,
                    const MemberPtr& client);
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
    // The server `cluster.redis` names (in a Redis Cluster, the node first
    // asked for the slot map), and every primary learnt of since: grows only,
    // so a Shard* stays valid. Under mapMu_, as is the slot map.
    Shard* seed_;
    std::atomic<bool> clustered_{false};  // a Redis Cluster: set by connect
    std::atomic<bool> started_{false};    // connect's checks are done
    mutable std::mutex mapMu_;            // taken after mu_, never before it
    std::vector<std::unique_ptr<Shard>> shards_;
    std::vector<Shard*> slotOwner_;                   // kSlots entries once clustered
    bool refreshing_ = false, refreshAgain_ = false;  // on the links' thread
    std::string ownerPrefix_;                         // node id and this process's random nonce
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
    // Where each room's delivery is in incoming_'s last stretch of deliveries.
    std::unordered_map<std::string, std::size_t> deliveryOf_;
    // The payloads of the frame onMessage reads (a run's, or the one). Only on
    // the links' thread.
    std::vector<std::string_view> runPayloads_;
};

}  // namespace quelvant::cluster
