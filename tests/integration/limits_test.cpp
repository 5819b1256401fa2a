// The protection limits seen from outside: each limit's answer or close, its
// log line, and that a connection within the limits is served as before.
// Timeouts are injected short (a few hundred milliseconds); bounds are generous.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

std::string limitsConfig(int port, const std::string& limits) {
    return "{\"port\": " + std::to_string(port) + ", \"limits\": {" + limits + "}}";
}

// What the peer does once connected.
enum class Peer {
    Silent,          // connects and sends nothing
    HalfRequest,     // sends the start of a request head, never its end
    UpgradedSilent,  // upgrades, then sends no handshake message
    LargeHead,       // a request with a 2 KiB header
    BackendLongId,   // joins as a backend with a 9-byte room id
    ClientLongId,    // joins as a client with a 9-byte room id
    JoinedSilent,    // joins a room, then sends nothing and answers nothing
};

struct Case {
    const char* name;
    std::string limits;  // the members of "limits"
    Peer peer;
    // One of the two: the HTTP status line, or the close frame (described).
    std::string status;
    std::string close;
    std::string log;  // the connection's log line, after "[peer] "; empty: none checked
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Limit : public ::testing::TestWithParam<Case> {};

TEST_P(Limit, AnswersOrClosesAndLogs) {
    const Case& c = GetParam();
    Server s(limitsConfig(freePort(), c.limits));
    RawClient backend(s.port());
    ASSERT_TRUE(backend.join("r", true));  // the room the joining peers use
    RawClient p(s.port());
    const auto start = std::chrono::steady_clock::now();
    switch (c.peer) {
        case Peer::Silent:
            break;
        case Peer::HalfRequest:
            p.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            break;
        case Peer::UpgradedSilent:
            ASSERT_TRUE(p.upgrade());
            break;
        case Peer::LargeHead:
            p.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + pattern(2048) +
                      "\r\n\r\n");
            break;
        case Peer::BackendLongId:
        case Peer::ClientLongId:
            ASSERT_TRUE(p.join("123456789", c.peer == Peer::BackendLongId, /*expectAck=*/false));
            break;
        case Peer::JoinedSilent: {
            ASSERT_TRUE(p.join("r", false));
            // One ping after one interval of silence, then the close after another.
            auto ping = p.readFrame(5s);
            ASSERT_TRUE(ping);
            EXPECT_EQ(describe(*ping), frameText(9, ""));
            break;
        }
    }
    if (!c.status.empty()) {
        const HttpResponse r = parseHttpResponse(p.readHttpResponse(8s));
        ASSERT_TRUE(r.valid);
        EXPECT_EQ(r.statusLine, c.status);
        EXPECT_EQ(r.values("Connection"), std::vector<std::string>{"close"});
        EXPECT_TRUE(p.waitEof(5s));
    } else {
        auto f = p.readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(describe(*f), c.close);
        answerClose(p, *f);
        EXPECT_TRUE(p.waitEof(5s));
    }
    // Well within the generous bound: nothing waits for a default timeout.
    EXPECT_LT(secondsBetween(start, std::chrono::steady_clock::now()), 4.0);
    if (!c.log.empty()) {
        EXPECT_TRUE(logged(s, tagged(p, c.log)));
        EXPECT_EQ(countMessage(s, tagged(p, c.log)), 1);
    }
    // The node goes on serving.
    EXPECT_TRUE(stillRelays(s.port()));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Limit,
    ::testing::Values(Case{"HandshakeTimeoutSilentTcp", "\"handshakeTimeoutMs\": 300", Peer::Silent,
                           "HTTP/1.1 408 Request Timeout", "", ""},
                      Case{"HandshakeTimeoutInTheHead", "\"handshakeTimeoutMs\": 300",
                           Peer::HalfRequest, "HTTP/1.1 408 Request Timeout", "", ""},
                      Case{"HandshakeTimeoutAfterUpgrade", "\"handshakeTimeoutMs\": 300",
                           Peer::UpgradedSilent, "", closeText(1008, "Handshake timeout"),
                           "Handshake timeout"},
                      Case{"HeadOverTheLowerBound", "\"maxHeaderBytes\": 1024", Peer::LargeHead,
                           "HTTP/1.1 431 Request Header Fields Too Large", "", ""},
                      Case{"RoomIdTooLongBackend", "\"maxRoomIdBytes\": 8", Peer::BackendLongId, "",
                           closeText(1008, "Room id too long"), "Room id too long (9 bytes)"},
                      Case{"RoomIdTooLongClient", "\"maxRoomIdBytes\": 8", Peer::ClientLongId, "",
                           closeText(1008, "Room id too long"), "Room id too long (9 bytes)"},
                      Case{"PingTimeout", "\"pingIntervalMs\": 250", Peer::JoinedSilent, "",
                           closeText(1008, "Ping timeout"), "Ping timeout"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Within each limit a connection is served as without it: a head at the bound,
// a room id of exactly the bound, a handshake in time.
TEST(Limits, AtTheBoundIsServed) {
    Server s(limitsConfig(freePort(),
                          "\"maxHeaderBytes\": 4096, \"maxRoomIdBytes\": 8, "
                          "\"handshakeTimeoutMs\": 2000"));
    RawClient b(s.port()), m(s.port());
    ASSERT_TRUE(b.join("12345678", true));
    ASSERT_TRUE(m.upgrade("/", "X-Filler: " + pattern(3000) + "\r\n"));
    m.sendText(initMsg("12345678", false));
    auto ack = m.readFrame(5s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(describe(*ack), frameText(1, R"({"status":"ok"})"));
    b.sendText("hello");
    auto f = m.readFrame(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "hello");
    // Past the handshake its timeout no longer applies.
    EXPECT_TRUE(nothingArrives(m, 2500ms));
    EXPECT_TRUE(answersPing(m));
    EXPECT_EQ(s.countLog("Handshake timeout"), 0);
}

// A too-long room id is refused before the hub sees it, exactly as the hub
// refuses a second backend: the close frame alone (the acknowledgement's write
// fails behind it), the refused peer's end touches no room, and its messages
// reach no one.
TEST(Limits, LongRoomIdRefusedLikeASecondBackend) {
    Server s(limitsConfig(freePort(), "\"maxRoomIdBytes\": 4"));
    RawClient b(s.port()), c(s.port()), refused(s.port());
    ASSERT_TRUE(b.join("room", true));
    ASSERT_TRUE(c.join("room", false));
    ASSERT_TRUE(joinWith(refused, initMsg("roomX", true), 1, /*expectAck=*/false));
    EXPECT_TRUE(nextIsClose(refused, 1008, "Room id too long"));
    EXPECT_TRUE(logged(s, tagged(refused, "Room id too long (5 bytes)")));
    EXPECT_TRUE(logged(s, tagged(refused,
                                 "Error writing response: failed to write msg: use of "
                                 "closed network connection")));
    EXPECT_EQ(s.countLog("Registering backend for room roomX"), 0);
    EXPECT_EQ(s.countLog("RoomId"), 0);
    refused.sendText("from the refused one");
    EXPECT_TRUE(endsWithoutFrame(refused));
    EXPECT_TRUE(logged(s, tagged(refused, "Error closing connection")));
    b.sendText("after refusal");
    auto f = c.readFrame(5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "after refusal");
    EXPECT_EQ(s.countLog("Unregistering backend"), 0);
}

// Any frame from the peer is life: a peer that talks more often than the
// interval is never pinged, and one that answers the pings stays.
TEST(Limits, LivePeersAreKept) {
    Server s(limitsConfig(freePort(), "\"pingIntervalMs\": 500"));
    RawClient b(s.port()), talker(s.port()), answerer(s.port());
    ASSERT_TRUE(b.join("r", true));
    ASSERT_TRUE(talker.join("r", false));
    ASSERT_TRUE(answerer.join("r", false));
    // Answers the pings that came within `wait`; how many.
    auto answerPings = [](RawClient& c, std::chrono::milliseconds wait) {
        int n = 0;
        while (auto f = c.readFrame(wait)) {
            EXPECT_EQ(describe(*f), frameText(9, ""));
            c.send(10, f->payload);
            ++n;
        }
        return n;
    };
    int pingsAnswered = 0;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
        talker.send(10, "unsolicited pong");  // any frame counts, a pong too
        pingsAnswered += answerPings(answerer, 40ms);
        answerPings(b, 40ms);
    }
    EXPECT_GE(pingsAnswered, 2);
    EXPECT_TRUE(nothingArrives(talker, 100ms));  // never pinged
    // Both still members: they get what the backend sends.
    b.sendText("still here");
    for (RawClient* m : {&talker, &answerer}) {
        std::optional<Frame> f;
        do f = m->readFrame(5s);
        while (f && f->opcode == 9);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "still here");
    }
    EXPECT_EQ(s.countLog("Ping timeout"), 0);
}

// The deadlines of a thread's connections are one queue: connections with
// deadlines of both kinds, some leaving before theirs, each get their own
// close, once, and the others are kept.
TEST(Limits, EachConnectionKeepsItsDeadlineAmongOthers) {
    Server s(limitsConfig(freePort(), "\"handshakeTimeoutMs\": 400, \"pingIntervalMs\": 900"));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> joined, upgraded, leaving;
    auto open = [&](std::vector<std::unique_ptr<RawClient>>& into) -> RawClient& {
        into.push_back(std::make_unique<RawClient>(s.port()));
        return *into.back();
    };
    ASSERT_TRUE(open(joined).join("r", true));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(open(upgraded).upgrade());
        ASSERT_TRUE(open(joined).join("r", false));
        ASSERT_TRUE(open(leaving).upgrade());
    }
    ASSERT_TRUE(open(leaving).join("r", false));
    for (auto& c : leaving) c->closeNow();  // out of the queue before their deadlines
    for (auto& c : upgraded) {
        auto f = c->readFrame(5s);
        ASSERT_TRUE(f);
        EXPECT_EQ(describe(*f), closeText(1008, "Handshake timeout"));
        answerClose(*c, *f);
        EXPECT_TRUE(c->waitEof(5s));
    }
    // The bound counts from each accept: none came before it.
    EXPECT_GE(secondsBetween(start, std::chrono::steady_clock::now()), 0.35);
    // The close frame can reach the client before the log line reaches the test's reader.
    for (auto& c : upgraded) {
        EXPECT_TRUE(logged(s, tagged(*c, "Handshake timeout")));
        EXPECT_EQ(countMessage(s, tagged(*c, "Handshake timeout")), 1);
    }
    for (auto& c : leaving) EXPECT_EQ(countMessage(s, tagged(*c, "Handshake timeout")), 0);
    // The joined ones are pinged after one interval of silence, and kept once they answer.
    for (auto& c : joined) {
        auto ping = c->readFrame(5s);
        ASSERT_TRUE(ping);
        EXPECT_EQ(describe(*ping), frameText(9, ""));
        c->send(10, ping->payload);
    }
    joined.front()->sendText("kept");
    for (std::size_t i = 1; i < joined.size(); ++i) {
        auto f = joined[i]->readFrame(5s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "kept");
    }
}

// The connection caps are decided at accept, before any request is read, and a
// slot is given back when its connection ends, HTTP or WebSocket.
struct Cap {
    const char* name;
    std::string limits;
    std::string status;
};

void PrintTo(const Cap& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionCap : public ::testing::TestWithParam<Cap> {};

TEST_P(ConnectionCap, RefusesBeyondAndReleasesOnClose) {
    const Cap& cap = GetParam();
    Server s(limitsConfig(freePort(), cap.limits));
    // The two connections that fill the cap: a WebSocket, and an HTTP connection
    // that stays open (OPTIONS * is answered with keep-alive; the answer shows
    // it was accepted). The fixture's readiness probe is a connection too,
    // counted until the server has seen it close: bounded retries until it has.
    std::unique_ptr<RawClient> ws, http;
    for (int attempt = 0; attempt < 50 && !http; ++attempt) {
        ws = std::make_unique<RawClient>(s.port());
        http = std::make_unique<RawClient>(s.port());
        http->sendRaw("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
        if (ws->upgrade() && http->readHttpResponse(5s).rfind("HTTP/1.1 200 ", 0) == 0) break;
        ws.reset();
        http.reset();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(http) << s.errText();

    auto refusedOnce = [&] {
        RawClient extra(s.port());
        const HttpResponse r = parseHttpResponse(extra.readHttpResponse(5s));
        if (!r.valid) return ::testing::AssertionFailure() << "no answer";
        if (r.statusLine != cap.status) return ::testing::AssertionFailure() << r.statusLine;
        if (r.values("Retry-After") != std::vector<std::string>{"1"})
            return ::testing::AssertionFailure() << "Retry-After";
        if (!extra.waitEof(5s)) return ::testing::AssertionFailure() << "not closed";
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(refusedOnce()) << s.errText();
    EXPECT_TRUE(refusedOnce()) << s.errText();  // a refusal holds no slot

    // Each end gives its slot back: one at a time, a newcomer fits again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after the HTTP connection" : "after the WebSocket one");
        (round == 0 ? http : ws)->closeNow();
        // The release follows the close shortly: bounded retries.
        std::unique_ptr<RawClient> next;
        for (int attempt = 0; attempt < 50; ++attempt) {
            next = std::make_unique<RawClient>(s.port());
            if (next->upgrade()) break;
            next.reset();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(next);
        EXPECT_TRUE(refusedOnce());
        (round == 0 ? http : ws) = std::move(next);
    }
    EXPECT_TRUE(answersPing(*ws));
}

INSTANTIATE_TEST_SUITE_P(Limits, ConnectionCap,
                         ::testing::Values(Cap{"Node", "\"maxConnections\": 2",
                                               "HTTP/1.1 503 Service Unavailable"},
                                           Cap{"PerAddress", "\"maxConnectionsPerIp\": 2",
                                               "HTTP/1.1 429 Too Many Requests"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A member dropped for a full queue is also closed: its reader finds an
// unbroken prefix of the messages, then the close, and then the end; the
// messages still queued behind the close are not written.
TEST(Limits, DroppedMemberIsClosedTooSlow) {
    // The admin listener tells when the drop has happened, so the stalled reader
    // starts reading right after it, well within the close frame's 5 s bound,
    // however slow the build (a sanitizer's round can take seconds).
    Server s("{\"port\": " + std::to_string(freePort()) +
             ", \"admin\": {\"port\": 0}, \"limits\": {\"closeDroppedMembers\": true}}");
    const int admin = adminPort(s);
    RawClient b(s.port()), good(s.port()), stalled(s.port());
    // A small receive window, so that the drop comes after a few MB rather than
    // tens. At most this many payloads fit between the hub and the stalled
    // reader: the server's send buffer (tcp_wmem's maximum at most), the
    // window (doubled by the kernel) with room to spare, one writer batch,
    // then the queue; a few rounds more than that are sure to drop it.
    const int window = 64 * 1024;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    long wmemMax = 4194304;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        long lo = 0, def = 0;
        if (std::fscanf(f, "%ld %ld %ld", &lo, &def, &wmemMax) != 3) wmemMax = 4194304;
        std::fclose(f);
    }
    constexpr int kPerRound = 20;
    const long fit = (wmemMax + 4 * window + 64 * 1024) / (32 * 1024) + 256;
    const int kRounds = static_cast<int>(fit / kPerRound) + 4;
    const std::string tooSlow = R"(quelvant_limit_refusals_total{reason="too_slow"})";
    ASSERT_TRUE(b.join("flood", true));
    ASSERT_TRUE(good.join("flood", false));
    ASSERT_TRUE(stalled.join("flood", false));
    int sent = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::string batch;
        for (int i = 0; i < kPerRound; ++i) batch += buildFrame(2, numberedPayload(sent++));
        b.sendRaw(batch);
        for (RawClient* m : {&b, &good})
            for (int i = 0; i < kPerRound; ++i) ASSERT_TRUE(m->readFrame(8s)) << "round " << r;
        if (metricValue(scrape(admin), tooSlow).value_or(0) >= 1) break;
    }
    ASSERT_EQ(metricValue(scrape(admin), tooSlow), 1) << "after " << sent << " payloads";
    int got = 0;
    std::optional<Frame> f;
    while ((f = stalled.readFrame(3s)) && f->opcode == 2) {
        ASSERT_EQ(std::atoi(f->payload.c_str() + 1), got);
        ++got;
    }
    ASSERT_TRUE(f) << "after " << got << " payloads";
    EXPECT_EQ(describe(*f), closeText(1008, "Too slow"));
    // The close went out ahead of the full queue: its 256 messages never did.
    EXPECT_LE(got, sent - 256);
    answerClose(stalled, *f);
    EXPECT_TRUE(stalled.waitEof(5s));
    // What stayed queued behind the close was given back without a line each.
    EXPECT_EQ(s.countLog("Error writing message"), 0);
    // The others are untouched.
    b.sendText("after the drop");
    auto g = good.readFrame(5s);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->payload, "after the drop");
}

}  // namespace
}  // namespace qtest
