// Cluster mode end to end: three nodes (the real binary, each in its own
// directory) and a redis-server of the test's own, short lease times, clients
// over loopback. What must hold across nodes: one backend per room, a client
// only where a backend exists somewhere, every member on every node gets every
// message in order, and the backend's departure, crash or lost lease closes
// them all.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/wire.hpp"
#include "redis_server.hpp"
#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

struct Times {
    int leaseTtlMs = 1000;
    int renewMs = 300;
    int sweepMs = 300;
    long publishQueueBytes = 0;  // 0: the default
    bool admin = false;          // an admin listener on a port of its choosing
};

std::string clusterConfig(int port, const std::string& redis, const std::string& nodeId,
                          Times t = {}, int partitions = 128) {
    return "{\"port\": " + std::to_string(port) + ", \"cluster\": {\"redis\": \"" + redis +
           "\", \"nodeId\": \"" + nodeId + "\", \"leaseTtlMs\": " + std::to_string(t.leaseTtlMs) +
           ", \"renewMs\": " + std::to_string(t.renewMs) +
           ", \"sweepMs\": " + std::to_string(t.sweepMs) +
           (t.publishQueueBytes ? ", \"publishQueueBytes\": " + std::to_string(t.publishQueueBytes)
                                : std::string()) +
           ", \"partitions\": " + std::to_string(partitions) + "}" +
           (t.admin ? ", \"admin\": {\"port\": 0}}" : "}");
}

std::string numbered(int i) {
    char head[16];
    std::snprintf(head, sizeof head, "#%06d#", i);
    return std::string(head) + pattern(static_cast<std::size_t>(i % 5) * 300, 'k');
}

// A bounded wait for a condition, polled.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the admin listener's /readyz answers `body`, then checks its status line.
::testing::AssertionResult readinessReaches(int admin, const std::string& body,
                                            const std::string& status) {
    HttpResponse r;
    if (!eventually([&] {
            r = httpGet(admin, "/readyz");
            return r.body == body;
        }))
        return ::testing::AssertionFailure() << "/readyz: " << r.body;
    if (r.statusLine != status) return ::testing::AssertionFailure() << r.statusLine;
    return ::testing::AssertionSuccess();
}

class ClusterTest : public ::testing::Test {
  protected:
    RedisServer redis;
    std::vector<std::unique_ptr<Server>> nodes;

    void startNodes(int n, Times t = {}, const std::string& redisAddr = {}) {
        for (int i = 0; i < n; ++i) startNode(t, redisAddr);
    }
    Server& startNode(Times t = {}, const std::string& redisAddr = {}) {
        const std::string id = std::string("node-") + static_cast<char>('a' + nodes.size());
        nodes.push_back(std::make_unique<Server>(
            clusterConfig(freePort(), redisAddr.empty() ? redis.address() : redisAddr, id, t)));
        return *nodes.back();
    }
    int port(std::size_t i) { return nodes[i]->port(); }
    std::string leaseKey(const std::string& room) {
        return quelvant::cluster::keysOf(room, 128).lease;
    }
};

TEST_F(ClusterTest, EveryMemberOnEveryNodeGetsEveryMessageInOrderAndTheBackendItsOwnCopy) {
    startNodes(3);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string id = std::string("node-") + static_cast<char>('a' + i);
        EXPECT_TRUE(
            logged(*nodes[i], "Cluster: connected to " + redis.address() + " as node " + id));
        // Connected before the start line, which stays the node's last start-up line.
        EXPECT_LT(lineIndex(*nodes[i], "Cluster: connected"),
                  lineIndex(*nodes[i], "WebSocket relay server started on"));
    }

    RawClient backend(port(0));
    ASSERT_TRUE(backend.join("wide", true));
    EXPECT_TRUE(logged(*nodes[0], tagged(backend, "Registering backend for room wide")));
    std::vector<std::unique_ptr<RawClient>> members;
    for (std::size_t i = 0; i < 6; ++i) {
        members.push_back(std::make_unique<RawClient>(port(i % 3)));
        ASSERT_TRUE(members.back()->join("wide", false)) << "member " << i;
        EXPECT_TRUE(
            logged(*nodes[i % 3], tagged(*members.back(), "Registering client for room wide")));
    }
    // Messages one at a time, then a burst in one write, which a node reads at
    // once and publishes as runs.
    constexpr int kMessages = 300, kBurst = 300;
    for (int i = 0; i < kMessages; ++i) backend.sendBinary(numbered(i));
    EXPECT_TRUE(readsInOrder(backend, 0, kMessages, numbered)) << "the backend's own copy";
    for (std::size_t i = 0; i < members.size(); ++i)
        EXPECT_TRUE(readsInOrder(*members[i], 0, kMessages, numbered)) << "member " << i;
    const long single = redis.calls("spublish");
    // At most one publish per message, whatever the number of members and nodes.
    EXPECT_GE(single, 1);
    EXPECT_LE(single, kMessages);
    std::string burst;
    for (int i = kMessages; i < kMessages + kBurst; ++i) burst += buildFrame(2, numbered(i));
    backend.sendRaw(burst);
    EXPECT_TRUE(readsInOrder(backend, kMessages, kBurst, numbered)) << "the backend's own copy";
    for (std::size_t i = 0; i < members.size(); ++i)
        EXPECT_TRUE(readsInOrder(*members[i], kMessages, kBurst, numbered)) << "member " << i;
    const long runs = redis.calls("spublish") - single;
    EXPECT_GE(runs, 1);
    EXPECT_LT(runs, kBurst / 2);
}

TEST_F(ClusterTest, OneBackendPerRoomAcrossNodes) {
    startNodes(3);
    RawClient first(port(0));
    ASSERT_TRUE(first.join("one", true));
    for (std::size_t i : {1u, 2u, 0u}) {
        RawClient dup(port(i));
        ASSERT_TRUE(dup.join("one", true, false));
        EXPECT_TRUE(nextIsClose(dup, 1008, "Backend already exists")) << "on node " << i;
        EXPECT_TRUE(logged(*nodes[i], tagged(dup, "RoomId Exists")));
    }
    // The first one still relays, to a member elsewhere.
    RawClient member(port(2));
    ASSERT_TRUE(member.join("one", false));
    first.sendBinary(numbered(7));
    EXPECT_TRUE(readsInOrder(member, 7, 1, numbered));

    // Two backends claiming one room at once on two nodes: exactly one wins, every round.
    for (int round = 0; round < 50; ++round) {
        const std::string room = "race-" + std::to_string(round);
        RawClient a(port(0)), b(port(1));
        ASSERT_TRUE(a.upgrade() && b.upgrade());
        const std::string hs = initMsg(room, true);
        a.sendText(hs);
        b.sendText(hs);
        int wins = 0, refusals = 0;
        for (RawClient* c : {&a, &b}) {
            auto f = c->readFrame(8s);
            ASSERT_TRUE(f) << "round " << round;
            if (f->opcode == 1 && f->payload == R"({"status":"ok"})") ++wins;
            if (f->opcode == 8 && f->closeCode() == 1008 &&
                f->closeReason() == "Backend already exists")
                ++refusals;
        }
        EXPECT_EQ(wins, 1) << "round " << round;
        EXPECT_EQ(refusals, 1) << "round " << round;
    }
}

TEST_F(ClusterTest, AClientIsAdmittedOnlyWhereABackendExistsSomewhere) {
    startNodes(2);
    RawClient lone(port(1));
    ASSERT_TRUE(lone.join("nobody", false, false));
    EXPECT_TRUE(nextIsClose(lone, 1008, "No backend"));
    EXPECT_TRUE(logged(*nodes[1], tagged(lone, "RoomId Not Exists: nobody")));

    // Joins racing the backend's departure on another node: each is refused, or
    // admitted and then closed with 1000; none stays in a room without a backend.
    for (int round = 0; round < 50; ++round) {
        const std::string room = "going-" + std::to_string(round);
        RawClient b(port(0));
        ASSERT_TRUE(b.join(room, true));
        RawClient c(port(1));
        ASSERT_TRUE(c.upgrade());
        c.sendText(initMsg(room, false));
        b.closeNow();
        auto f = c.readFrame(8s);
        ASSERT_TRUE(f) << "round " << round;
        if (f->opcode == 1) {  // admitted: the departure must follow
            f = c.readFrame(8s);
            ASSERT_TRUE(f) << "round " << round << ": admitted, never closed";
            EXPECT_EQ(f->opcode, 8);
            EXPECT_EQ(f->closeCode(), 1000u) << "round " << round;
            EXPECT_EQ(f->closeReason(), "Backend disconnected");
        } else {
            EXPECT_EQ(f->opcode, 8);
            EXPECT_EQ(f->closeCode(), 1008u) << "round " << round;
            EXPECT_EQ(f->closeReason(), "No backend");
        }
    }
}

TEST_F(ClusterTest, ACleanDepartureReachesMembersElsewhereAfterEveryMessage) {
    startNodes(3);
    RawClient backend(port(0));
    ASSERT_TRUE(backend.join("bye", true));
    RawClient m1(port(1)), m2(port(2));
    ASSERT_TRUE(m1.join("bye", false));
    ASSERT_TRUE(m2.join("bye", false));
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i) backend.sendBinary(numbered(i));
    ASSERT_TRUE(closeCleanly(backend));
    for (auto [m, node] : {std::pair{&m1, 1}, std::pair{&m2, 2}}) {
        EXPECT_TRUE(readsInOrder(*m, 0, kMessages, numbered));
        EXPECT_TRUE(nextIsClose(*m, 1000, "Backend disconnected"));
        EXPECT_TRUE(logged(*nodes[static_cast<std::size_t>(node)],
                           tagged(*m, "Closing connection for client in room bye")));
    }
    // The room is free again, on any node.
    RawClient next(port(2));
    ASSERT_TRUE(next.join("bye", true));
}

TEST_F(ClusterTest, AKilledOwnersMembersElsewhereAreClosedAndTheRoomFreedAfterItsLease) {
    startNodes(3);
    RawClient backend(port(0));
    ASSERT_TRUE(backend.join("crash", true));
    RawClient member(port(1));
    ASSERT_TRUE(member.join("crash", false));
    backend.sendBinary(numbered(1));
    ASSERT_TRUE(readsInOrder(member, 1, 1, numbered));

    ::kill(nodes[0]->pid(), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    // The lease outlives the node for up to its ttl: no other backend meanwhile.
    RawClient early(port(2));
    ASSERT_TRUE(early.join("crash", true, false));
    EXPECT_TRUE(nextIsClose(early, 1008, "Backend already exists"));

    // ttl 1 s + sweep 0.3 s + 1 s, with room for a loaded machine.
    EXPECT_TRUE(nextIsClose(member, 1000, "Backend disconnected", 8s));
    const double took = secondsBetween(killed, std::chrono::steady_clock::now());
    EXPECT_LT(took, 2.3 + 2.0) << "closed " << took << " s after the kill";
    EXPECT_TRUE(logged(*nodes[1], tagged(member, "Closing connection for client in room crash")));

    bool taken = false;
    for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
        RawClient late(port(2));
        ASSERT_TRUE(late.join("crash", true, false));
        auto f = late.readFrame(8s);
        ASSERT_TRUE(f);
        taken = f->opcode == 1;
        if (!taken) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(taken) << "no backend was accepted after the lease expired";
}

// A paused owner: its lease lapses, the room goes to a backend elsewhere, and
// once it wakes its backend gets 1013 "Lease lost", its members 1000, and
// nothing the old backend sent reaches a member of the new one.
TEST_F(ClusterTest, APausedOwnerWakesToALostLeaseAndReachesNobody) {
    startNodes(3);
    RawClient old(port(0)), local(port(0)), far(port(1));
    ASSERT_TRUE(old.join("pause", true));
    ASSERT_TRUE(local.join("pause", false));
    ASSERT_TRUE(far.join("pause", false));
    old.sendBinary(numbered(1));
    for (RawClient* c : {&old, &local, &far}) ASSERT_TRUE(readsInOrder(*c, 1, 1, numbered));

    ::kill(nodes[0]->pid(), SIGSTOP);
    EXPECT_TRUE(nextIsClose(far, 1000, "Backend disconnected", 8s));
    // The node stays paused until the room has a new backend elsewhere and a
    // member follows it: at least one ttl, in practice about three.
    std::unique_ptr<RawClient> fresh;
    for (int attempt = 0; attempt < 100 && !fresh; ++attempt) {
        auto b = std::make_unique<RawClient>(port(2));
        ASSERT_TRUE(b->join("pause", true, false));
        auto f = b->readFrame(8s);
        ASSERT_TRUE(f);
        if (f->opcode == 1) fresh = std::move(b);
    }
    ASSERT_TRUE(fresh) << "no new backend took the room";
    RawClient follower(port(1));
    ASSERT_TRUE(follower.join("pause", false));
    old.sendBinary(numbered(2));  // waits in the paused node's socket
    ::kill(nodes[0]->pid(), SIGCONT);

    EXPECT_TRUE(nextIsClose(old, 1013, "Lease lost"));
    EXPECT_TRUE(nextIsClose(local, 1000, "Backend disconnected"));
    EXPECT_TRUE(logged(*nodes[0], tagged(old, "Lease lost for room pause")));
    fresh->sendBinary(numbered(3));
    EXPECT_TRUE(readsInOrder(follower, 3, 1, numbered)) << "the old backend's message came first";
    EXPECT_TRUE(readsInOrder(*fresh, 3, 1, numbered));
}

// A node cut off from Redis (the path frozen, the connection open) gives its
// backend up at its own deadline, while Redis still holds the lease.
TEST_F(ClusterTest, AnOwnerCutOffFromRedisGivesUpBeforeTheLeaseExpires) {
    // A longer ttl: the deadline comes a margin of 1 s before Redis's expiry.
    const Times t{4000, 1000, 1000};
    FreezableProxy proxy(redis.port());
    startNode(t, proxy.address());
    startNode(t);
    RawClient backend(port(0)), far(port(1));
    ASSERT_TRUE(backend.join("cut", true));
    ASSERT_TRUE(far.join("cut", false));
    proxy.freeze();
    EXPECT_TRUE(nextIsClose(backend, 1013, "Lease lost", 10s));
    EXPECT_EQ(redis.text({"EXISTS", leaseKey("cut")}), "1") << "given up after Redis expired it";
    // Redis expires it a moment later: the member elsewhere sees the departure.
    EXPECT_TRUE(nextIsClose(far, 1000, "Backend disconnected", 10s));
    EXPECT_EQ(redis.text({"EXISTS", leaseKey("cut")}), "0");
    proxy.thaw();
}

// A member's node whose path to Redis freezes (open, carrying nothing) while
// the room's backend elsewhere goes on sending: its links are taken for lost
// within about leaseTtlMs, its members get 1013 "Relay interrupted" after an
// unbroken prefix, and it is not ready, even while its reconnections through
// the frozen path succeed at TCP; once the path thaws it is ready again and
// admits a new client.
TEST_F(ClusterTest, AFrozenPathToRedisIsALostLink) {
    FreezableProxy proxy(redis.port());
    startNode();
    startNode(Times{.admin = true}, proxy.address());
    const int admin = adminPort(*nodes[1]);
    RawClient backend(port(0)), m1(port(1)), m2(port(1));
    ASSERT_TRUE(backend.join("frozen", true));
    ASSERT_TRUE(m1.join("frozen", false));
    ASSERT_TRUE(m2.join("frozen", false));
    backend.sendBinary(numbered(0));
    for (RawClient* m : {&backend, &m1, &m2}) ASSERT_TRUE(readsInOrder(*m, 0, 1, numbered));

    proxy.freeze();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{1};
    std::thread sender([&] {
        // Paced by the backend's own copies; at most 20 s.
        const auto end = std::chrono::steady_clock::now() + 20s;
        for (int i = 1; !stop && std::chrono::steady_clock::now() < end; ++i) {
            backend.sendBinary(numbered(i));
            if (!readsInOrder(backend, i, 1, numbered)) return;
            sent = i + 1;
        }
    });
    // No ASSERT until the sender is joined.
    std::optional<Frame> ends[2];
    int nexts[2] = {1, 1};
    for (int k = 0; k < 2; ++k) {
        RawClient& m = k == 0 ? m1 : m2;
        while ((ends[k] = m.readFrame(15s)) && ends[k]->opcode != 8 &&
               ends[k]->payload == numbered(nexts[k]))
            ++nexts[k];
    }
    const bool unready =
        readinessReaches(admin, "cluster unavailable", "HTTP/1.1 503 Service Unavailable");
    // The node connects again through the proxy's accept, and is still not
    // ready: those connections never answer.
    const int made = proxy.connections();
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (proxy.connections() < made + 4 && std::chrono::steady_clock::now() < end &&
           httpGet(admin, "/readyz").body == "cluster unavailable")
        std::this_thread::sleep_for(20ms);
    stop = true;
    sender.join();
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(ends[k]) << "member " << k << ": no close after " << nexts[k];
        EXPECT_EQ(ends[k]->opcode, 8) << "member " << k << ": out of order after " << nexts[k];
        EXPECT_EQ(ends[k]->closeCode(), 1013u);
        EXPECT_EQ(ends[k]->closeReason(), "Relay interrupted");
    }
    EXPECT_TRUE(unready);
    EXPECT_EQ(httpGet(admin, "/readyz").body, "cluster unavailable");
    EXPECT_GE(proxy.connections(), made + 4);
    EXPECT_GT(sent.load(), 1) << "the backend sent nothing while the path was frozen";

    proxy.thaw();
    EXPECT_TRUE(readinessReaches(admin, "ready", "HTTP/1.1 200 OK"));
    RawClient late(port(1));
    ASSERT_TRUE(late.join("frozen", false, false));
    // When it is not admitted: what the node answered, and its log.
    const auto ack = late.readFrame();
    ASSERT_TRUE(ack && ack->opcode == 1 && ack->payload == R"({"status":"ok"})")
        << (ack ? "opcode " + std::to_string(ack->opcode) + ", close " +
                      std::to_string(ack->opcode == 8 ? ack->closeCode() : 0u) + " " +
                      (ack->opcode == 8 ? ack->closeReason() : ack->payload)
                : std::string("no answer in 5 s"))
        << "\n"
        << nodes[1]->errText();
    const int last = sent.load();
    backend.sendBinary(numbered(last));
    EXPECT_TRUE(readsInOrder(late, last, 1, numbered));
}

// Frames the owner's link to Redis lost (held on a frozen path, then the
// connection cut) never reach the members elsewhere: the next frame after
// the link is back shows the gap, 1013, not a silent skip.
TEST_F(ClusterTest, FramesTheOwnersLinkLostInterruptTheRelayElsewhere) {
    const Times t{4000, 1000, 1000};  // the lease outlives the outage
    FreezableProxy proxy(redis.port());
    startNode(t, proxy.address());
    startNode(t);
    RawClient backend(port(0)), far(port(1));
    ASSERT_TRUE(backend.join("dropped", true));
    ASSERT_TRUE(far.join("dropped", false));
    for (int i = 0; i < 5; ++i) backend.sendBinary(numbered(i));
    ASSERT_TRUE(readsInOrder(far, 0, 5, numbered));

    proxy.freeze();
    for (int i = 5; i < 15; ++i) backend.sendBinary(numbered(i));
    ASSERT_TRUE(readsInOrder(backend, 0, 15, numbered)) << "the backend's own copies";
    proxy.cut();
    proxy.thaw();
    ASSERT_TRUE(eventually([&] { return proxy.connections() == 2; }));
    // A frame sent before the link is back is lost too; the first one that
    // gets through shows the gap. Nothing after the gap may reach `far`.
    std::optional<Frame> f;
    for (int i = 15; i < 65 && !f; ++i) {
        backend.sendBinary(numbered(i));
        ASSERT_TRUE(readsInOrder(backend, i, 1, numbered));
        f = far.readFrame(200ms);
    }
    ASSERT_TRUE(f) << "no frame got through after the link came back";
    ASSERT_EQ(f->opcode, 8) << "a frame after the gap was relayed";
    EXPECT_EQ(f->closeCode(), 1013u);
    EXPECT_EQ(f->closeReason(), "Relay interrupted");
}

// Redis restarted: members elsewhere lost what was sent meanwhile (1013
// "Relay interrupted"), the owner its lease (1013 "Lease lost"), registrations
// meanwhile are refused (1013 "Cluster unavailable"); then the cluster works again.
TEST_F(ClusterTest, ARedisRestartInterruptsThenTheClusterWorksAgain) {
    startNodes(3);
    RawClient backend(port(0)), far(port(1));
    ASSERT_TRUE(backend.join("restart", true));
    ASSERT_TRUE(far.join("restart", false));
    redis.stop();
    EXPECT_TRUE(nextIsClose(far, 1013, "Relay interrupted"));
    EXPECT_TRUE(nextIsClose(backend, 1013, "Lease lost"));
    RawClient meanwhile(port(2));
    ASSERT_TRUE(meanwhile.join("restart", false, false));
    EXPECT_TRUE(nextIsClose(meanwhile, 1013, "Cluster unavailable"));
    EXPECT_TRUE(logged(*nodes[2], tagged(meanwhile, "Cluster unavailable: restart")));

    redis.start();
    std::unique_ptr<RawClient> b;
    for (int attempt = 0; attempt < 100 && !b; ++attempt) {
        auto c = std::make_unique<RawClient>(port(1));
        ASSERT_TRUE(c->join("restart", true, false));
        auto f = c->readFrame(8s);
        ASSERT_TRUE(f);
        if (f->opcode == 1) {
            b = std::move(c);
        } else {
            ASSERT_EQ(f->closeCode(), 1013u) << f->closeReason();
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(b) << "no backend accepted after the restart";
    std::unique_ptr<RawClient> m;
    for (int attempt = 0; attempt < 100 && !m; ++attempt) {
        auto c = std::make_unique<RawClient>(port(2));
        ASSERT_TRUE(c->join("restart", false, false));
        auto f = c->readFrame(8s);
        ASSERT_TRUE(f);
        if (f->opcode == 1) {
            m = std::move(c);
        } else {
            ASSERT_EQ(f->closeCode(), 1013u) << f->closeReason();
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(m) << "no client accepted after the restart";
    b->sendBinary(numbered(5));
    EXPECT_TRUE(readsInOrder(*m, 5, 1, numbered));
    // Expiries are watched again: the restarted Redis was told to notify them.
    EXPECT_TRUE(eventually([&] {
        return redis.text({"CONFIG", "GET", "notify-keyspace-events"}).find('x') !=
               std::string::npos;
    }));
}

// The subscriber side judges every frame by its head: frames of an older
// epoch, foreign versions and runs that do not parse are dropped, a gap in the
// sequence ends the members with 1013, a newer epoch or a departure with 1000. The frames are
// forged into the room's channel beside the real backend's.
TEST_F(ClusterTest, FramesAreFencedByEpochAndAGapInterruptsTheRelay) {
    using quelvant::cluster::FrameHead;
    using quelvant::cluster::FrameType;
    startNodes(2, Times{.admin = true});
    const int admin = adminPort(*nodes[1]);
    int interrupted = 0;  // each 1013 here is one of node 1's gaps
    struct Case {
        const char* name;
        FrameType type;
        int epochDelta;  // from the backend's epoch
        int seq;         // the backend's first message is 1, the next real one 2
        int version;     // of the head
        unsigned close;  // 0: dropped, the next real message comes next
        const char* reason;
        bool framed;  // the payload as a run carries it, an unmasked binary frame
    };
    const Case cases[] = {
        {"older_epoch", FrameType::Data, -1, 2, 1, 0, "", false},
        {"older_epoch_departure", FrameType::BackendLeft, -1, 2, 1, 0, "", false},
        {"other_version", FrameType::Data, 0, 2, 2, 0, "", false},
        {"gap", FrameType::Data, 0, 3, 1, 1013, "Relay interrupted", false},
        {"newer_epoch", FrameType::Data, 1, 1, 1, 1000, "Backend disconnected", false},
        {"departure", FrameType::BackendLeft, 0, 2, 1, 1000, "Backend disconnected", false},
        {"departure_after_a_gap", FrameType::BackendLeft, 0, 3, 1, 1013, "Relay interrupted",
         false},
        {"older_epoch_run", FrameType::Run, -1, 2, 1, 0, "", true},
        {"run_not_framed", FrameType::Run, 0, 2, 1, 0, "", false},
        {"run_after_a_gap", FrameType::Run, 0, 3, 1, 1013, "Relay interrupted", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string room = std::string("forged-") + k.name;
        {
            // An older epoch: the room had a backend before, which left.
            RawClient before(port(0));
            ASSERT_TRUE(before.join(room, true));
            ASSERT_TRUE(closeCleanly(before));
            // Its release goes out ahead of the next claim once the hub has served it.
            ASSERT_TRUE(
                logged(*nodes[0], tagged(before, "Unregistering backend for room " + room)));
        }
        RawClient backend(port(0)), member(port(1));
        ASSERT_TRUE(backend.join(room, true));
        ASSERT_TRUE(member.join(room, false));
        backend.sendBinary(numbered(1));
        ASSERT_TRUE(readsInOrder(member, 1, 1, numbered));
        const auto keys = quelvant::cluster::keysOf(room, 128);
        const auto epoch = quelvant::cluster::epochOfLease(redis.text({"GET", keys.lease}));
        ASSERT_EQ(epoch, 2u);
        std::string frame = quelvant::cluster::encodeHead(
            FrameHead{k.type, *epoch + static_cast<std::uint64_t>(k.epochDelta),
                      static_cast<std::uint64_t>(k.seq)});
        frame[0] = static_cast<char>(k.version);
        frame += k.framed ? buildFrame(2, numbered(99), true, false) : numbered(99);
        ASSERT_EQ(redis.text({"SPUBLISH", keys.channel, frame}), "1");  // node 1 listens
        backend.sendBinary(numbered(2));
        if (k.close == 0) {
            EXPECT_TRUE(readsInOrder(member, 2, 1, numbered));
        } else {
            EXPECT_TRUE(nextIsClose(member, k.close, k.reason));
        }
        if (k.close == 1013) ++interrupted;
        EXPECT_TRUE(metricsReach(admin, {{"quelvant_cluster_gaps_total", interrupted}}));
    }
}

// What a node counts of its cluster work, on both sides of a relay: the
// backend's node publishes, the member's node receives; a second claim of the
// room elsewhere is lost. The exposition stays valid with the cluster series.
TEST_F(ClusterTest, MetricsCountACrossNodeRelayOnBothSides) {
    startNodes(2, Times{.admin = true});
    const int adminA = adminPort(*nodes[0]), adminB = adminPort(*nodes[1]);
    RawClient backend(port(0)), member(port(1));
    ASSERT_TRUE(backend.join("counted", true));
    ASSERT_TRUE(member.join("counted", false));
    constexpr int kMessages = 7;
    for (int i = 0; i < kMessages; ++i) backend.sendBinary(numbered(i));
    ASSERT_TRUE(readsInOrder(member, 0, kMessages, numbered));
    RawClient second(port(1));
    ASSERT_TRUE(second.join("counted", true, false));
    ASSERT_TRUE(nextIsClose(second, 1008, "Backend already exists"));

    EXPECT_TRUE(metricsReach(adminA, {{"quelvant_cluster_links_up", 2},
                                      {"quelvant_cluster_frames_published_total", kMessages},
                                      {"quelvant_cluster_frames_received_total", 0},
                                      {R"(quelvant_cluster_lease_claims_total{result="won"})", 1},
                                      {R"(quelvant_cluster_lease_claims_total{result="lost"})", 0},
                                      {"quelvant_cluster_gaps_total", 0},
                                      {"quelvant_cluster_leases_lost_total", 0}}));
    EXPECT_TRUE(metricsReach(
        adminB, {{"quelvant_cluster_links_up", 2},
                 {"quelvant_cluster_frames_published_total", 0},
                 {"quelvant_cluster_frames_received_total", kMessages},
                 {R"(quelvant_cluster_lease_claims_total{result="won"})", 0},
                 {R"(quelvant_cluster_lease_claims_total{result="lost"})", 1},
                 {R"(quelvant_cluster_lease_claims_total{result="unavailable"})", 0}}));
    // Renewed every 300 ms while the backend stays.
    EXPECT_TRUE(eventually([&] {
        return metricValue(scrape(adminA), "quelvant_cluster_lease_renewals_total").value_or(0) >=
               2;
    }));
    if (!have("/usr/bin/promtool")) GTEST_SKIP() << "promtool not installed (Debian: prometheus)";
    EXPECT_TRUE(promtoolAccepts(scrape(adminA), nodes[0]->dir()));
}

// /readyz follows the node's links: 503 "cluster unavailable" while Redis is
// gone, "ready" once both links are back. What the outage cost is counted:
// the owner's lost lease, the member's node's interrupted room, a claim
// refused meanwhile.
TEST_F(ClusterTest, ReadinessFollowsTheRedisLinksAndTheOutageIsCounted) {
    startNodes(2, Times{.admin = true});
    const int admins[] = {adminPort(*nodes[0]), adminPort(*nodes[1])};
    RawClient backend(port(0)), far(port(1));
    ASSERT_TRUE(backend.join("outage", true));
    ASSERT_TRUE(far.join("outage", false));
    for (int a : admins) {
        const HttpResponse r = httpGet(a, "/readyz");
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, "ready");
    }

    redis.stop();
    EXPECT_TRUE(nextIsClose(far, 1013, "Relay interrupted"));
    EXPECT_TRUE(nextIsClose(backend, 1013, "Lease lost"));
    for (int a : admins) {
        EXPECT_TRUE(readinessReaches(a, "cluster unavailable", "HTTP/1.1 503 Service Unavailable"));
    }
    RawClient meanwhile(port(1));
    ASSERT_TRUE(meanwhile.join("outage", true, false));
    EXPECT_TRUE(nextIsClose(meanwhile, 1013, "Cluster unavailable"));
    EXPECT_TRUE(metricsReach(admins[0], {{"quelvant_cluster_links_up", 0},
                                         {"quelvant_cluster_leases_lost_total", 1},
                                         {"quelvant_cluster_gaps_total", 0}}));
    EXPECT_TRUE(metricsReach(
        admins[1], {{"quelvant_cluster_links_up", 0},
                    {"quelvant_cluster_gaps_total", 1},
                    {"quelvant_cluster_leases_lost_total", 0},
                    {R"(quelvant_cluster_lease_claims_total{result="unavailable"})", 1}}));

    redis.start();
    for (int a : admins) {
        EXPECT_TRUE(readinessReaches(a, "ready", "HTTP/1.1 200 OK"));
        EXPECT_TRUE(metricsReach(a, {{"quelvant_cluster_links_up", 2}}));
    }
}

// A node whose link to Redis holds more than publishQueueBytes reads nothing
// more from its backends until it drains: with the path to Redis frozen, the
// backend's own copies stop well short of what it sent; once it thaws,
// everything arrives, in order, here and elsewhere.
TEST_F(ClusterTest, APublishQueueOverItsBoundHoldsTheBackend) {
    // A long lease: the frozen path must not cost the backend its lease here.
    const Times t{60000, 20000, 300, 65536};
    FreezableProxy proxy(redis.port());
    startNode(t, proxy.address());
    startNode(t);
    RawClient backend(port(0)), far(port(1));
    ASSERT_TRUE(backend.join("slow", true));
    ASSERT_TRUE(far.join("slow", false));

    // 600 x 32000 bytes: far more than the sockets between the node and Redis hold.
    constexpr int kMessages = 600;
    auto big = [](int i) { return numbered(i) + std::string(32000 - numbered(i).size(), 'z'); };
    proxy.freeze();
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) backend.sendBinary(big(i));
    });
    std::atomic<int> farGot{0};
    std::string farError;
    std::thread farReader([&] {
        for (int i = 0; i < kMessages; ++i) {
            auto f = far.readFrame(30s);
            if (!f || f->payload != big(i)) {
                farError = "message " + std::to_string(i);
                return;
            }
            ++farGot;
        }
    });
    // No ASSERT until both threads are joined: they end once the path thaws.
    int own = 0;
    bool stalled = false, inOrder = true;
    while (own < kMessages && inOrder) {
        auto f = backend.readFrame(1500ms);
        if (!f) {
            stalled = true;  // nothing for 1.5 s: the node holds the backend
            break;
        }
        inOrder = f->payload == big(own);
        own += inOrder;
    }
    EXPECT_TRUE(stalled) << "all " << own << " own copies came while Redis was out of reach";
    EXPECT_EQ(farGot.load(), 0);
    proxy.thaw();
    for (; own < kMessages && inOrder; ++own) {
        auto f = backend.readFrame(30s);
        inOrder = f && f->payload == big(own);
    }
    EXPECT_TRUE(inOrder) << "own copy " << own;
    sender.join();
    farReader.join();
    EXPECT_EQ(farGot.load(), kMessages) << farError;
}

TEST_F(ClusterTest, RedisUnreachableAtStartIsFatal) {
    const int closed = freePort();
    Server s(clusterConfig(freePort(), "127.0.0.1:" + std::to_string(closed), "node-x"),
             /*waitReady=*/false);
    ASSERT_EQ(s.waitExit(15s), 1) << s.errText();
    const auto lines = s.errLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(messageOf(lines.back())
                  .rfind("Cluster: cannot reach 127.0.0.1:" + std::to_string(closed) + ": ", 0),
              0u)
        << s.errText();
    EXPECT_EQ(lineIndex(s, "WebSocket relay server started on"), -1);
}

// What Redis says at start can refuse a node as its configuration would: a
// partition count other than the cluster's; or it cannot serve: a Redis
// Cluster with no primary for a slot.
TEST_F(ClusterTest, ANodeThatCannotKeepTheClustersRulesDoesNotStart) {
    startNodes(1);
    Server other(clusterConfig(freePort(), redis.address(), "node-z", {}, 64), false);
    ASSERT_EQ(other.waitExit(15s), 1) << other.errText();
    EXPECT_EQ(messageOf(other.errLines().back()),
              "Failed to parse config file: cluster.partitions: 64 here, but the cluster uses 128");
    EXPECT_EQ(lineIndex(other, "WebSocket relay server started on"), -1);

    // A Redis Cluster node whose cluster has no slots yet: no primary to
    // send any room to, so the node does not start.
    RedisServer clustered(
        {"--cluster-enabled", "yes", "--cluster-port", std::to_string(freePort())});
    Server onCluster(clusterConfig(freePort(), clustered.address(), "node-y"), false);
    ASSERT_EQ(onCluster.waitExit(15s), 1) << onCluster.errText();
    EXPECT_EQ(
        messageOf(onCluster.errLines().back()),
        "Cluster: cannot reach " + clustered.address() + ": Redis Cluster: slot 0 has no primary");
}

// ---- on a Redis Cluster of three primaries ----

// A room name, "<prefix><n>", whose keys' slot is served by cluster node `shard`.
std::string roomOnShard(const RedisCluster& rc, std::size_t shard, const std::string& prefix) {
    for (int n = 0; n < 1000; ++n) {
        const std::string room = prefix + std::to_string(n);
        const int slot = quelvant::cluster::keySlot(quelvant::cluster::keysOf(room, 128).lease);
        if (rc.ownerOf(slot) == static_cast<int>(shard)) return room;
    }
    return {};
}

class RedisClusterTest : public ::testing::Test {
  protected:
    RedisCluster rc{3};
    std::vector<std::unique_ptr<Server>> nodes;

    // Node i is pointed at cluster node i % 3: each learns the others from it.
    void startNodes(int n, Times t = {}) {
        for (int i = 0; i < n; ++i) {
            const std::string id = std::string("node-") + static_cast<char>('a' + i);
            nodes.push_back(std::make_unique<Server>(clusterConfig(
                freePort(), rc.node(static_cast<std::size_t>(i) % rc.size()).address(), id, t)));
        }
    }
    int port(std::size_t i) { return nodes[i]->port(); }
};

TEST_F(RedisClusterTest, KeySlotsAreRedisClusterSlots) {
    // The CRC16 check value, hash tags (first '{', next '}', empty tag ignored),
    // and a room's three keys, which must share one slot.
    const std::vector<std::string> keys{"123456789",
                                        "",
                                        "{user1000}.following",
                                        "{user1000}.followers",
                                        "foo{}{bar}",
                                        "foo{{bar}}zap",
                                        "foo{bar}{zap}",
                                        "{",
                                        "}{x}",
                                        "relay:partitions",
                                        std::string("bin\0\xff{\x80}", 8)};
    for (const std::string& k : keys)
        EXPECT_EQ(std::to_string(quelvant::cluster::keySlot(k)),
                  rc.node(0).text({"CLUSTER", "KEYSLOT", k}))
            << "key " << k;
    EXPECT_EQ(quelvant::cluster::keySlot("123456789"), 0x31C3 % 16384);
    for (const std::string room : {"a", "wide", "room-17", ""}) {
        const auto k = quelvant::cluster::keysOf(room, 128);
        const std::string slot = rc.node(1).text({"CLUSTER", "KEYSLOT", k.lease});
        EXPECT_EQ(rc.node(1).text({"CLUSTER", "KEYSLOT", k.epoch}), slot) << room;
        EXPECT_EQ(rc.node(1).text({"CLUSTER", "KEYSLOT", k.channel}), slot) << room;
    }
}

TEST_F(RedisClusterTest, RoomsOnEveryShardRelayAcrossNodesWithOneBackendEach) {
    startNodes(3, Times{.admin = true});
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(logged(*nodes[i], "Cluster: connected to " + rc.node(i).address() +
                                          " as node node-" + static_cast<char>('a' + i)));
    // Each node has a link pair to each primary, whichever it was pointed at.
    EXPECT_TRUE(metricsReach(adminPort(*nodes[0]), {{"quelvant_cluster_links_up", 6}}));

    struct Room {
        std::string name;
        std::unique_ptr<RawClient> backend;
        std::vector<std::unique_ptr<RawClient>> members;
    };
    std::vector<Room> rooms;
    for (std::size_t shard = 0; shard < 3; ++shard) {
        Room r{roomOnShard(rc, shard, "shard" + std::to_string(shard) + "-"), {}, {}};
        ASSERT_FALSE(r.name.empty());
        // The backend on a node pointed at another primary than the room's.
        const std::size_t home = (shard + 1) % 3;
        r.backend = std::make_unique<RawClient>(port(home));
        ASSERT_TRUE(r.backend->join(r.name, true)) << r.name;
        for (std::size_t i = 0; i < 3; ++i) {
            r.members.push_back(std::make_unique<RawClient>(port(i)));
            ASSERT_TRUE(r.members.back()->join(r.name, false)) << r.name << " on node " << i;
        }
        // The lease is on the room's own primary.
        EXPECT_EQ(rc.node(shard).text({"EXISTS", quelvant::cluster::keysOf(r.name, 128).lease}),
                  "1")
            << r.name;
        rooms.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        RawClient dup(port(i));
        ASSERT_TRUE(dup.join(rooms[i].name, true, false));
        EXPECT_TRUE(nextIsClose(dup, 1008, "Backend already exists")) << rooms[i].name;
    }

    constexpr int kMessages = 150;
    for (int i = 0; i < kMessages; ++i)
        for (Room& r : rooms) r.backend->sendBinary(numbered(i));
    for (Room& r : rooms) {
        EXPECT_TRUE(readsInOrder(*r.backend, 0, kMessages, numbered)) << r.name;
        for (std::size_t i = 0; i < r.members.size(); ++i)
            EXPECT_TRUE(readsInOrder(*r.members[i], 0, kMessages, numbered))
                << r.name << " member " << i;
    }
    // At most one publish per message, each on its room's own primary.
    EXPECT_LE(rc.calls("spublish"), 3L * kMessages);
    for (std::size_t shard = 0; shard < 3; ++shard) {
        const long calls = rc.calls("spublish", static_cast<int>(shard));
        EXPECT_GE(calls, 1) << "shard " << shard;
        EXPECT_LE(calls, kMessages) << "shard " << shard;
    }

    for (Room& r : rooms) {
        ASSERT_TRUE(closeCleanly(*r.backend));
        for (std::size_t i = 0; i < r.members.size(); ++i)
            EXPECT_TRUE(nextIsClose(*r.members[i], 1000, "Backend disconnected"))
                << r.name << " member " << i;
    }
    // Each room is free again, taken from another node.
    RawClient next(port(2));
    ASSERT_TRUE(next.join(rooms[0].name, true));
}

// Each primary announces only its own keys' expiries: a killed owner's members
// elsewhere learn of the departure from the notification of the room's
// primary alone (the sweep is too slow to be what tells them here), on every
// shard. Start-up set the notifications on every primary.
TEST_F(RedisClusterTest, AKilledOwnersLeasesExpireOnTheirOwnPrimariesAndEndTheRooms) {
    startNodes(2, Times{.leaseTtlMs = 1000, .renewMs = 300, .sweepMs = 60000});
    for (std::size_t i = 0; i < rc.size(); ++i) {
        const std::string flags = rc.node(i).text({"CONFIG", "GET", "notify-keyspace-events"});
        EXPECT_NE(flags.find('E'), std::string::npos) << "node " << i << ": " << flags;
        EXPECT_NE(flags.find('x'), std::string::npos) << "node " << i << ": " << flags;
    }
    const int countSlot = quelvant::cluster::keySlot(quelvant::cluster::kPartitionsKey);
    EXPECT_EQ(rc.node(static_cast<std::size_t>(rc.ownerOf(countSlot)))
                  .text({"GET", std::string(quelvant::cluster::kPartitionsKey)}),
              "128");

    std::vector<std::unique_ptr<RawClient>> backends, members;
    for (std::size_t shard = 0; shard < 3; ++shard) {
        const std::string room = roomOnShard(rc, shard, "crash" + std::to_string(shard) + "-");
        ASSERT_FALSE(room.empty());
        backends.push_back(std::make_unique<RawClient>(port(0)));
        ASSERT_TRUE(backends.back()->join(room, true));
        members.push_back(std::make_unique<RawClient>(port(1)));
        ASSERT_TRUE(members.back()->join(room, false));
    }
    ::kill(nodes[0]->pid(), SIGKILL);
    for (std::size_t shard = 0; shard < 3; ++shard)
        EXPECT_TRUE(nextIsClose(*members[shard], 1000, "Backend disconnected", 10s))
            << "shard " << shard;
}

// The slot of a live room moves to another primary, as an operator moves
// it: the owner's renewals and publishes and the members' subscriptions
// follow it, and the relay goes on.
TEST_F(RedisClusterTest, ALiveRoomsSlotMovesToAnotherPrimaryAndTheRelayGoesOn) {
    startNodes(3);
    const std::string room = roomOnShard(rc, 0, "moving-");
    ASSERT_FALSE(room.empty());
    const auto keys = quelvant::cluster::keysOf(room, 128);
    const int slot = quelvant::cluster::keySlot(keys.lease);
    RawClient backend(port(0)), m1(port(1)), m2(port(2));
    ASSERT_TRUE(backend.join(room, true));
    ASSERT_TRUE(m1.join(room, false));
    ASSERT_TRUE(m2.join(room, false));
    constexpr int kHalf = 50;
    for (int i = 0; i < kHalf; ++i) backend.sendBinary(numbered(i));
    for (RawClient* m : {&m1, &m2}) ASSERT_TRUE(readsInOrder(*m, 0, kHalf, numbered));

    std::string why;
    ASSERT_TRUE(rc.moveSlot(slot, 0, 2, why)) << why;
    EXPECT_EQ(rc.ownerOf(slot), 2);
    EXPECT_EQ(rc.node(2).text({"EXISTS", keys.lease}), "1");
    // Both followers subscribed on the new primary; the owner's renewals reach it.
    EXPECT_TRUE(eventually([&] {
        return rc.node(2).text({"PUBSUB", "SHARDNUMSUB", keys.channel}) == keys.channel + " 2";
    })) << rc.node(2).text({"PUBSUB", "SHARDNUMSUB", keys.channel});
    const long evals = rc.calls("eval", 2);
    EXPECT_TRUE(eventually([&] { return rc.calls("eval", 2) > evals; }));

    for (int i = kHalf; i < 2 * kHalf; ++i) backend.sendBinary(numbered(i));
    for (RawClient* m : {&m1, &m2}) EXPECT_TRUE(readsInOrder(*m, kHalf, kHalf, numbered));
    EXPECT_TRUE(readsInOrder(backend, 0, 2 * kHalf, numbered));
    // A client joining now finds the backend through the new primary.
    RawClient late(port(2));
    ASSERT_TRUE(late.join(room, false));
    ASSERT_TRUE(closeCleanly(backend));
    for (RawClient* m : {&m1, &m2, &late})
        EXPECT_TRUE(nextIsClose(*m, 1000, "Backend disconnected"));
    EXPECT_EQ(rc.node(2).text({"EXISTS", keys.lease}), "0");
}

// One primary down: the node is not ready, the rooms of that primary's slots
// are interrupted and unavailable, the others' work on; once it is back,
// everything is.
TEST_F(RedisClusterTest, APrimaryDownTakesItsRoomsAndReadinessUntilItIsBack) {
    startNodes(2, Times{.admin = true});
    const int admins[] = {adminPort(*nodes[0]), adminPort(*nodes[1])};
    const std::string lost = roomOnShard(rc, 1, "lost-"), kept = roomOnShard(rc, 2, "kept-");
    ASSERT_FALSE(lost.empty() || kept.empty());
    RawClient backend(port(0)), far(port(1)), keptBackend(port(1)), keptFar(port(0));
    ASSERT_TRUE(backend.join(lost, true));
    ASSERT_TRUE(far.join(lost, false));
    ASSERT_TRUE(keptBackend.join(kept, true));
    ASSERT_TRUE(keptFar.join(kept, false));
    for (int a : admins) {
        EXPECT_EQ(httpGet(a, "/readyz").body, "ready");
        EXPECT_TRUE(metricsReach(a, {{"quelvant_cluster_links_up", 6}}));
    }

    rc.node(1).stop();
    EXPECT_TRUE(nextIsClose(far, 1013, "Relay interrupted"));
    EXPECT_TRUE(nextIsClose(backend, 1013, "Lease lost"));
    for (int a : admins) {
        EXPECT_TRUE(readinessReaches(a, "cluster unavailable", "HTTP/1.1 503 Service Unavailable"));
        EXPECT_TRUE(metricsReach(a, {{"quelvant_cluster_links_up", 4}}));
    }
    RawClient meanwhile(port(1));
    ASSERT_TRUE(meanwhile.join(lost, true, false));
    EXPECT_TRUE(nextIsClose(meanwhile, 1013, "Cluster unavailable"));
    keptBackend.sendBinary(numbered(1));
    EXPECT_TRUE(readsInOrder(keptFar, 1, 1, numbered)) << "a room of a primary still up";

    rc.node(1).start();  // the same node, its slots kept in its cluster config file
    for (int a : admins) {
        EXPECT_TRUE(readinessReaches(a, "ready", "HTTP/1.1 200 OK"));
        EXPECT_TRUE(metricsReach(a, {{"quelvant_cluster_links_up", 6}}));
    }
    // A restarted primary answers CLUSTERDOWN for a while (its rejoin delay):
    // claims are unavailable until then.
    ASSERT_TRUE(eventually(
        [&] {
            return rc.node(1).text({"CLUSTER", "INFO"}).find("cluster_state:ok") !=
                   std::string::npos;
        },
        20s));
    RawClient again(port(1)), member(port(0));
    ASSERT_TRUE(again.join(lost, true));
    ASSERT_TRUE(member.join(lost, false));
    again.sendBinary(numbered(2));
    EXPECT_TRUE(readsInOrder(member, 2, 1, numbered));
}

// A new room's claim while its slot is half moved (the epoch counter on one
// side, no lease anywhere): Redis answers TRYAGAIN until the move ends; the
// node retries a few times and then refuses it as unavailable, and once the
// move is done the claim goes through on the new primary.
TEST_F(RedisClusterTest, AClaimDuringASlotMoveFailsClosedThenWorksOnTheNewPrimary) {
    startNodes(1);
    const std::string room = roomOnShard(rc, 0, "half-");
    ASSERT_FALSE(room.empty());
    const auto keys = quelvant::cluster::keysOf(room, 128);
    const std::string slot = std::to_string(quelvant::cluster::keySlot(keys.lease));
    {
        RawClient first(port(0));
        ASSERT_TRUE(first.join(room, true));
        ASSERT_TRUE(closeCleanly(first));
    }
    ASSERT_TRUE(eventually([&] { return rc.node(0).text({"EXISTS", keys.lease}) == "0"; }));
    ASSERT_EQ(rc.node(0).text({"GET", keys.epoch}), "1");
    ASSERT_EQ(rc.node(1).text({"CLUSTER", "SETSLOT", slot, "IMPORTING", rc.nodeId(0)}), "OK");
    ASSERT_EQ(rc.node(0).text({"CLUSTER", "SETSLOT", slot, "MIGRATING", rc.nodeId(1)}), "OK");
    {
        RawClient during(port(0));
        ASSERT_TRUE(during.join(room, true, false));
        EXPECT_TRUE(nextIsClose(during, 1013, "Cluster unavailable"));
    }
    // The line may follow the close frame out: waited for, not looked up.
    const auto retried = nodes[0]->waitForLog("Cluster: claim failed: TRYAGAIN", 10s);
    ASSERT_TRUE(retried) << nodes[0]->errText();
    EXPECT_TRUE(messageOf(*retried).starts_with("Cluster: claim failed: TRYAGAIN")) << *retried;
    ASSERT_EQ(rc.node(0).text({"MIGRATE", "127.0.0.1", std::to_string(rc.node(1).port()), "", "0",
                               "5000", "KEYS", keys.epoch}),
              "OK");
    for (std::size_t i : {1u, 0u, 2u})
        ASSERT_EQ(rc.node(i).text({"CLUSTER", "SETSLOT", slot, "NODE", rc.nodeId(1)}), "OK");
    RawClient after(port(0));
    ASSERT_TRUE(after.join(room, true));
    // The counter went on where it was: the second claim's epoch.
    EXPECT_EQ(rc.node(1).text({"GET", keys.epoch}), "2");
    EXPECT_EQ(rc.node(1).text({"EXISTS", keys.lease}), "1");
}

// Frames published while the slot moves may be lost to the followers (Redis
// drops their subscriptions, the owner's publishes meet MOVED): each follower
// reads every frame in order, or an unbroken prefix and then 1013 "Relay
// interrupted"; never a frame skipped.
TEST_F(RedisClusterTest, FramesSentWhileTheSlotMovesArriveInOrderOrTheRelayIsInterrupted) {
    startNodes(3);
    const std::string room = roomOnShard(rc, 1, "busy-");
    ASSERT_FALSE(room.empty());
    const int slot = quelvant::cluster::keySlot(quelvant::cluster::keysOf(room, 128).lease);
    RawClient backend(port(0)), m1(port(1)), m2(port(2));
    ASSERT_TRUE(backend.join(room, true));
    ASSERT_TRUE(m1.join(room, false));
    ASSERT_TRUE(m2.join(room, false));
    constexpr int kMessages = 400;
    std::atomic<int> ownCopies{0};
    std::thread sender([&] {
        // Paced by the backend's own copy of each frame, so the move falls among them.
        for (int i = 0; i < kMessages; ++i) {
            backend.sendBinary(numbered(i));
            if (!readsInOrder(backend, i, 1, numbered)) return;
            ++ownCopies;
        }
    });
    std::string why;
    const bool moved = rc.moveSlot(slot, 1, 0, why);
    sender.join();
    ASSERT_TRUE(moved) << why;
    EXPECT_EQ(ownCopies.load(), kMessages) << "the backend's own copy";
    bool interrupted[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
        RawClient* m = k == 0 ? &m1 : &m2;
        int next = 0;
        while (next < kMessages && !interrupted[k]) {
            auto f = m->readFrame(8s);
            ASSERT_TRUE(f) << "after " << next;
            if (f->opcode == 8) {
                EXPECT_EQ(f->closeCode(), 1013u);
                EXPECT_EQ(f->closeReason(), "Relay interrupted");
                interrupted[k] = true;
            } else {
                ASSERT_EQ(f->payload, numbered(next)) << "a frame skipped or out of order";
                ++next;
            }
        }
    }
    // The room works on after the move, for a member joining now. Once its
    // node's members were interrupted, frames sent before may still be on
    // their way from the owner through Redis when `late` is admitted: its run
    // may begin with them, unbroken, up to the new frame. Had m1, on the same
    // node, read them all, none may come again.
    RawClient late(port(1));
    ASSERT_TRUE(late.join(room, false));
    backend.sendBinary(numbered(kMessages));
    int expect = -1;
    for (;;) {
        auto f = late.readFrame(8s);
        ASSERT_TRUE(f) << "late: no frame after " << expect;
        ASSERT_EQ(f->opcode, 2) << "late: " << f->closeCode() << " " << f->closeReason();
        const int n = numberOf(f->payload);
        if (expect < 0) {
            ASSERT_TRUE(n == kMessages || (interrupted[0] && n >= 0 && n < kMessages))
                << "late's first frame " << n << ", m1 interrupted: " << interrupted[0];
        } else {
            ASSERT_EQ(n, expect) << "late: a frame skipped or out of order";
        }
        ASSERT_EQ(f->payload, numbered(n));
        if (n == kMessages) break;
        expect = n + 1;
    }
}

}  // namespace
}  // namespace qtest
