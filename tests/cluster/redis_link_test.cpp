// The Redis link against a redis-server of the test's own: replies matched to
// their commands through a pipeline, sharded messages routed by channel and
// byte-exact from the shared payload, and a lost connection failing what
// waits, then coming back; on a Redis Cluster, ASKING and a dropped
// subscription.
#include "cluster/redis_link.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/wire.hpp"
#include "redis_server.hpp"
#include "server.hpp"

namespace {

using namespace std::chrono_literals;
using qtest::RedisServer;
using quelvant::Payload;
using quelvant::PayloadRef;
using quelvant::cluster::LinkOptions;
using quelvant::cluster::RedisLink;

// An io_context run by a thread of the test, as an I/O thread of the server runs one.
class IoThread {
  public:
    IoThread() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
    ~IoThread() { halt(); }
    // Stops the thread: no handler runs after this, so links made on it may go.
    void halt() {
        ctx_.stop();
        if (thread_.joinable()) thread_.join();
    }
    boost::asio::io_context& ctx() { return ctx_; }

  private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// The link's state changes, waited for with a bound.
class States {
  public:
    RedisLink::StateHandler handler() {
        return [this](bool up) {
            std::lock_guard lock(mu_);
            seen_.push_back(up);
            cv_.notify_all();
        };
    }
    // Waits until the n-th change (from 1) has been seen; returns it.
    std::optional<bool> nth(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; })) return std::nullopt;
        return seen_[n - 1];
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return seen_.size();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<bool> seen_;
};

LinkOptions optionsFor(int port) {
    LinkOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(port);
    o.backoffMin = 20ms;
    o.backoffMax = 200ms;
    return o;
}

// A reply as text ("(lost)" for a failed link), for comparisons.
std::string show(const redisReply* r) {
    if (r == nullptr) return "(lost)";
    if (r->type == REDIS_REPLY_ERROR) return "ERR:" + std::string(r->str, r->len);
    return quelvant::cluster::describeReply(r);
}

// A reply as text, waited for with a bound.
std::string ask(RedisLink& link, std::initializer_list<std::string_view> args,
                bool asking = false) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto h = [p](const redisReply* r) { p->set_value(show(r)); };
    if (asking) {
        link.askingCommand(std::span<const std::string_view>(args.begin(), args.size()), h);
    } else {
        link.command(args, h);
    }
    auto f = p->get_future();
    return f.wait_for(10s) == std::future_status::ready ? f.get() : "(no answer)";
}

PayloadRef payloadOf(std::string_view bytes) {
    PayloadRef p(Payload::create(bytes.size()));
    std::memcpy(p->data(), bytes.data(), bytes.size());
    p->setSize(bytes.size());
    return p;
}

TEST(RedisLink, PipelinedRepliesReachTheirOwnCommandsFromTwoThreads) {
    RedisServer redis;
    IoThread io;
    RedisLink link(io.ctx(), optionsFor(redis.port()));
    States states;
    link.start(states.handler());
    ASSERT_EQ(states.nth(1), true);

    // Two threads each queue SET k v then GET k, pairs interleaving with the
    // other thread's; every GET must see its own thread's last SET. An error
    // reply in the middle is handed to its own command, the stream stays in step.
    constexpr int kRounds = 500;
    std::vector<std::string> got[2];
    std::mutex mu;
    std::promise<void> done;
    std::atomic<int> left{2 * kRounds + 1};
    auto count = [&] {
        if (--left == 0) done.set_value();
    };
    std::string errorSeen;
    auto queue = [&](int t) {
        const std::string key = "k" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
            const std::string v = std::to_string(t) + ":" + std::to_string(i);
            link.command({"SET", key, v});
            link.command({"GET", key}, [&, t](const redisReply* r) {
                std::lock_guard lock(mu);
                got[t].push_back(show(r));
                count();
            });
            if (t == 0 && i == kRounds / 2) {
                link.command({"INCR", key}, [&](const redisReply* r) {
                    std::lock_guard lock(mu);
                    errorSeen = show(r);
                    count();
                });
            }
        }
    };
    std::thread a(queue, 0), b(queue, 1);
    a.join();
    b.join();
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    for (int t = 0; t < 2; ++t) {
        ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kRounds));
        for (int i = 0; i < kRounds; ++i)
            EXPECT_EQ(got[t][static_cast<std::size_t>(i)],
                      std::to_string(t) + ":" + std::to_string(i))
                << "thread " << t << " round " << i;
    }
    EXPECT_EQ(errorSeen, "ERR:ERR value is not an integer or out of range");
    // A write's completion may run after the replies it brought: bounded wait.
    for (int i = 0; i < 500 && link.queuedBytes() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(link.queuedBytes(), 0u);
    io.halt();  // before the links go: none of their handlers may run after
}

TEST(RedisLink, ShardedMessagesArriveInOrderByChannelFromTheSharedPayload) {
    RedisServer redis;
    IoThread io;
    RedisLink pub(io.ctx(), optionsFor(redis.port()));
    RedisLink sub(io.ctx(), optionsFor(redis.port()));
    States pubStates, subStates;
    pub.start(pubStates.handler());
    sub.start(subStates.handler());
    ASSERT_EQ(pubStates.nth(1), true);
    ASSERT_EQ(subStates.nth(1), true);

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> onA, onB;
    int confirmed = 0;
    auto confirm = [&](const redisReply* r) {
        std::lock_guard lock(mu);
        if (r && r->type == REDIS_REPLY_ARRAY) ++confirmed;
        cv.notify_all();
    };
    auto into = [&](std::vector<std::string>& v) {
        return [&](std::string_view, std::string_view m) {
            std::lock_guard lock(mu);
            v.emplace_back(m);
            cv.notify_all();
        };
    };
    sub.subscribe("SSUBSCRIBE", "relay:{p1}:r:a", into(onA), confirm);
    sub.subscribe("SSUBSCRIBE", "relay:{p2}:r:b", into(onB), confirm);
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return confirmed == 2; }));
    }

    // Binary payloads with CR LF and NUL inside, one shared buffer per message.
    constexpr int kMessages = 300;
    std::vector<PayloadRef> kept;
    std::vector<std::string> sentA;
    for (int i = 0; i < kMessages; ++i) {
        std::string bytes = "m" + std::to_string(i) + std::string("\r\n\0\xff", 4);
        bytes += std::string(static_cast<std::size_t>(i % 7) * 100, 'x');
        PayloadRef p = payloadOf(bytes);
        kept.push_back(p);
        const std::string head = "H" + std::to_string(i % 10);
        pub.publish("SPUBLISH", "relay:{p1}:r:a", head, p);
        sentA.push_back(head + bytes);
        if (i % 50 == 0) pub.publish("SPUBLISH", "relay:{p2}:r:b", "", payloadOf("to b"));
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return onA.size() == sentA.size(); }))
        << onA.size() << " of " << sentA.size();
    EXPECT_EQ(onA, sentA);
    EXPECT_EQ(onB, std::vector<std::string>(kMessages / 50, "to b"));
    lock.unlock();
    // Every message was written and handed back: the test holds the only references.
    for (int i = 0; i < 500 && pub.queuedBytes() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pub.queuedBytes(), 0u);
    for (const PayloadRef& p : kept) EXPECT_EQ(p->refCount(), 1u);

    // After unsubscribing, the channel's messages go nowhere; the other's still come.
    std::promise<std::string> unsub;
    sub.unsubscribe("SUNSUBSCRIBE", "relay:{p1}:r:a",
                    [&](const redisReply* r) { unsub.set_value(show(r)); });
    auto f = unsub.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "array of 3");
    pub.publish("SPUBLISH", "relay:{p1}:r:a", "", payloadOf("late"));
    pub.publish("SPUBLISH", "relay:{p2}:r:b", "", payloadOf("last"));
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !onB.empty() && onB.back() == "last"; }));
    EXPECT_EQ(onA.size(), sentA.size());
    lock.unlock();
    io.halt();  // before the links go: none of their handlers may run after
}

TEST(RedisLink, ALostServerFailsWhatWaitsAndTheLinkComesBack) {
    RedisServer redis;
    IoThread io;
    RedisLink link(io.ctx(), optionsFor(redis.port()));
    States states;
    link.start(states.handler());
    ASSERT_EQ(states.nth(1), true);

    // A command Redis holds (BLPOP for 30 s) is waiting when the server dies.
    std::promise<std::string> blocked;
    link.command({"BLPOP", "nothing", "30"},
                 [&](const redisReply* r) { blocked.set_value(show(r)); });
    std::promise<std::string> pinged;
    link.command({"PING"}, [&](const redisReply* r) { pinged.set_value(show(r)); });
    redis.stop();
    auto b = blocked.get_future();
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(b.get(), "(lost)");
    EXPECT_EQ(pinged.get_future().get(), "(lost)");  // queued behind it: fails too, in order
    EXPECT_EQ(states.nth(2), false);
    EXPECT_FALSE(link.up());

    // While it is down a command fails at once rather than waiting for a connection.
    std::promise<std::string> whileDown;
    link.command({"PING"}, [&](const redisReply* r) { whileDown.set_value(show(r)); });
    auto d = whileDown.get_future();
    ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(d.get(), "(lost)");

    redis.start();
    ASSERT_EQ(states.nth(3), true);
    std::promise<std::string> after;
    link.command({"PING"}, [&](const redisReply* r) { after.set_value(show(r)); });
    auto a = after.get_future();
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(a.get(), "PONG");
    io.halt();  // before the links go: none of their handlers may run after
}

TEST(RedisLink, AnAbsentServerIsNeverUpNorAFrozenPath) {
    // Nothing listens on the port: attempts fail, the link is never up, commands fail.
    const int closedPort = qtest::freePort();
    IoThread io;
    RedisLink absent(io.ctx(), optionsFor(closedPort));
    States states;
    absent.start(states.handler());
    std::promise<std::string> r;
    absent.command({"PING"}, [&](const redisReply* x) { r.set_value(show(x)); });
    auto f = r.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "(lost)");
    EXPECT_EQ(states.count(), 0u);

    // A path that accepts but carries nothing (a frozen proxy) is not up
    // either: each connection's first PING goes unanswered. Once it thaws, the
    // next attempt gets through.
    RedisServer redis;
    qtest::FreezableProxy proxy(redis.port());
    proxy.freeze();
    LinkOptions o = optionsFor(proxy.port());
    o.connectTimeout = 200ms;
    RedisLink link(io.ctx(), o);
    States linkStates;
    link.start(linkStates.handler());
    // Three connections made through the proxy's accept: two attempts given up.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (proxy.connections() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(proxy.connections(), 3);
    EXPECT_EQ(linkStates.count(), 0u);
    EXPECT_FALSE(link.up());
    EXPECT_EQ(link.lastError(), "no answer to PING");
    proxy.thaw();
    ASSERT_EQ(linkStates.nth(1), true);
    std::promise<std::string> ping;
    link.command({"PING"}, [&](const redisReply* x) { ping.set_value(show(x)); });
    auto p = ping.get_future();
    ASSERT_EQ(p.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(p.get(), "PONG");
    io.halt();  // before the links go: none of their handlers may run after
}

// With a liveness deadline, an idle link sends PING now and then and stays
// up, a subscriber link too (its answer is ["pong", ""], which must neither
// pass for a message nor put the replies out of step); once the path freezes
// (open, carrying nothing) both are taken for lost, and come back after the thaw.
TEST(RedisLink, AnIdleLinkPingsAndAFrozenPathIsALostLink) {
    RedisServer redis;
    qtest::FreezableProxy proxy(redis.port());
    IoThread io;
    LinkOptions o = optionsFor(proxy.port());
    o.liveness = 300ms;
    o.connectTimeout = 300ms;
    RedisLink plain(io.ctx(), o), sub(io.ctx(), o);
    States plainStates, subStates;
    // Why each went down, as it went down (a later attempt's failure says otherwise).
    std::string plainWhy, subWhy;
    plain.start([&, h = plainStates.handler()](bool up) {
        if (!up) plainWhy = plain.lastError();
        h(up);
    });
    sub.start([&, h = subStates.handler()](bool up) {
        if (!up) subWhy = sub.lastError();
        h(up);
    });
    ASSERT_EQ(plainStates.nth(1), true);
    ASSERT_EQ(subStates.nth(1), true);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> messages;
    const std::string channel = "relay:{p1}:r:live";
    auto confirmed = std::make_shared<std::promise<std::string>>();
    sub.subscribe(
        "SSUBSCRIBE", channel,
        [&](std::string_view, std::string_view m) {
            std::lock_guard lock(mu);
            messages.emplace_back(m);
            cv.notify_all();
        },
        [confirmed](const redisReply* r) { confirmed->set_value(show(r)); });
    ASSERT_EQ(confirmed->get_future().wait_for(10s), std::future_status::ready);

    // Several deadlines of idleness, answered PINGs on both links.
    auto pings = [&] {
        const std::string stats = redis.text({"INFO", "commandstats"});
        const auto at = stats.find("cmdstat_ping:calls=");
        return at == std::string::npos ? 0L : std::strtol(stats.c_str() + at + 19, nullptr, 10);
    };
    const long before = pings();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (pings() < before + 12 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(pings(), before + 12);
    EXPECT_EQ(plainStates.count(), 1u) << plain.lastError();
    EXPECT_EQ(subStates.count(), 1u) << sub.lastError();
    EXPECT_EQ(ask(plain, {"ECHO", "in step"}), "in step");
    auto second = std::make_shared<std::promise<std::string>>();
    sub.subscribe(
        "SSUBSCRIBE", "relay:{p1}:r:other", [](std::string_view, std::string_view) {},
        [second](const redisReply* r) { second->set_value(show(r)); });
    auto sf = second->get_future();
    ASSERT_EQ(sf.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sf.get(), "array of 3");  // the confirmation, not a PING's answer
    ASSERT_EQ(redis.text({"SPUBLISH", channel, "after the pings"}), "1");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !messages.empty(); }));
        EXPECT_EQ(messages, std::vector<std::string>{"after the pings"});
    }

    proxy.freeze();
    ASSERT_EQ(plainStates.nth(2), false);
    ASSERT_EQ(subStates.nth(2), false);
    EXPECT_EQ(plainWhy, "no answer for 300 ms");
    EXPECT_EQ(subWhy, "no answer for 300 ms");
    proxy.thaw();
    EXPECT_EQ(plainStates.nth(3), true);
    EXPECT_EQ(subStates.nth(3), true);
    EXPECT_EQ(ask(plain, {"PING"}), "PONG");
    io.halt();
}

// What a publish queue holds back is counted until it is written: a waiter
// for the queue to drain under its mark is called once the path moves again,
// and the shared payload's references are all given back.
TEST(RedisLink, AQueueOverItsMarkIsReportedDrainedOnceWritten) {
    RedisServer redis;
    qtest::FreezableProxy proxy(redis.port());
    IoThread io;
    RedisLink link(io.ctx(), optionsFor(proxy.port()));
    States states;
    link.start(states.handler());
    ASSERT_EQ(states.nth(1), true);
    proxy.freeze();

    // 32 MiB queued from one 64 KiB buffer: more than the sockets on the way can hold.
    PayloadRef big = payloadOf(std::string(64 * 1024, 'p'));
    constexpr int kCopies = 512;
    for (int i = 0; i < kCopies; ++i) link.publish("SPUBLISH", "relay:{p0}:r:big", "h", big);
    constexpr std::size_t kMark = 1024 * 1024;
    ASSERT_GT(link.queuedBytes(), kMark);
    std::promise<void> drained;
    std::atomic<bool> called{false};
    link.whenDrained(kMark, [&] {
        called = true;
        drained.set_value();
    });
    EXPECT_FALSE(called.load());  // nothing can move while the path is frozen
    proxy.thaw();
    ASSERT_EQ(drained.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_LE(link.queuedBytes(), kMark);
    std::promise<std::string> ping;
    link.command({"PING"}, [&](const redisReply* r) { ping.set_value(show(r)); });
    auto p = ping.get_future();
    ASSERT_EQ(p.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(p.get(), "PONG");  // every publish went out before it
    EXPECT_EQ(big->refCount(), 1u);
    const std::string stats = redis.text({"INFO", "commandstats"});
    EXPECT_NE(stats.find("cmdstat_spublish:calls=" + std::to_string(kCopies) + ","),
              std::string::npos)
        << stats;
    io.halt();  // before the links go: none of their handlers may run after
}

// A subscriber whose read fills its buffer is behind what Redis sends it until
// a read leaves room; whoever waits for it to catch up is told then, or at
// once when it is not behind.
TEST(RedisLink, AReadThatFillsTheBufferIsBehindUntilOneLeavesRoom) {
    RedisServer redis;
    IoThread io;
    LinkOptions small = optionsFor(redis.port());
    small.readBytes = 4096;
    RedisLink pub(io.ctx(), optionsFor(redis.port()));
    RedisLink sub(io.ctx(), small);
    // Each read waits for the test's word before the next.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void()>> held;
    std::vector<std::string> got;
    sub.setAfterRead([&](std::function<void()> resume) {
        std::lock_guard lock(mu);
        held.push_back(std::move(resume));
        cv.notify_all();
    });
    const auto readOn = [&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 10s, [&] { return !held.empty(); })) return false;
        auto resume = std::move(held.front());
        held.erase(held.begin());
        lock.unlock();
        resume();
        return true;
    };
    States pubStates, subStates;
    pub.start(pubStates.handler());
    sub.start(subStates.handler());
    ASSERT_EQ(pubStates.nth(1), true);
    ASSERT_EQ(subStates.nth(1), true);
    std::promise<void> confirmed;
    sub.subscribe(
        "SSUBSCRIBE", "relay:{p1}:r:a",
        [&](std::string_view, std::string_view m) {
            std::lock_guard lock(mu);
            got.emplace_back(m);
            cv.notify_all();
        },
        [&](const redisReply*) { confirmed.set_value(); });
    // The PING's answer and the confirmation: small reads.
    auto subscribed = confirmed.get_future();
    while (subscribed.wait_for(0s) != std::future_status::ready) ASSERT_TRUE(readOn());
    {
        // Reading on, with nothing held.
        std::unique_lock lock(mu);
        auto resume = std::move(held);
        held.clear();
        lock.unlock();
        for (auto& r : resume) r();
    }
    EXPECT_FALSE(sub.behind());
    std::promise<void> atOnce;
    sub.whenCaughtUp([&] { atOnce.set_value(); });
    EXPECT_EQ(atOnce.get_future().wait_for(10s), std::future_status::ready);

    // One message of exactly the buffer's size as Redis sends it ("*3", "$8",
    // "smessage", the channel's 14 bytes, the payload's length, each with its
    // CR LF): the read fills the buffer and leaves nothing waiting.
    const std::string exact(4096 - 48, 'e');
    pub.publish("SPUBLISH", "relay:{p1}:r:a", "", payloadOf(exact));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !held.empty(); }));
        EXPECT_EQ(got, std::vector<std::string>{exact});
        got.clear();
    }
    EXPECT_FALSE(sub.behind()) << "nothing was waiting after the read that filled the buffer";
    ASSERT_TRUE(readOn());

    // 4 messages of 8 KiB: reads of 4 KiB fill the buffer until the last.
    constexpr int kMessages = 4;
    std::vector<std::string> sent;
    for (int i = 0; i < kMessages; ++i) {
        sent.push_back(std::to_string(i) + std::string(8192, 'x'));
        pub.publish("SPUBLISH", "relay:{p1}:r:a", "", payloadOf(sent.back()));
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !held.empty(); }));
    }
    EXPECT_TRUE(sub.behind());
    // All of it on the subscriber's socket before it reads on (Redis keeps none).
    const auto flushed = [&] {
        return redis.calls("spublish") == 1 + kMessages &&
               redis.text({"CLIENT", "LIST", "TYPE", "pubsub"}).find(" omem=0 ") !=
                   std::string::npos;
    };
    for (int i = 0; i < 500 && !flushed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(flushed());
    std::atomic<bool> caughtUp{false};
    sub.whenCaughtUp([&] { caughtUp = true; });
    EXPECT_FALSE(caughtUp.load());
    int reads = 0;
    for (; reads < 100 && !caughtUp.load(); ++reads) ASSERT_TRUE(readOn());
    EXPECT_TRUE(caughtUp.load());
    EXPECT_GE(reads, 8) << "caught up before the socket was read empty";
    EXPECT_FALSE(sub.behind());
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() >= sent.size(); }));
    EXPECT_EQ(got, sent);
    lock.unlock();
    io.halt();  // before the links go: none of their handlers may run after
}

}  // namespace

// On a Redis Cluster, while a slot moves: a key already moved is read on the
// importing node only after ASKING, sent with the command in one write; once
// the slot is the other node's, Redis ends the subscription to a channel of
// it by itself, which is told as a drop and does not put the replies that
// follow out of step.
TEST(RedisLink, AskingReachesAnImportingNodeAndADroppedSubscriptionIsTold) {
    qtest::RedisCluster rc(3);
    const std::string key = "relay:{p7}:lease:x", channel = "relay:{p7}:r:x";
    const int slot = quelvant::cluster::keySlot(key);
    const int from = rc.ownerOf(slot);
    ASSERT_GE(from, 0);
    const std::size_t src = static_cast<std::size_t>(from), dst = (src + 1) % rc.size();
    ASSERT_EQ(rc.node(src).text({"SET", key, "v"}), "OK");

    IoThread io;
    RedisLink to(io.ctx(), optionsFor(rc.node(dst).port()));
    RedisLink sub(io.ctx(), optionsFor(rc.node(src).port()));
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> dropped;
    sub.setOnDropped([&](std::string_view ch) {
        std::lock_guard lock(mu);
        dropped.emplace_back(ch);
        cv.notify_all();
    });
    States toStates, subStates;
    to.start(toStates.handler());
    sub.start(subStates.handler());
    ASSERT_EQ(toStates.nth(1), true);
    ASSERT_EQ(subStates.nth(1), true);
    auto confirmed = std::make_shared<std::promise<std::string>>();
    sub.subscribe(
        "SSUBSCRIBE", channel, [](std::string_view, std::string_view) {},
        [confirmed](const redisReply* r) { confirmed->set_value(show(r)); });
    ASSERT_EQ(confirmed->get_future().wait_for(10s), std::future_status::ready);

    const std::string s = std::to_string(slot);
    ASSERT_EQ(rc.node(dst).text({"CLUSTER", "SETSLOT", s, "IMPORTING", rc.nodeId(src)}), "OK");
    ASSERT_EQ(rc.node(src).text({"CLUSTER", "SETSLOT", s, "MIGRATING", rc.nodeId(dst)}), "OK");
    ASSERT_EQ(rc.node(src).text({"MIGRATE", "127.0.0.1", std::to_string(rc.node(dst).port()), "",
                                 "0", "5000", "KEYS", key}),
              "OK");
    EXPECT_EQ(ask(to, {"GET", key}).rfind("ERR:MOVED " + s + " ", 0), 0u);
    EXPECT_EQ(ask(to, {"GET", key}, true), "v");
    EXPECT_EQ(ask(to, {"PING"}), "PONG") << "ASKING's own reply went to nobody";

    for (std::size_t i : {dst, src, 3 - src - dst})
        ASSERT_EQ(rc.node(i).text({"CLUSTER", "SETSLOT", s, "NODE", rc.nodeId(dst)}), "OK");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !dropped.empty(); }));
        EXPECT_EQ(dropped, std::vector<std::string>{channel});
    }
    // Replies after the drop still reach their own commands.
    auto other = std::make_shared<std::promise<std::string>>();
    sub.subscribe(
        "SSUBSCRIBE", "relay:{p7}:r:y", [](std::string_view, std::string_view) {},
        [other](const redisReply* r) { other->set_value(show(r)); });
    auto of = other->get_future();
    ASSERT_EQ(of.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(of.get().rfind("ERR:MOVED " + s + " ", 0), 0u);
    EXPECT_TRUE(sub.up());
    io.halt();
}
