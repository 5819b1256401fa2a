// The stop signals: without "shutdown" they end the process as they always
// did; with it, the drain closes every connection with 1001 "Going away",
// clients first and backends last, spread over drainMs, then exits 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

using namespace qtest;

namespace {

std::string drainConfig(int port, int drainMs) {
    return "{\"port\": " + std::to_string(port) + ", \"admin\": {\"port\": 0}, " +
           "\"shutdown\": {\"drainMs\": " + std::to_string(drainMs) + "}}";
}

class DefaultSignal : public ::testing::TestWithParam<int> {};

TEST_P(DefaultSignal, EndsTheProcessWithoutShutdown) {
    Server s;
    RawClient b(s.port());
    ASSERT_TRUE(b.join("r", true));
    ASSERT_EQ(::kill(s.pid(), GetParam()), 0);
    EXPECT_EQ(s.waitExit(5s), 128 + GetParam());
    EXPECT_EQ(s.countLog("Shutting down"), 0);
}

INSTANTIATE_TEST_SUITE_P(Drain, DefaultSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& tp) { return tp.param == SIGTERM ? "Term" : "Int"; });

// One WebSocket peer during the drain: what it received up to the server's
// close frame, and when that came. It answers the close, as a peer should.
struct Peer {
    std::unique_ptr<RawClient> conn;
    bool backend = false;
    std::vector<std::string> frames;
    std::chrono::steady_clock::time_point closedAt{};
    std::thread reader;

    void readUntilClose(std::atomic<int>& closes) {
        reader = std::thread([this, &closes] {
            while (auto f = conn->readFrame(15s)) {
                frames.push_back(describe(*f));
                if (f->opcode == 8) {
                    closedAt = std::chrono::steady_clock::now();
                    ++closes;
                    answerClose(*conn, *f);
                    break;
                }
            }
        });
    }
};

TEST(Drain, ClosesClientsThenBackendsSpreadOverTheDrainTime) {
    constexpr int kDrainMs = 3000;
    Server s(drainConfig(freePort(), kDrainMs));
    const int admin = adminPort(s);
    ASSERT_GT(admin, 0) << s.errText();
    // Room r: a backend and three clients; room t: a backend and one client.
    std::vector<std::unique_ptr<Peer>> peers;
    auto join = [&](const char* room, bool backend) {
        auto p = std::make_unique<Peer>();
        p->conn = std::make_unique<RawClient>(s.port());
        p->backend = backend;
        const bool ok = p->conn->join(room, backend);
        peers.push_back(std::move(p));
        return ok;
    };
    ASSERT_TRUE(join("r", true));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(join("r", false));
    ASSERT_TRUE(join("t", true));
    ASSERT_TRUE(join("t", false));
    RawClient& backendR = *peers[0]->conn;
    // An HTTP connection in the middle of its request.
    RawClient http(s.port());
    http.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n");
    ASSERT_EQ(httpGet(admin, "/readyz").body, "ready");

    std::atomic<int> closes{0};
    for (auto& p : peers) p->readUntilClose(closes);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);

    EXPECT_TRUE(logged(s, "Shutting down: draining 6 connections over 3000 ms")) << s.errText();
    // At once: not ready, the HTTP session ended, new connections refused.
    const HttpResponse ready = httpGet(admin, "/readyz");
    EXPECT_EQ(ready.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(ready.body, "draining");
    EXPECT_TRUE(http.waitEof(2s));
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !RawClient(s.port()).ok();
        if (!refused) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused) << "the relay port still accepts during the drain";
    // A backend goes on relaying to the members whose turn has not come.
    for (int i = 0; i < 1000 && closes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(closes.load(), 0);
    backendR.sendBinary("late");

    for (auto& p : peers) p->reader.join();
    EXPECT_EQ(s.waitExit(std::chrono::milliseconds(kDrainMs) + 8s), 0) << s.errText();
    EXPECT_TRUE(logged(s, "Shutdown complete", 1s));
    EXPECT_GT(lineIndex(s, "Shutdown complete"), lineIndex(s, "Shutting down: draining"));

    const std::string goingAway = closeText(1001, "Going away");
    std::vector<double> clientTimes, backendTimes;
    for (auto& p : peers) {
        ASSERT_FALSE(p->frames.empty());
        EXPECT_EQ(p->frames.back(), goingAway);
        (p->backend ? backendTimes : clientTimes).push_back(secondsBetween(signalled, p->closedAt));
    }
    // Backends last.
    EXPECT_LT(*std::max_element(clientTimes.begin(), clientTimes.end()),
              *std::min_element(backendTimes.begin(), backendTimes.end()));
    // Spread over the drain time (500 ms apart here), not all at once.
    std::vector<double> all = clientTimes;
    all.insert(all.end(), backendTimes.begin(), backendTimes.end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i] - all[i - 1], 0.1) << i;
    EXPECT_GT(all.back() - all.front(), 1.5);
    EXPECT_LT(all.back(), kDrainMs / 1000.0 + 1.0);
    // The last client of room r got the backend's late message before its close.
    const Peer* lastR = nullptr;
    for (int i = 1; i <= 3; ++i) {
        if (!lastR || peers[i]->closedAt > lastR->closedAt) lastR = peers[i].get();
    }
    const std::vector<std::string> want{frameText(2, "late"), goingAway};
    EXPECT_EQ(lastR->frames, want);
}

TEST(Drain, ASecondSignalEndsItAtOnceWithStatusOne) {
    Server s(drainConfig(freePort(), 20000));
    RawClient b(s.port());
    ASSERT_TRUE(b.join("r", true));
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    ASSERT_TRUE(logged(s, "Shutting down: draining 1 connections over 20000 ms")) << s.errText();
    ASSERT_EQ(::kill(s.pid(), SIGINT), 0);
    EXPECT_EQ(s.waitExit(3s), 1) << s.errText();
    EXPECT_EQ(s.countLog("Shutdown complete"), 0);
}

TEST(Drain, WithNothingConnectedEndsAtOnce) {
    Server s(drainConfig(freePort(), 3000));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(s.pid(), SIGINT), 0);
    EXPECT_EQ(s.waitExit(3s), 0) << s.errText();
    EXPECT_LT(secondsBetween(signalled, std::chrono::steady_clock::now()), 2.0);
    const auto lines = s.errLines();
    ASSERT_EQ(lines.size(), 4u) << s.errText();
    EXPECT_EQ(messageOf(lines[2]), "Shutting down: draining 0 connections over 3000 ms");
    EXPECT_EQ(messageOf(lines[3]), "Shutdown complete");
}

}  // namespace
