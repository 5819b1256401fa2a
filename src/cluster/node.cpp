#include "cluster/node.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <future>
#include <random>

#include "hub/hub.hpp"
#include "log.hpp"
#include "readiness.hpp"

namespace quelvant::cluster {

namespace {

// KEYS: lease, epoch counter; ARGV: owner, ttl in ms. The new epoch, or 0
// when the room has a lease already.
constexpr std::string_view kClaim = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local e = redis.call('INCR', KEYS[2])
redis.call('SET', KEYS[1], ARGV[1] .. '|' .. e, 'NX', 'PX', ARGV[2])
return e)";

// KEYS: lease; ARGV: our value, ttl in ms. 1 when it was still ours.
constexpr std::string_view kRenew = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 0)";

// KEYS: lease, channel; ARGV: our value, the backend-left frame. The departure
// is published only by the lease's holder, in the same step as its deletion.
constexpr std::string_view kRelease = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  redis.call('SPUBLISH', KEYS[2], ARGV[2])
  return 1
end
return 0)";

constexpr std::string_view kExpired = "__keyevent@0__:expired";

std::string randomNonce() {
    std::random_device rd;
    const std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    char buf[17];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
    return std::string(buf, end);
}

bool isInteger(const redisReply* r) {
    return r != nullptr && r->type == REDIS_REPLY_INTEGER;
}

std::optional<std::string_view> stringOf(const redisReply* r) {
    if (r == nullptr || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS))
        return std::nullopt;
    return std::string_view(r->str, r->len);
}

// A host as it goes before ":<port>": an IPv6 address in brackets.
std::string bracketed(std::string_view host) {
    if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
    return "[" + std::string(host) + "]";
}

LinkOptions linkOptions(const ClusterConfig& c) {
    LinkOptions o;
    o.host = c.redisHost;
    o.port = c.redisPort;
    // A path to Redis that stops carrying bytes is a lost link; on the commands
    // link the lease's own deadline (ttl - margin from a confirmed renewal's
    // send) comes first.
    o.liveness = c.leaseTtl;
    return o;
}

PayloadRef payloadOf(std::string_view bytes) {
    PayloadRef p(Payload::create(bytes.size()));
    std::memcpy(p->data(), bytes.data(), bytes.size());
    p->setSize(bytes.size());
    p->sealFrame(2);  // the backend's messages are relayed as binary
    return p;
}

// A Run frame's body as the sealed run it is: its frames copied once into a
// buffer of their own, each frame's end stored behind them (as a backend's
// reader seals a run); `payloads` are the body's payloads (splitRun).
Message runOf(std::string_view body, const std::vector<std::string_view>& payloads) {
    std::uint32_t* ends = nullptr;
    Payload* buf = Payload::createRun(body.size(), payloads.size(), ends);
    std::memcpy(buf->data(), body.data(), body.size());
    std::uint64_t payloadBytes = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        ends[i] = static_cast<std::uint32_t>(payloads[i].data() + payloads[i].size() - body.data());
        payloadBytes += payloads[i].size();
    }
    buf->setSize(body.size());
    Message m{{}, PayloadRef(buf)};
    m.messages = static_cast<std::uint32_t>(payloads.size());
    m.ends = ends;
    m.payloadBytes = payloadBytes;
    return m;
}

// Adds what keyspace notifications of expired keys need to `flags`
// (notify-keyspace-events); false when they were there.
bool addExpiryFlags(std::string& flags) {
    const bool keyevents = flags.find('E') != std::string::npos;
    const bool expired =
        flags.find('x') != std::string::npos || flags.find('A') != std::string::npos;
    if (!keyevents) flags += 'E';
    if (!expired) flags += 'x';
    return !keyevents || !expired;
}

}  // namespace

struct Node::Tell {
    enum Kind : std::uint8_t { Answer, Deliver, End, LeaseLost } kind;
    std::string room;
    MemberPtr member{};
    RoomDirectory::Answer answer = RoomDirectory::Answer::No;
    Hub::RoomEnd why = Hub::RoomEnd::BackendLeft;
    std::vector<Message> messages{};  // payloads of their own, or sealed runs
};

Node::Shard::Shard(asio::io_context& ctx, const LinkOptions& options)
    : address(bracketed(options.host) + ":" + std::to_string(options.port)),
      commands(ctx, options),
      events(ctx, options),
      giveUp(ctx) {}

Node::Node(const ClusterConfig& config, asio::io_context& ctx)
    : config_(config),
      ctx_(ctx),
      ownerPrefix_(config.nodeId + "/" + randomNonce() + "/"),
      margin_(std::min(std::chrono::milliseconds(1000), config.leaseTtl / 4)),
      ttlMs_(std::to_string(config.leaseTtl.count())),
      renewTimer_(ctx),
      sweepTimer_(ctx),
      deadlineTimer_(ctx) {
    shards_.push_back(std::make_unique<Shard>(ctx, linkOptions(config)));
    seed_ = shards_.front().get();
}

Node::~Node() = default;

void Node::tell(Tells tells) {
    for (Tell& t : tells) {
        switch (t.kind) {
            case Tell::Answer:
                if (t.answer == Answer::Unavailable) {
                    hub_->answerUnavailable(t.member);
                } else {
                    hub_->answer(t.member, t.answer == Answer::Yes);
                }
                break;
            case Tell::Deliver:
                hub_->deliver({Hub::Delivery{std::move(t.room), std::move(t.messages)}});
                break;
            case Tell::End:
                hub_->endRoom(std::move(t.room), t.why);
                break;
            case Tell::LeaseLost:
                hub_->leaseLost(std::move(t.room), std::move(t.member));
                break;
        }
    }
}

// ---- the links, one pair per Redis server or Redis Cluster primary ----

void Node::startShard(Shard& s) {
    s.events.setAfterRead([this](std::function<void()> resume) { afterRead(std::move(resume)); });
    s.events.setOnDropped([this, &s](std::string_view channel) { onDropped(s, channel); });
    // Both links report on the one io_context thread: no lock for the flags.
    auto bothUp = [this, &s] {
        if (s.bothUpOnce || !s.commandsUp || !s.eventsUp) return;
        s.bothUpOnce = true;
        s.firstUp.set_value();
    };
    s.commands.start([this, &s, bothUp](bool isUp) {
        s.commandsUp = isUp;
        linksChanged();
        if (!isUp) {
            if (clustered_) refreshMap();  // a primary lost may be a failover
            return;
        }
        std::vector<std::function<void(bool)>> parked;
        {
            std::lock_guard lock(s.mu);
            s.everUp = true;
            parked.swap(s.parked);
        }
        for (auto& p : parked) p(true);
        // A Redis that restarted has forgotten the partition count and the
        // notifications; a primary learnt of while running was never told.
        if (started_) prepareAgain(s);
        bothUp();
    });
    s.events.start([this, &s, bothUp](bool isUp) {
        s.eventsUp = isUp;
        linksChanged();
        onEventsState(s, isUp);
        if (isUp) bothUp();
    });
}

Node::Shard& Node::shardAt(std::string_view address) {
    Shard* made = nullptr;
    {
        std::lock_guard lock(mapMu_);
        for (const auto& s : shards_)
            if (s->address == address) return *s;
        LinkOptions o = linkOptions(config_);
        const auto colon = address.rfind(':');
        std::string_view host = address.substr(0, colon);
        if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
        o.host = std::string(host);
        std::from_chars(address.data() + colon + 1, address.data() + address.size(), o.port);
        shards_.push_back(std::make_unique<Shard>(ctx_, o));
        made = shards_.back().get();
    }
    startShard(*made);
    // Commands held for it fail if it cannot be reached in time.
    asio::post(ctx_, [this, made] {
        made->giveUp.expires_after(2 * linkOptions(config_).connectTimeout);
        made->giveUp.async_wait([made](boost::system::error_code ec) {
            if (ec) return;
            std::vector<std::function<void(bool)>> parked;
            {
                std::lock_guard lock(made->mu);
                if (made->everUp) return;
                parked.swap(made->parked);
            }
            for (auto& p : parked) p(false);
        });
    });
    return *made;
}

Node::Shard* Node::ownerOf(std::uint16_t slot) {
    if (!clustered_.load(std::memory_order_relaxed)) return seed_;
    std::lock_guard lock(mapMu_);
    return slotOwner_.empty() ? nullptr : slotOwner_[slot];
}

// The servers this node needs: the one server, or each primary owning a slot.
std::vector<Node::Shard*> Node::primaries() {
    if (!clustered_) return {seed_};
    std::vector<Shard*> out;
    std::lock_guard lock(mapMu_);
    for (Shard* s : slotOwner_)
        if (s != nullptr && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
}

void Node::send(Shard& s, Args args, RedisLink::ReplyHandler h, bool asking) {
    auto go = [&s, args, asking](RedisLink::ReplyHandler handler) {
        std::vector<std::string_view> v(args->begin(), args->end());
        if (asking) {
            s.commands.askingCommand(v, std::move(handler));
        } else {
            s.commands.command(v, std::move(handler));
        }
    };
    {
        std::lock_guard lock(s.mu);
        if (!s.everUp) {
            s.parked.push_back([go, h = std::move(h)](bool ok) mutable {
                if (!ok) {
                    if (h) h(nullptr);
                    return;
                }
                go(std::move(h));
            });
            return;
        }
    }
    go(std::move(h));
}

void Node::route(std::uint16_t slot, std::initializer_list<std::string_view> args,
                 RedisLink::ReplyHandler h) {
    if (!clustered_.load(std::memory_order_relaxed)) {
        seed_->commands.command(args, std::move(h));  // one server: as it was
        return;
    }
    route(slot, std::make_shared<const std::vector<std::string>>(args.begin(), args.end()),
          std::move(h));
}

// A room's command to the primary of its slot; a redirection is followed at
// most a few times, then the handler gets the error.
void Node::route(std::uint16_t slot, Args args, RedisLink::ReplyHandler h, int hops) {
    Shard* s = ownerOf(slot);
    if (s == nullptr) {
        if (h) asio::post(ctx_, [h = std::move(h)] { h(nullptr); });
        return;
    }
    send(
        *s, args,
        [this, slot, args, h = std::move(h), hops](const redisReply* r) mutable {
            if (followRedirect(slot, r, args, h, hops)) return;
            if (h) h(r);
        },
        false);
}

namespace {

constexpr int kMaxRedirects = 5;

struct Redirect {
    bool ask = false;
    std::uint16_t slot = 0;
    std::string address;
};

// "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>".
std::optional<Redirect> redirectOf(const redisReply* r) {
    if (r == nullptr || r->type != REDIS_REPLY_ERROR) return std::nullopt;
    std::string_view e(r->str, r->len);
    Redirect d;
    if (e.starts_with("MOVED ")) {
        e.remove_prefix(6);
    } else if (e.starts_with("ASK ")) {
        d.ask = true;
        e.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    const auto space = e.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    unsigned slot = 0;
    auto [p, ec] = std::from_chars(e.data(), e.data() + space, slot);
    if (ec != std::errc() || slot >= kSlots) return std::nullopt;
    d.slot = static_cast<std::uint16_t>(slot);
    const std::string_view address = e.substr(space + 1);
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    d.address = bracketed(address.substr(0, colon)) + std::string(address.substr(colon));
    return d;
}

}  // namespace

// MOVED: the slot is another primary's now (noted at once, the whole map read
// again), resent there. ASK: the slot is on its way; ASKING and the command
// go to the named node, the map stays. TRYAGAIN: resent a moment later.
bool Node::followRedirect(std::uint16_t slot, const redisReply* r, Args& args,
                          RedisLink::ReplyHandler& h, int hops) {
    if (hops >= kMaxRedirects) return false;
    if (r != nullptr && r->type == REDIS_REPLY_ERROR &&
        std::string_view(r->str, r->len).starts_with("TRYAGAIN")) {
        // A script over two keys of a slot being moved, one of them moved
        // already: the move ends in a moment.
        auto t = std::make_shared<asio::steady_timer>(ctx_, std::chrono::milliseconds(50));
        t->async_wait(
            [this, t, slot, args, h = std::move(h), hops](boost::system::error_code) mutable {
                route(slot, std::move(args), std::move(h), hops + 1);
            });
        return true;
    }
    auto d = redirectOf(r);
    if (!d) return false;
    Shard& target = shardAt(d->address);
    if (d->ask) {
        send(
            target, args,
            [this, slot, args, h = std::move(h), hops](const redisReply* r2) mutable {
                if (followRedirect(slot, r2, args, h, hops + 1)) return;
                if (h) h(r2);
            },
            true);
        return true;
    }
    {
        std::lock_guard lock(mapMu_);
        if (!slotOwner_.empty()) slotOwner_[d->slot] = &target;
    }
    refreshMap();
    route(slot, std::move(args), std::move(h), hops + 1);
    return true;
}

// Reads the slot map again (on the links' thread; one read at a time, one
// more if asked meanwhile), from the first primary whose link is up.
void Node::refreshMap() {
    asio::post(ctx_, [this] {
        if (refreshing_) {
            refreshAgain_ = true;
            return;
        }
        Shard* from = nullptr;
        {
            std::lock_guard lock(mapMu_);
            for (const auto& s : shards_)
                if (s->commands.up()) {
                    from = s.get();
                    break;
                }
        }
        if (from == nullptr) return;  // the next link up asks again
        refreshing_ = true;
        const std::string host = from->address.substr(0, from->address.rfind(':'));
        from->commands.command({"CLUSTER", "SLOTS"}, [this, host](const redisReply* r) {
            if (r != nullptr && r->type == REDIS_REPLY_ARRAY) {
                if (std::string err = applyMap(r, host); !err.empty())
                    logLine("Cluster: slot map not taken: ", err);
            }
            refreshing_ = false;
            if (refreshAgain_) {
                refreshAgain_ = false;
                refreshMap();
            }
        });
    });
}

// Takes CLUSTER SLOTS's answer as the slot map; what was wrong with it, or "".
std::string Node::applyMap(const redisReply* r, const std::string& askedHost) {
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return describeReply(r);
    std::vector<std::pair<std::pair<long long, long long>, std::string>> ranges;
    for (std::size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 3 || !isInteger(e->element[0]) ||
            !isInteger(e->element[1]) || e->element[2]->type != REDIS_REPLY_ARRAY ||
            e->element[2]->elements < 2 || !isInteger(e->element[2]->element[1]))
            return "unexpected CLUSTER SLOTS answer";
        const redisReply* primary = e->element[2];
        auto host = stringOf(primary->element[0]);
        // An empty or "?" host: the node did not say; the one asked is reachable.
        std::string h = host && !host->empty() && *host != "?" ? std::string(*host) : askedHost;
        ranges.push_back({{e->element[0]->integer, e->element[1]->integer},
                          bracketed(h) + ":" + std::to_string(primary->element[1]->integer)});
    }
    std::vector<Shard*> owners(kSlots, nullptr);
    for (const auto& [range, address] : ranges) {
        Shard& s = shardAt(address);
        for (long long k = std::max(0LL, range.first); k <= range.second && k < kSlots; ++k)
            owners[static_cast<std::size_t>(k)] = &s;
    }
    std::string err;
    if (auto hole = std::find(owners.begin(), owners.end(), nullptr); hole != owners.end())
        err = "slot " + std::to_string(hole - owners.begin()) + " has no primary";
    {
        std::lock_guard lock(mapMu_);
        slotOwner_.swap(owners);
    }
    linksChanged();
    moveSubscriptions();
    return err;
}

// Each followed room whose subscription is not on its slot's primary (the
// slot moved, or Redis dropped the subscription) subscribes there.
void Node::moveSubscriptions() {
    Tells out;
    {
        std::lock_guard lock(mu_);
        for (auto it = watched_.begin(); it != watched_.end();) {
            Watched& w = it->second;
            Shard* owner = ownerOf(w.slot);
            if (w.sub == owner) {
                ++it;
                continue;
            }
            if (w.sub != nullptr) w.sub->events.unsubscribe("SUNSUBSCRIBE", w.keys.channel);
            loseSubscription(it->first, w, out);
            if (owner == nullptr) {
                endWatch(it->first, w, true, out);
                for (const MemberPtr& m : w.waiting)
                    out.push_back({Tell::Answer, it->first, m, Answer::Unavailable});
                it = watched_.erase(it);
                continue;
            }
            subscribeRoom(it->first, w, *owner, 0);
            ++it;
        }
    }
    tell(std::move(out));
}

// The room's subscription is gone: what its members follow may have lost
// frames from now until the next one shows the sequence unbroken; with no
// frame seen yet, nothing can show that.
void Node::loseSubscription(const std::string& room, Watched& w, Tells& out) {
    w.sub = nullptr;
    if (w.epoch == 0) return;
    if (w.nextSeq == 0) {
        endWatch(room, w, true, out);
    } else {
        w.suspect = true;
    }
}

// Redis dropped a room's subscription (its slot left that primary): the map
// is read again, and the room subscribes on the slot's new primary.
void Node::onDropped(Shard& s, std::string_view channel) {
    Tells out;
    {
        std::lock_guard lock(mu_);
        auto room = roomOfChannel(channel);
        if (!room) return;
        auto it = watched_.find(*room);
        if (it == watched_.end() || it->second.sub != &s) return;
        loseSubscription(it->first, it->second, out);
    }
    tell(std::move(out));
    refreshMap();
}

// Under mu_. SSUBSCRIBE on `s`; answered by MOVED, on the node it names.
void Node::subscribeRoom(const std::string& room, Watched& w, Shard& s, int hops) {
    w.sub = &s;
    w.confirmed = false;
    s.events.subscribe(
        "SSUBSCRIBE", w.keys.channel,
        [this, room](std::string_view, std::string_view frame) { onMessage(room, frame); },
        [this, room, sp = &s, hops](const redisReply* reply) {
            std::vector<MemberPtr> waiting;
            RoomKeys keys;
            std::uint16_t slot = 0;
            Tells out;
            {
                std::lock_guard l(mu_);
                auto w2 = watched_.find(room);
                if (w2 == watched_.end() || w2->second.sub != sp) return;  // moved meanwhile
                Watched& ww = w2->second;
                if (auto d = redirectOf(reply); d && !d->ask && hops < kMaxRedirects) {
                    Shard& target = shardAt(d->address);
                    {
                        std::lock_guard m(mapMu_);
                        if (!slotOwner_.empty()) slotOwner_[d->slot] = &target;
                    }
                    sp->events.unsubscribe("SUNSUBSCRIBE", ww.keys.channel);
                    subscribeRoom(room, ww, target, hops + 1);
                    refreshMap();
                    return;
                }
                waiting.swap(ww.waiting);
                keys = ww.keys;
                slot = ww.slot;
                if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
                    // No subscription: nobody may be admitted through it,
                    // and the next lookup subscribes afresh. Every lookup
                    // of the room waited for this one.
                    endWatch(room, ww, true, out);
                    for (const MemberPtr& m : waiting)
                        out.push_back({Tell::Answer, room, m, Answer::Unavailable});
                    waiting.clear();
                    if (reply) logLine("Cluster: subscription failed: ", describeReply(reply));
                    sp->events.unsubscribe("SUNSUBSCRIBE", keys.channel);
                    watched_.erase(w2);
                } else {
                    ww.confirmed = true;
                }
            }
            tell(std::move(out));
            for (const MemberPtr& m : waiting) sendLookup(room, keys, slot, m);
        });
}

// ---- start-up ----

std::optional<std::string> Node::connect(std::chrono::milliseconds timeout,
                                         std::optional<std::string>& configError) {
    const auto end = Clock::now() + timeout;
    const auto late = [&] { return "no answer within " + std::to_string(timeout.count()) + " ms"; };
    startShard(*seed_);
    if (seed_->upFuture.wait_until(end) != std::future_status::ready) {
        std::string why = seed_->commands.lastError();
        return why.empty() ? "no connection within " + std::to_string(timeout.count()) + " ms"
                           : why;
    }

    // A node of a Redis Cluster: the slot map, then a link pair to each primary.
    auto info = std::make_shared<std::promise<std::string>>();
    seed_->commands.command({"INFO", "cluster"}, [info](const redisReply* r) {
        auto s = stringOf(r);
        info->set_value(s ? std::string(*s) : "\n" + describeReply(r));
    });
    auto inf = info->get_future();
    if (inf.wait_until(end) != std::future_status::ready) return late();
    if (inf.get().find("cluster_enabled:1") != std::string::npos) {
        clustered_ = true;
        auto mapped = std::make_shared<std::promise<std::string>>();
        const std::string host = seed_->address.substr(0, seed_->address.rfind(':'));
        seed_->commands.command({"CLUSTER", "SLOTS"}, [this, mapped, host](const redisReply* r) {
            mapped->set_value(applyMap(r, host));
        });
        auto mf = mapped->get_future();
        if (mf.wait_until(end) != std::future_status::ready) return late();
        if (std::string err = mf.get(); !err.empty()) return "Redis Cluster: " + err;
        for (Shard* s : primaries()) {
            if (s->upFuture.wait_until(end) != std::future_status::ready) {
                std::string why = s->commands.lastError();
                return s->address + ": " + (why.empty() ? "no connection" : why);
            }
        }
    }

    // The partition count is the cluster's: the first node writes it, every
    // other must have the same, or rooms would hash to different keys.
    auto checked = std::make_shared<std::promise<std::string>>();
    const std::string mine = std::to_string(config_.partitions);
    const std::uint16_t countSlot = keySlot(kPartitionsKey);
    route(countSlot, {"SET", kPartitionsKey, mine, "NX"});
    route(countSlot, {"GET", kPartitionsKey}, [checked](const redisReply* r) {
        auto s = stringOf(r);
        checked->set_value(s ? std::string(*s) : "\n" + describeReply(r));
    });
    // Lease expiries reach the other nodes as keyspace notifications, each
    // from the primary holding the lease: on, or a warning.
    const std::vector<Shard*> servers = primaries();
    std::vector<std::future<std::string>> notifies;
    for (Shard* s : servers) {
        auto notify = std::make_shared<std::promise<std::string>>();
        notifies.push_back(notify->get_future());
        s->commands.command({"CONFIG", "GET", "notify-keyspace-events"},
                            [notify](const redisReply* r) {
                                std::string flags;
                                if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
                                    auto v = stringOf(r->element[1]);
                                    if (v) flags = *v;
                                }
                                notify->set_value(r ? flags : "\n");
                            });
    }
    auto cf = checked->get_future();
    if (cf.wait_until(end) != std::future_status::ready) return late();
    for (auto& nf : notifies)
        if (nf.wait_until(end) != std::future_status::ready) return late();
    const std::string theirs = cf.get();
    if (!theirs.empty() && theirs[0] == '\n') return theirs.substr(1);
    if (theirs != mine) {
        configError = "cluster.partitions: " + mine + " here, but the cluster uses " + theirs;
        return std::nullopt;
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        std::string flags = notifies[i].get();
        if (!addExpiryFlags(flags)) continue;
        auto set = std::make_shared<std::promise<std::string>>();
        servers[i]->commands.command(
            {"CONFIG", "SET", "notify-keyspace-events", flags}, [set](const redisReply* r) {
                set->set_value(r && r->type == REDIS_REPLY_STATUS ? std::string()
                                                                  : describeReply(r));
            });
        auto sf = set->get_future();
        if (sf.wait_until(end) != std::future_status::ready) return "no answer to CONFIG SET";
        if (const std::string err = sf.get(); !err.empty()) {
            logLine("Cluster: keyspace notifications are off and cannot be set (", err,
                    "): a departed backend's lease is found by the sweep only");
        }
    }

    started_ = true;
    asio::post(ctx_, [this] {  // the timers live on the links' thread
        schedule(renewTimer_, config_.renew, &Node::renew);
        schedule(sweepTimer_, config_.sweep, &Node::sweep);
    });
    return std::nullopt;
}

// What start-up checked and set, once more after a reconnection: a restarted
// Redis has neither the partition count nor the notifications. A running node
// can only warn.
void Node::prepareAgain(Shard& s) {
    const std::string mine = std::to_string(config_.partitions);
    const std::uint16_t countSlot = keySlot(kPartitionsKey);
    route(countSlot, {"SET", kPartitionsKey, mine, "NX"});
    route(countSlot, {"GET", kPartitionsKey}, [mine](const redisReply* r) {
        auto v = stringOf(r);
        if (v && *v != mine)
            logLine("Cluster: the cluster's partition count is now ", *v, ", this node's ", mine);
    });
    s.commands.command({"CONFIG", "GET", "notify-keyspace-events"}, [&s](const redisReply* r) {
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return;
        auto v = stringOf(r->element[1]);
        std::string flags = v ? std::string(*v) : std::string();
        if (!addExpiryFlags(flags)) return;
        s.commands.command({"CONFIG", "SET", "notify-keyspace-events", flags},
                           [](const redisReply* reply) {
                               if (reply && reply->type == REDIS_REPLY_STATUS) return;
                               logLine("Cluster: keyspace notifications cannot be set (",
                                       describeReply(reply), ")");
                           });
    });
}

void Node::schedule(asio::steady_timer& t, std::chrono::milliseconds every, void (Node::*what)()) {
    t.expires_after(every);
    t.async_wait([this, &t, every, what](boost::system::error_code ec) {
        if (ec) return;
        (this->*what)();
        schedule(t, every, what);
    });
}

// ---- the directory ----

void Node::linksChanged() {
    if (readiness_ == nullptr) return;
    bool up = true;
    for (Shard* s : primaries()) up = up && s->commandsUp && s->eventsUp;
    if (up) {
        readiness_->clear(Readiness::ClusterUnavailable);
    } else {
        readiness_->set(Readiness::ClusterUnavailable);
    }
}

Counts Node::counts() const {
    Counts c;
    {
        std::lock_guard lock(mapMu_);
        for (const auto& s : shards_)
            c.linksUp += (s->commands.up() ? 1 : 0) + (s->events.up() ? 1 : 0);
    }
    c.published = counted_.published.get();
    c.received = counted_.received.get();
    c.gaps = counted_.gaps.get();
    for (std::size_t i = 0; i < c.claims.size(); ++i) c.claims[i] = counted_.claims[i].get();
    c.renewals = counted_.renewals.get();
    c.leasesLost = counted_.leasesLost.get();
    return c;
}

RoomDirectory::Answer Node::claim(std::string_view room, const MemberPtr& backend) {
    RoomKeys keys = keysOf(room, config_.partitions);
    const std::uint16_t slot = keySlot(keys.lease);
    std::string owner;
    {
        std::lock_guard lock(mu_);
        Shard* s = ownerOf(slot);
        if (s == nullptr || !s->commands.up()) {
            counted_.claims[Counts::Unavailable].add();
            return Answer::Unavailable;
        }
        owner = ownerPrefix_ + std::to_string(++serial_);
    }
    const Clock::time_point sent = Clock::now();
    route(slot, {"EVAL", kClaim, "2", keys.lease, keys.epoch, owner, ttlMs_},
          [this, r = std::string(room), keys, slot, owner, sent, backend](const redisReply* reply) {
              Tells out;
              if (!isInteger(reply)) {
                  if (reply) logLine("Cluster: claim failed: ", describeReply(reply));
                  std::lock_guard lock(mu_);
                  counted_.claims[Counts::Unavailable].add();
                  out.push_back({Tell::Answer, r, backend, Answer::Unavailable});
              } else if (reply->integer == 0) {
                  std::lock_guard lock(mu_);
                  counted_.claims[Counts::Lost].add();
                  out.push_back({Tell::Answer, r, backend, Answer::No});
              } else {
                  const auto epoch = static_cast<std::uint64_t>(reply->integer);
                  std::lock_guard lock(mu_);
                  counted_.claims[Counts::Won].add();
                  // This node's members following the room's previous backend
                  // elsewhere: that backend is gone, since the claim was won.
                  if (auto w = watched_.find(r); w != watched_.end()) {
                      endWatch(r, w->second, false, out);
                      if (w->second.lookups == 0) {
                          if (w->second.sub)
                              w->second.sub->events.unsubscribe("SUNSUBSCRIBE",
                                                                w->second.keys.channel);
                          watched_.erase(w);
                      }
                  }
                  Owned& o = owned_[r];
                  o.backend = backend;
                  o.keys = keys;
                  o.publishTo = RedisLink::publishPrefix("SPUBLISH", keys.channel);
                  o.slot = slot;
                  o.value = owner + "|" + std::to_string(epoch);
                  o.epoch = epoch;
                  o.seq = 0;
                  o.deadline = sent + config_.leaseTtl - margin_;
                  out.push_back({Tell::Answer, r, backend, Answer::Yes});
              }
              tell(std::move(out));
              armDeadline();
          });
    return Answer::Later;
}

RoomDirectory::Answer Node::lookup(std::string_view room, const MemberPtr& client) {
    RoomKeys keys = keysOf(room, config_.partitions);
    const std::uint16_t slot = keySlot(keys.lease);
    const std::string r(room);
    std::unique_lock lock(mu_);
    Shard* s = ownerOf(slot);
    if (s == nullptr || !s->commands.up() || !s->events.up()) return Answer::Unavailable;
    auto [it, fresh] = watched_.try_emplace(r);
    Watched& w = it->second;
    ++w.lookups;
    if (fresh) {
        // Subscribed before the lease is read: a departure after the read is seen.
        w.keys = std::move(keys);
        w.slot = slot;
        w.waiting.push_back(client);
        subscribeRoom(r, w, *s, 0);
        return Answer::Later;
    }
    if (!w.confirmed) {
        w.waiting.push_back(client);
        return Answer::Later;
    }
    keys = w.keys;
    lock.unlock();
    sendLookup(r, keys, slot, client);
    return Answer::Later;
}

void Node::sendLookup(const std::string& room, const RoomKeys& keys, std::uint16_t slot,
                      const MemberPtr& client) {
    route(slot, {"GET", keys.lease},
          [this, room, client](const redisReply* reply) { onLookup(room, client, reply); });
}

void Node::onLookup(const std::string& room, const MemberPtr& client, const redisReply* r) {
    Tells out;
    {
        std::lock_guard lock(mu_);
        auto it = watched_.find(room);
        const bool watched = it != watched_.end();
        if (watched) --it->second.lookups;
        // Unavailable: the subscription was lost meanwhile, or Redis failed.
        Answer a = Answer::Unavailable;
        if (owned_.contains(room)) {
            // The room's backend is this node's own, won while the lookup was
            // on its way: admitted, and no subscription to its own messages.
            a = Answer::Yes;
            if (watched && it->second.lookups == 0) {
                if (it->second.sub)
                    it->second.sub->events.unsubscribe("SUNSUBSCRIBE", it->second.keys.channel);
                watched_.erase(it);
            }
        } else if (watched && r != nullptr && r->type == REDIS_REPLY_NIL) {
            a = Answer::No;
        } else if (watched && r != nullptr && r->type == REDIS_REPLY_STRING) {
            a = Answer::No;
            const auto epoch = epochOfLease(std::string_view(r->str, r->len));
            Watched& w = it->second;
            if (epoch && *epoch > w.departed) {
                // A newer backend than the one followed: that one is gone.
                if (w.epoch != 0 && *epoch > w.epoch) endWatch(room, w, false, out);
                if (w.epoch == 0) {
                    w.epoch = *epoch;
                    w.nextSeq = 0;
                }
                if (*epoch == w.epoch) a = Answer::Yes;
            }
        }
        out.push_back({Tell::Answer, room, client, a});
    }
    tell(std::move(out));
}

void Node::release(std::string_view room) {
    std::lock_guard lock(mu_);
    auto it = owned_.find(room);
    if (it == owned_.end()) return;
    Owned& o = it->second;
    const std::string left = encodeHead({FrameType::BackendLeft, o.epoch, o.seq + 1});
    route(o.slot, {"EVAL", kRelease, "2", o.keys.lease, o.keys.channel, o.value, left});
    owned_.erase(it);
}

void Node::vacated(std::string_view room) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(room);
    if (it == watched_.end() || it->second.lookups > 0) return;
    if (it->second.sub) it->second.sub->events.unsubscribe("SUNSUBSCRIBE", it->second.keys.channel);
    watched_.erase(it);
}

// ---- the broker ----

bool Node::publish(std::span<const Message> batch) {
    std::lock_guard lock(mu_);
    auto it = owned_.find(batch.front().RoomID);
    if (it == owned_.end()) return false;  // lost already: the hub hears of it next
    Owned& o = it->second;
    if (Clock::now() >= o.deadline) {
        counted_.leasesLost.add();
        owned_.erase(it);
        return false;
    }
    std::size_t messages = 0;
    for (const Message& m : batch) messages += m.count();
    counted_.published.add(messages);
    char head[kFrameHeadSize];
    const bool clustered = clustered_.load(std::memory_order_relaxed);
    Shard* s = clustered ? ownerOf(o.slot) : seed_;
    if (s == nullptr) {
        // No primary for the slot: the frames are lost, and followers see the gap.
        o.seq += messages;
        return true;
    }
    for (const Message& m : batch) {
        // A run the reader sealed goes out as it is, in one publish.
        if (m.messages > 0) {
            encodeHead({FrameType::Run, o.epoch, o.seq + 1}, head);
            o.seq += m.messages;
        } else {
            encodeHead({FrameType::Data, o.epoch, ++o.seq}, head);
        }
        if (!clustered) {
            s->commands.publish(o.publishTo, std::string_view(head, sizeof head), m.Data);
            continue;
        }
        // A frame answered MOVED is lost (followers see the gap); the map is
        // read again so that the next ones go to the slot's new primary.
        s->commands.publish(o.publishTo, std::string_view(head, sizeof head), m.Data,
                            [this, slot = o.slot](const redisReply* r) {
                                if (auto d = redirectOf(r); d && !d->ask) {
                                    Shard& target = shardAt(d->address);
                                    {
                                        std::lock_guard mapLock(mapMu_);
                                        if (!slotOwner_.empty()) slotOwner_[slot] = &target;
                                    }
                                    refreshMap();
                                }
                            });
    }
    return true;
}

bool Node::holdUntilDrained(HandOff& done) {
    // A publish queue over its mark holds the backend until Redis takes it in.
    // So does a node behind on what Redis sends it (its last read of the room
    // channels filled the buffer with more waiting): it takes nothing more from
    // its own backends until it has caught up, or Redis would cut its
    // subscriber link at its output limit, interrupting every room followed here.
    Shard* full = nullptr;
    Shard* behind = nullptr;
    const auto look = [&](Shard* s) {
        if (s->commands.queuedBytes() > config_.publishQueueBytes) full = s;
        if (s->events.behind()) behind = s;
        return full != nullptr;
    };
    if (!clustered_.load(std::memory_order_relaxed)) {
        look(seed_);
    } else {
        std::lock_guard lock(mapMu_);
        for (const auto& s : shards_)
            if (look(s.get())) break;
    }
    if (full != nullptr) {
        // Taken again under the mark: the backend reads on while Redis keeps up.
        full->commands.whenDrained(
            config_.publishQueueBytes,
            [resume = std::make_shared<Later>(done.later())] { (*resume)(); });
        return true;
    }
    if (behind == nullptr) return false;
    behind->events.whenCaughtUp([resume = std::make_shared<Later>(done.later())] { (*resume)(); });
    return true;
}

// ---- what comes in ----

void Node::onEventsState(Shard& s, bool up) {
    if (up) {
        s.events.subscribe("SUBSCRIBE", kExpired,
                           [this](std::string_view, std::string_view key) { onExpired(key); });
        return;
    }
    // Every subscription is gone with the link: whatever was sent meanwhile is lost.
    Tells out;
    out.swap(incoming_);  // what the failed read brought goes first
    {
        std::lock_guard lock(mu_);
        for (auto it = watched_.begin(); it != watched_.end();) {
            Watched& w = it->second;
            if (w.sub != &s) {
                ++it;
                continue;
            }
            endWatch(it->first, w, true, out);
            for (const MemberPtr& m : w.waiting)
                out.push_back({Tell::Answer, it->first, m, Answer::Unavailable});
            it = watched_.erase(it);
        }
    }
    tell(std::move(out));
    if (clustered_) refreshMap();
}

// The watch's members are closed (once per epoch): 1000 on a departure, 1013
// when messages were lost.
void Node::endWatch(const std::string& room, Watched& w, bool interrupted, Tells& out) {
    if (w.epoch == 0) return;
    interrupted = interrupted || w.suspect;  // frames may have been lost meanwhile
    w.suspect = false;
    if (interrupted) counted_.gaps.add();
    if (!interrupted) w.departed = std::max(w.departed, w.epoch);
    w.epoch = 0;
    w.nextSeq = 0;
    out.push_back({Tell::End,
                   room,
                   {},
                   Answer::No,
                   interrupted ? Hub::RoomEnd::Interrupted : Hub::RoomEnd::BackendLeft});
}

void Node::onMessage(const std::string& room, std::string_view frame) {
    const auto head = decodeHead(frame);
    if (!head) return;
    // A run is its messages' Data frames in one: the head's sequence number is
    // the first's. One that does not parse is dropped whole (the next frame
    // shows the gap).
    runPayloads_.clear();
    if (head->type == FrameType::Run) {
        if (!splitRun(frame.substr(kFrameHeadSize), runPayloads_)) return;
    } else if (head->type == FrameType::Data) {
        runPayloads_.push_back(frame.substr(kFrameHeadSize));
    }
    Tells& out = incoming_;
    {
        std::lock_guard lock(mu_);
        counted_.received.add(std::max<std::size_t>(runPayloads_.size(), 1));
        auto it = watched_.find(room);
        if (it == watched_.end()) return;
        Watched& w = it->second;
        if (head->epoch <= w.departed || head->epoch < w.epoch) return;  // fenced
        if (w.epoch == 0) {
            // No member follows a backend yet: only a departure matters, so
            // that a lookup answered after it refuses.
            if (head->type == FrameType::BackendLeft) w.departed = head->epoch;
            return;
        }
        if (w.suspect) {
            // The first frame since the subscription moved: the sequence goes
            // on unbroken, or frames were lost.
            if (head->epoch == w.epoch && head->seq == w.nextSeq) {
                w.suspect = false;
            } else {
                endWatch(room, w, true, out);
                if (head->type == FrameType::BackendLeft)
                    w.departed = std::max(w.departed, head->epoch);
                return;
            }
        }
        if (head->epoch > w.epoch) {
            endWatch(room, w, false, out);  // a newer backend: the one followed is gone
            if (head->type == FrameType::BackendLeft) w.departed = head->epoch;
        } else if (head->type == FrameType::BackendLeft) {
            // Gone: after every message it sent, or some were lost on the way.
            endWatch(room, w, w.nextSeq != 0 && head->seq != w.nextSeq, out);
            w.departed = std::max(w.departed, head->epoch);
        } else if (w.nextSeq != 0 && head->seq != w.nextSeq) {
            endWatch(room, w, true, out);  // a gap: messages were lost
        } else {
            w.nextSeq = head->seq + runPayloads_.size();
            // One delivery per room in a stretch of deliveries: the hub relays
            // them in one event, each room's in order.
            if (!out.empty() && out.back().kind != Tell::Deliver) deliveryOf_.clear();
            auto [at, added] = deliveryOf_.try_emplace(room, out.size());
            if (added) out.push_back({Tell::Deliver, room});
            auto& messages = out[at->second].messages;
            if (head->type == FrameType::Run) {
                messages.push_back(runOf(frame.substr(kFrameHeadSize), runPayloads_));
            } else {
                messages.push_back(Message{{}, payloadOf(runPayloads_.front())});
            }
        }
    }
}

// The subscriber link reads on once the hub has relayed the whole read and the
// members' writers have run for it: a node never holds more than one read of
// messages for its hub, nor piles them into a member's queue faster than its
// writer takes them (a fast member is never dropped for a burst from Redis).
void Node::afterRead(std::function<void()> resume) {
    auto out = std::make_shared<Tells>();
    out->swap(incoming_);
    deliveryOf_.clear();
    tellInTurn(std::move(out), 0, std::move(resume));
}

void Node::tellInTurn(std::shared_ptr<Tells> tells, std::size_t i, std::function<void()> resume) {
    for (; i < tells->size(); ++i) {
        Tell& t = (*tells)[i];
        if (t.kind != Tell::Deliver) {
            // In the hub's order behind the deliveries told before it.
            Tells one;
            one.push_back(std::move(t));
            tell(std::move(one));
            continue;
        }
        // A stretch of deliveries (a room at most once in it) in one event.
        std::vector<Hub::Delivery> rooms;
        for (; i < tells->size() && (*tells)[i].kind == Tell::Deliver; ++i)
            rooms.push_back({std::move((*tells)[i].room), std::move((*tells)[i].messages)});
        hub_->deliver(std::move(rooms),
                      [this, tells = std::move(tells), i, resume = std::move(resume)]() mutable {
                          tellInTurn(std::move(tells), i, std::move(resume));
                      });
        return;
    }
    resume();
}

void Node::onExpired(std::string_view key) {
    auto room = roomOfLeaseKey(key);
    if (!room) return;
    {
        std::lock_guard lock(mu_);
        if (!watched_.contains(*room)) return;
    }
    checkLease(*room);
}

// Reads a followed room's lease: gone, or another backend's, means the
// followed backend left.
void Node::checkLease(const std::string& room) {
    std::uint64_t epoch = 0;
    std::string lease;
    std::uint16_t slot = 0;
    {
        std::lock_guard lock(mu_);
        auto it = watched_.find(room);
        if (it == watched_.end() || it->second.epoch == 0) return;
        epoch = it->second.epoch;
        lease = it->second.keys.lease;
        slot = it->second.slot;
    }
    route(slot, {"GET", lease}, [this, room, epoch](const redisReply* r) {
        if (r == nullptr || (r->type != REDIS_REPLY_NIL && r->type != REDIS_REPLY_STRING)) return;
        if (r->type == REDIS_REPLY_STRING &&
            epochOfLease(std::string_view(r->str, r->len)) == epoch)
            return;  // still there
        Tells out;
        {
            std::lock_guard lock(mu_);
            auto it = watched_.find(room);
            if (it == watched_.end() || it->second.epoch != epoch) return;
            endWatch(room, it->second, false, out);
        }
        tell(std::move(out));
    });
}

void Node::sweep() {
    if (clustered_) refreshMap();  // a change nothing else showed: a slot moved, a failover
    std::vector<std::string> rooms;
    {
        std::lock_guard lock(mu_);
        for (const auto& [room, w] : watched_)
            if (w.epoch != 0) rooms.push_back(room);
    }
    for (const std::string& room : rooms) checkLease(room);
}

// ---- the leases held here ----

void Node::renew() {
    std::lock_guard lock(mu_);
    const Clock::time_point sent = Clock::now();
    for (const auto& [room, o] : owned_) {
        route(o.slot, {"EVAL", kRenew, "1", o.keys.lease, o.value, ttlMs_},
              [this, room, value = o.value, sent](const redisReply* r) {
                  if (!isInteger(r)) return;  // not renewed: the deadline stands
                  Tells out;
                  {
                      std::lock_guard l(mu_);
                      auto it = owned_.find(room);
                      if (it == owned_.end() || it->second.value != value) return;
                      if (r->integer == 1) {
                          counted_.renewals.add();
                          it->second.deadline =
                              std::max(it->second.deadline, sent + config_.leaseTtl - margin_);
                      } else {
                          loseLease(room, out);  // not ours any more
                      }
                  }
                  tell(std::move(out));
                  armDeadline();
              });
    }
}

void Node::loseLease(const std::string& room, Tells& out) {
    auto it = owned_.find(room);
    counted_.leasesLost.add();
    out.push_back({Tell::LeaseLost, room, std::move(it->second.backend)});
    owned_.erase(it);
}

void Node::armDeadline() {
    Clock::time_point earliest = Clock::time_point::max();
    {
        std::lock_guard lock(mu_);
        for (const auto& [room, o] : owned_) earliest = std::min(earliest, o.deadline);
    }
    if (earliest == Clock::time_point::max()) return;
    deadlineTimer_.expires_at(earliest);
    deadlineTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) onDeadline();
    });
}

// Gives up every lease whose deadline passed: Redis may expire it any moment,
// and another node's backend take the room.
void Node::onDeadline() {
    Tells out;
    {
        std::lock_guard lock(mu_);
        const Clock::time_point now = Clock::now();
        std::vector<std::string> lost;
        for (const auto& [room, o] : owned_)
            if (o.deadline <= now) lost.push_back(room);
        for (const std::string& room : lost) loseLease(room, out);
    }
    tell(std::move(out));
    armDeadline();
}

}  // namespace quelvant::cluster
