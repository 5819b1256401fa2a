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

LinkOptions linkOptions(const ClusterConfig& c) {
    LinkOptions o;
    o.host = c.redisHost;
    o.port = c.redisPort;
    return o;
}

PayloadRef payloadOf(std::string_view bytes) {
    PayloadRef p(Payload::create(bytes.size()));
    std::memcpy(p->data(), bytes.data(), bytes.size());
    p->setSize(bytes.size());
    p->sealFrame(2);  // the backend's messages are relayed as binary
    return p;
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
    std::vector<PayloadRef> payloads{};
};

Node::Node(const ClusterConfig& config, asio::io_context& ctx)
    : config_(config),
      ctx_(ctx),
      commands_(ctx, linkOptions(config)),
      events_(ctx, linkOptions(config)),
      ownerPrefix_(config.nodeId + "/" + randomNonce() + "/"),
      margin_(std::min(std::chrono::milliseconds(1000), config.leaseTtl / 4)),
      ttlMs_(std::to_string(config.leaseTtl.count())),
      renewTimer_(ctx),
      sweepTimer_(ctx),
      deadlineTimer_(ctx) {
    events_.setAfterRead([this](std::function<void()> resume) { afterRead(std::move(resume)); });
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
                hub_->deliver(std::move(t.room), std::move(t.payloads));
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

// ---- start-up ----

std::optional<std::string> Node::connect(std::chrono::milliseconds timeout,
                                         std::optional<std::string>& configError) {
    const auto end = Clock::now() + timeout;
    auto up = std::make_shared<std::promise<void>>();
    auto upSet = std::make_shared<bool>(false);
    auto cmdUp = std::make_shared<std::promise<void>>();
    // Both links report on the one io_context thread: no lock for the flags.
    auto ups = std::make_shared<int>(0);
    commands_.start([this, up, ups, upSet](bool isUp) {
        commandsUp_ = isUp;
        linksChanged();
        if (!isUp) return;
        if (*upSet) return prepareAgain();  // a Redis that restarted has forgotten both
        if (++*ups == 2 && !*upSet) {
            *upSet = true;
            up->set_value();
        }
    });
    events_.start([this, up, ups, upSet](bool isUp) {
        eventsUp_ = isUp;
        linksChanged();
        onEventsState(isUp);
        if (isUp && ++*ups == 2 && !*upSet) {
            *upSet = true;
            up->set_value();
        }
    });
    if (up->get_future().wait_until(end) != std::future_status::ready) {
        std::string why = commands_.lastError();
        return why.empty() ? "no connection within " + std::to_string(timeout.count()) + " ms"
                           : why;
    }

    // A node of a Redis Cluster would answer MOVED for most rooms: refused at
    // start rather than failing registration after registration.
    auto info = std::make_shared<std::promise<bool>>();
    commands_.command({"INFO", "cluster"}, [info](const redisReply* r) {
        auto s = stringOf(r);
        info->set_value(s && s->find("cluster_enabled:1") != std::string_view::npos);
    });
    // The partition count is the cluster's: the first node writes it, every
    // other must have the same, or rooms would hash to different keys.
    auto checked = std::make_shared<std::promise<std::string>>();
    const std::string mine = std::to_string(config_.partitions);
    commands_.command({"SET", kPartitionsKey, mine, "NX"});
    commands_.command({"GET", kPartitionsKey}, [checked](const redisReply* r) {
        auto s = stringOf(r);
        checked->set_value(s ? std::string(*s) : "\n" + describeReply(r));
    });
    // Lease expiries reach the other nodes as keyspace notifications: on, or a warning.
    auto notify = std::make_shared<std::promise<std::string>>();
    commands_.command({"CONFIG", "GET", "notify-keyspace-events"}, [notify](const redisReply* r) {
        std::string flags;
        if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
            auto s = stringOf(r->element[1]);
            if (s) flags = *s;
        }
        notify->set_value(r ? flags : "\n");
    });
    auto cf = checked->get_future();
    auto nf = notify->get_future();
    if (cf.wait_until(end) != std::future_status::ready ||
        nf.wait_until(end) != std::future_status::ready)
        return "no answer within " + std::to_string(timeout.count()) + " ms";
    auto inf = info->get_future();
    if (inf.wait_until(end) != std::future_status::ready)
        return "no answer within " + std::to_string(timeout.count()) + " ms";
    if (inf.get()) {
        configError = "cluster.redis: a node of a Redis Cluster, which this version does not use";
        return std::nullopt;
    }
    const std::string theirs = cf.get();
    if (!theirs.empty() && theirs[0] == '\n') return theirs.substr(1);
    if (theirs != mine) {
        configError = "cluster.partitions: " + mine + " here, but the cluster uses " + theirs;
        return std::nullopt;
    }
    std::string flags = nf.get();
    if (addExpiryFlags(flags)) {
        auto set = std::make_shared<std::promise<std::string>>();
        commands_.command({"CONFIG", "SET", "notify-keyspace-events", flags},
                          [set](const redisReply* r) {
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

    asio::post(ctx_, [this] {  // the timers live on the links' thread
        schedule(renewTimer_, config_.renew, &Node::renew);
        schedule(sweepTimer_, config_.sweep, &Node::sweep);
    });
    return std::nullopt;
}

// What start-up checked and set, once more after a reconnection: a restarted
// Redis has neither the partition count nor the notifications. A running node
// can only warn.
void Node::prepareAgain() {
    const std::string mine = std::to_string(config_.partitions);
    commands_.command({"SET", kPartitionsKey, mine, "NX"});
    commands_.command({"GET", kPartitionsKey}, [mine](const redisReply* r) {
        auto s = stringOf(r);
        if (s && *s != mine)
            logLine("Cluster: the cluster's partition count is now ", *s, ", this node's ", mine);
    });
    commands_.command({"CONFIG", "GET", "notify-keyspace-events"}, [this](const redisReply* r) {
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return;
        auto s = stringOf(r->element[1]);
        std::string flags = s ? std::string(*s) : std::string();
        if (!addExpiryFlags(flags)) return;
        commands_.command({"CONFIG", "SET", "notify-keyspace-events", flags},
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
    if (commandsUp_ && eventsUp_) {
        readiness_->clear(Readiness::ClusterUnavailable);
    } else {
        readiness_->set(Readiness::ClusterUnavailable);
    }
}

Counts Node::counts() const {
    Counts c;
    c.linksUp = (commands_.up() ? 1 : 0) + (events_.up() ? 1 : 0);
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
    std::string owner;
    {
        std::lock_guard lock(mu_);
        if (!commands_.up()) {
            counted_.claims[Counts::Unavailable].add();
            return Answer::Unavailable;
        }
        owner = ownerPrefix_ + std::to_string(++serial_);
    }
    const Clock::time_point sent = Clock::now();
    commands_.command(
        {"EVAL", kClaim, "2", keys.lease, keys.epoch, owner, ttlMs_},
        [this, r = std::string(room), keys, owner, sent, backend](const redisReply* reply) {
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
                        events_.unsubscribe("SUNSUBSCRIBE", w->second.keys.channel);
                        watched_.erase(w);
                    }
                }
                Owned& o = owned_[r];
                o.backend = backend;
                o.keys = keys;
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
    if (!commands_.up() || !events_.up()) return Answer::Unavailable;
    const std::string r(room);
    std::unique_lock lock(mu_);
    auto [it, fresh] = watched_.try_emplace(r);
    Watched& w = it->second;
    ++w.lookups;
    if (fresh) {
        // Subscribed before the lease is read: a departure after the read is seen.
        w.keys = keysOf(room, config_.partitions);
        w.waiting.push_back(client);
        events_.subscribe(
            "SSUBSCRIBE", w.keys.channel,
            [this, r](std::string_view, std::string_view frame) { onMessage(r, frame); },
            [this, r](const redisReply* reply) {
                std::vector<MemberPtr> waiting;
                RoomKeys keys;
                Tells out;
                {
                    std::lock_guard l(mu_);
                    auto w2 = watched_.find(r);
                    if (w2 == watched_.end()) return;
                    waiting.swap(w2->second.waiting);
                    keys = w2->second.keys;
                    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
                        // No subscription: nobody may be admitted through it,
                        // and the next lookup subscribes afresh. Every lookup
                        // of the room waited for this one.
                        for (const MemberPtr& m : waiting)
                            out.push_back({Tell::Answer, r, m, Answer::Unavailable});
                        waiting.clear();
                        if (reply) logLine("Cluster: subscription failed: ", describeReply(reply));
                        events_.unsubscribe("SUNSUBSCRIBE", keys.channel);
                        watched_.erase(w2);
                    } else {
                        w2->second.confirmed = true;
                    }
                }
                tell(std::move(out));
                for (const MemberPtr& m : waiting) sendLookup(r, keys, m);
            });
        return Answer::Later;
    }
    if (!w.confirmed) {
        w.waiting.push_back(client);
        return Answer::Later;
    }
    RoomKeys keys = w.keys;
    lock.unlock();
    sendLookup(r, keys, client);
    return Answer::Later;
}

void Node::sendLookup(const std::string& room, const RoomKeys& keys, const MemberPtr& client) {
    commands_.command({"GET", keys.lease}, [this, room, client](const redisReply* reply) {
        onLookup(room, client, reply);
    });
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
                events_.unsubscribe("SUNSUBSCRIBE", it->second.keys.channel);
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
    commands_.command({"EVAL", kRelease, "2", o.keys.lease, o.keys.channel, o.value, left});
    owned_.erase(it);
}

void Node::vacated(std::string_view room) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(room);
    if (it == watched_.end() || it->second.lookups > 0) return;
    events_.unsubscribe("SUNSUBSCRIBE", it->second.keys.channel);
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
    counted_.published.add(batch.size());
    char head[kFrameHeadSize];
    for (const Message& m : batch) {
        encodeHead({FrameType::Data, o.epoch, ++o.seq}, head);
        commands_.publish("SPUBLISH", o.keys.channel, std::string_view(head, sizeof head), m.Data);
    }
    return true;
}

bool Node::holdUntilDrained(HandOff& done) {
    if (commands_.queuedBytes() <= config_.publishQueueBytes) return false;
    // Taken again under the mark: the backend reads on while Redis keeps up.
    commands_.whenDrained(config_.publishQueueBytes,
                          [resume = std::make_shared<Later>(done.later())] { (*resume)(); });
    return true;
}

// ---- what comes in ----

void Node::onEventsState(bool up) {
    if (up) {
        events_.subscribe("SUBSCRIBE", kExpired,
                          [this](std::string_view, std::string_view key) { onExpired(key); });
        return;
    }
    // Every subscription is gone with the link: whatever was sent meanwhile is lost.
    Tells out;
    out.swap(incoming_);  // what the failed read brought goes first
    {
        std::lock_guard lock(mu_);
        for (auto& [room, w] : watched_) {
            endWatch(room, w, true, out);
            for (const MemberPtr& m : w.waiting)
                out.push_back({Tell::Answer, room, m, Answer::Unavailable});
        }
        watched_.clear();
    }
    tell(std::move(out));
}

// The watch's members are closed (once per epoch): 1000 on a departure, 1013
// when messages were lost.
void Node::endWatch(const std::string& room, Watched& w, bool interrupted, Tells& out) {
    if (w.epoch == 0) return;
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
    Tells& out = incoming_;
    {
        std::lock_guard lock(mu_);
        counted_.received.add();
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
            w.nextSeq = head->seq + 1;
            if (out.empty() || out.back().kind != Tell::Deliver || out.back().room != room)
                out.push_back({Tell::Deliver, room});
            out.back().payloads.push_back(payloadOf(frame.substr(kFrameHeadSize)));
        }
    }
}

// The subscriber link reads on once the hub has taken the last delivery of
// this read: a node never holds more than one read of messages for its hub.
void Node::afterRead(std::function<void()> resume) {
    Tells out;
    out.swap(incoming_);
    if (out.empty() || out.back().kind != Tell::Deliver) {
        tell(std::move(out));
        return resume();
    }
    Tell last = std::move(out.back());
    out.pop_back();
    tell(std::move(out));
    hub_->deliver(std::move(last.room), std::move(last.payloads), std::move(resume));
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
    {
        std::lock_guard lock(mu_);
        auto it = watched_.find(room);
        if (it == watched_.end() || it->second.epoch == 0) return;
        epoch = it->second.epoch;
        lease = it->second.keys.lease;
    }
    commands_.command({"GET", lease}, [this, room, epoch](const redisReply* r) {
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
        commands_.command({"EVAL", kRenew, "1", o.keys.lease, o.value, ttlMs_},
                          [this, room, value = o.value, sent](const redisReply* r) {
                              if (!isInteger(r)) return;  // not renewed: the deadline stands
                              Tells out;
                              {
                                  std::lock_guard l(mu_);
                                  auto it = owned_.find(room);
                                  if (it == owned_.end() || it->second.value != value) return;
                                  if (r->integer == 1) {
                                      counted_.renewals.add();
                                      it->second.deadline = std::max(
                                          it->second.deadline, sent + config_.leaseTtl - margin_);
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
