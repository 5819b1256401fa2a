// The relay hub seen from outside: who is accepted or refused, what reaches
// whom and in which order, who is closed when a backend leaves, who is dropped
// when it stops reading, and the hub's log lines for each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

TEST(Hub, RefusesASecondBackendAndAClientWithoutBackend) {
    Server s;
    RawClient b(s.port()), c(s.port()), dup(s.port()), lone(s.port());
    ASSERT_TRUE(b.join("r", true));
    EXPECT_TRUE(logged(s, tagged(b, "Registering backend for room r")));
    ASSERT_TRUE(c.join("r", false));
    EXPECT_TRUE(logged(s, tagged(c, "Registering client for room r")));

    // The close frame comes first and alone: the hub decides before the
    // acknowledgement is written, so that write fails.
    ASSERT_TRUE(dup.join("r", true, /*expectAck=*/false));
    EXPECT_TRUE(nextIsClose(dup, 1008, "Backend already exists"));
    EXPECT_TRUE(endsWithoutFrame(dup));  // the answer ends TCP, with no echo of it
    EXPECT_TRUE(logged(s, tagged(dup, "RoomId Exists")));
    EXPECT_TRUE(logged(s, tagged(dup,
                                 "Error writing response: failed to write msg: use of "
                                 "closed network connection")));

    ASSERT_TRUE(lone.join("nobody-here", false, false));
    EXPECT_TRUE(nextIsClose(lone, 1008, "No backend"));
    EXPECT_TRUE(endsWithoutFrame(lone));
    EXPECT_TRUE(logged(s, tagged(lone, "RoomId Not Exists: nobody-here")));

    // The refused backend's end touches neither the room nor its backend.
    EXPECT_TRUE(logged(s, tagged(dup, "Error closing connection")));
    b.sendText("after refusal");
    for (RawClient* m : {&b, &c}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "after refusal");
    }
    EXPECT_EQ(s.countLog("Closing connection for client in room"), 0);
    EXPECT_EQ(s.countLog("Unregistering backend for room"), 0);

    // A second client is still accepted: the backend entry is untouched.
    RawClient c2(s.port());
    ASSERT_TRUE(c2.join("r", false));
    EXPECT_TRUE(logged(s, tagged(c2, "Registering client for room r")));
}

TEST(Hub, TwoBackendsAtOnceOneWins) {
    Server s;
    RawClient a(s.port()), b(s.port());
    ASSERT_TRUE(a.upgrade());
    ASSERT_TRUE(b.upgrade());
    const std::string hs = buildFrame(1, initMsg("race", true));
    a.sendRaw(hs);
    b.sendRaw(hs);
    auto fa = a.readFrame(8s), fb = b.readFrame(8s);
    ASSERT_TRUE(fa && fb);
    // One acknowledgement and one refusal, in either order.
    EXPECT_EQ((fa->opcode == 1) + (fb->opcode == 1), 1);
    RawClient& loser = fa->opcode == 8 ? a : b;
    const Frame& refusal = fa->opcode == 8 ? *fa : *fb;
    EXPECT_EQ(refusal.closeCode(), 1008u);
    EXPECT_EQ(refusal.closeReason(), "Backend already exists");
    EXPECT_TRUE(logged(s, tagged(loser, "RoomId Exists")));
    EXPECT_EQ(s.countLog("Registering backend for room race"), 1);
}

TEST(Hub, BackendLeavingClosesEveryMemberAndTheLastOneRemovesTheRoom) {
    Server s;
    RawClient b(s.port()), m1(s.port()), m2(s.port()), m3(s.port());
    ASSERT_TRUE(b.join("trio", true));
    for (RawClient* m : {&m1, &m2, &m3}) ASSERT_TRUE(m->join("trio", false));

    ASSERT_TRUE(closeCleanly(b));
    // Each member gets the close; they answer one at a time so that the order of
    // their unregistrations is known.
    std::vector<Frame> closes;
    for (RawClient* m : {&m1, &m2, &m3}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->opcode, 8);
        EXPECT_EQ(f->closeCode(), 1000u);
        EXPECT_EQ(f->closeReason(), "Backend disconnected");
        closes.push_back(*f);
    }
    for (RawClient* m : {&m1, &m2, &m3})
        EXPECT_TRUE(logged(s, tagged(*m, "Closing connection for client in room trio")));
    EXPECT_EQ(s.countLog("Closing connection for client in room"), 3);
    EXPECT_EQ(s.countLog(tagged(b, "Closing connection")), 0);

    RawClient* ms[] = {&m1, &m2, &m3};
    for (int i = 0; i < 3; ++i) {
        answerClose(*ms[i], closes[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(endsWithoutFrame(*ms[i]));
        // The teardown's close comes after the unregistration; the hub's close
        // was answered with its own code, so it alone fails.
        EXPECT_TRUE(waitCount(s, tagged(*ms[i], "Error closing connection"), 1));
        if (i < 2) {
            EXPECT_EQ(s.countLog("Unregistering backend for room"), 0);
        }
    }
    EXPECT_TRUE(logged(s, tagged(m3, "Unregistering backend for room trio")));
    EXPECT_EQ(s.countLog("Unregistering backend for room"), 1);

    // The room id is free again.
    RawClient b2(s.port());
    ASSERT_TRUE(b2.join("trio", true));
    EXPECT_TRUE(logged(s, tagged(b2, "Registering backend for room trio")));
}

TEST(Hub, SilentMemberFailsTheHubsCloseWithoutHoldingUpTheHub) {
    Server s;
    RawClient b(s.port()), quiet(s.port()), polite(s.port());
    ASSERT_TRUE(b.join("q", true));
    ASSERT_TRUE(polite.join("q", false));
    ASSERT_TRUE(quiet.join("q", false));
    ASSERT_TRUE(closeCleanly(b));

    EXPECT_TRUE(nextIsClose(polite, 1000, "Backend disconnected"));
    auto f = quiet.readFrame(8s);  // never answered
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->closeReason(), "Backend disconnected");

    // The quiet member's close waits 5 s for an answer; the hub serves others meanwhile.
    EXPECT_TRUE(stillRelays(s.port()));
    EXPECT_EQ(countMessage(s, tagged(quiet, "Error closing connection")), 0);

    EXPECT_TRUE(endsWithoutFrame(quiet, 8s));  // its close frame was the only one
    // One line from the hub's failed close, one from the teardown's later close.
    EXPECT_TRUE(waitCount(s, tagged(quiet, "Error closing connection"), 2));
    EXPECT_TRUE(logged(s, tagged(quiet, "Unregistering backend for room q")));
    EXPECT_TRUE(waitCount(s, tagged(polite, "Error closing connection"), 1));
}

TEST(Hub, BackendAloneLeavesWithoutClosingAnyone) {
    Server s;
    RawClient b(s.port());
    ASSERT_TRUE(b.join("solo", true));
    b.sendText("to myself");
    auto f = b.readFrame(8s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "to myself");
    const std::string gone = tagged(b, "Unregistering backend for room solo");
    b.closeNow();
    EXPECT_TRUE(logged(s, gone));
    EXPECT_EQ(s.countLog("Closing connection for client"), 0);

    RawClient b2(s.port()), c(s.port());
    ASSERT_TRUE(b2.join("solo", true));
    EXPECT_TRUE(logged(s, tagged(b2, "Registering backend for room solo")));
    ASSERT_TRUE(c.join("solo", false));
}

// Room ids are any text; control bytes are escaped in log lines, the rest stays.
struct RoomCase {
    const char* name;
    std::string room;
    std::string logged;
};
void PrintTo(const RoomCase& c, std::ostream* os) {
    *os << c.name;
}

class HubRoomIds : public ::testing::TestWithParam<RoomCase> {};

TEST_P(HubRoomIds, RoomLifeIsLoggedWithTheRoomId) {
    const RoomCase& rc = GetParam();
    Server s;
    RawClient b(s.port()), c(s.port()), lone(s.port());
    ASSERT_TRUE(joinWith(b, initMsg(rc.room, true)));
    ASSERT_TRUE(joinWith(c, initMsg(rc.room, false)));
    EXPECT_TRUE(logged(s, tagged(b, "Registering backend for room " + rc.logged)));
    EXPECT_TRUE(logged(s, tagged(c, "Registering client for room " + rc.logged)));

    b.sendBinary("in " + rc.room);
    for (RawClient* m : {&b, &c}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "in " + rc.room);
    }

    ASSERT_TRUE(joinWith(lone, initMsg(rc.room + "?", false), 1, false));
    EXPECT_TRUE(nextIsClose(lone, 1008, "No backend"));
    EXPECT_TRUE(logged(s, tagged(lone, "RoomId Not Exists: " + rc.logged + "?")));

    ASSERT_TRUE(closeCleanly(b));
    EXPECT_TRUE(nextIsClose(c, 1000, "Backend disconnected"));
    EXPECT_TRUE(logged(s, tagged(c, "Closing connection for client in room " + rc.logged)));
    EXPECT_TRUE(logged(s, tagged(c, "Unregistering backend for room " + rc.logged)));
    // A control byte written as it is would have split a line.
    for (const auto& l : s.errLines())
        EXPECT_TRUE(l.size() >= 20 && l[4] == '/' && l[19] == ' ') << "stray line: " << l;
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, HubRoomIds,
    ::testing::Values(RoomCase{"Empty", "", ""}, RoomCase{"Plain", "lobby", "lobby"},
                      RoomCase{"LineBreaks", "a\nb\rc\td", "a\\nb\\rc\\td"},
                      RoomCase{"ControlBytes", std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
                      RoomCase{"OtherBytesAsTheyAre", "back\\slash \"q\" \xc3\xa9 %s",
                               "back\\slash \"q\" \xc3\xa9 %s"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Every member gets a copy as one binary frame with the sender's bytes,
// the backend itself included, whatever the sender's message type.
struct PayloadCase {
    const char* name;
    std::uint8_t opcode;
    std::string payload;
};
void PrintTo(const PayloadCase& c, std::ostream* os) {
    *os << c.name;
}

class HubPayloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(HubPayloads, RelayedAsBinaryWithTheSameBytes) {
    const PayloadCase& pc = GetParam();
    Server s;
    RawClient b(s.port()), c1(s.port()), c2(s.port());
    ASSERT_TRUE(b.join("p", true));
    ASSERT_TRUE(c1.join("p", false));
    ASSERT_TRUE(c2.join("p", false));
    b.send(pc.opcode, pc.payload);
    for (RawClient* m : {&b, &c1, &c2}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, 2);
        EXPECT_TRUE(f->fin);
        EXPECT_EQ(f->rsv, 0);
        EXPECT_FALSE(f->masked);
        EXPECT_TRUE(f->payload == pc.payload) << "got " << f->payload.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, HubPayloads,
    ::testing::Values(PayloadCase{"Text", 1, "hello, room"},
                      PayloadCase{"TextNotUtf8", 1, std::string("\xff\xfe\x00\x80", 4)},
                      PayloadCase{"EmptyText", 1, ""}, PayloadCase{"EmptyBinary", 2, ""},
                      PayloadCase{"BinaryAllBytes", 2,
                                  [] {
                                      std::string a(256, '\0');
                                      for (int i = 0; i < 256; ++i) a[std::size_t(i)] = char(i);
                                      return a;
                                  }()},
                      // Masked frames of 63, 64 and 65 bytes: around the size of the
                      // reader's first receive after a wait.
                      PayloadCase{"Frame63Bytes", 2, pattern(57)},
                      PayloadCase{"Frame64Bytes", 2, pattern(58)},
                      PayloadCase{"Frame65Bytes", 2, pattern(59)},
                      PayloadCase{"LargestBinary", 2, pattern(32768)},
                      PayloadCase{"LargestText", 1, pattern(32768, '0')}),
    [](const auto& tp) { return std::string(tp.param.name); });

// One write of many messages: the server reads them back to back, many to a
// read, and the larger ones over several reads, frames cut at the reads' edges.
struct BurstCase {
    const char* name;
    int count;
    std::string (*payloadOf)(int);
};

class HubBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(HubBurst, ArrivesWholeAndInOrderAtEveryMember) {
    const BurstCase& bc = GetParam();
    Server s;
    RawClient b(s.port()), c1(s.port()), c2(s.port());
    ASSERT_TRUE(b.join("order", true));
    ASSERT_TRUE(c1.join("order", false));
    ASSERT_TRUE(c2.join("order", false));
    std::string burst;
    for (int i = 0; i < bc.count; ++i) burst += buildFrame(i % 2 ? 1 : 2, bc.payloadOf(i));
    b.sendRaw(burst);
    for (RawClient* m : {&b, &c1, &c2}) EXPECT_TRUE(readsInOrder(*m, 0, bc.count, bc.payloadOf));
}

// Fewer than a member's queue holds, so that members read one after another.
INSTANTIATE_TEST_SUITE_P(Sizes, HubBurst,
                         ::testing::Values(BurstCase{"Thousand12Bytes", 1000,
                                                     [](int i) { return numberedPayload(i, 12); }},
                                           BurstCase{
                                               "TwoHundred1000Bytes", 200,
                                               [](int i) { return numberedPayload(i, 1000); }}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A refused backend is cut off from every room, including the empty room id,
// which its emptied room id would otherwise name.
class HubRefusedBackend : public ::testing::TestWithParam<bool> {};

TEST_P(HubRefusedBackend, ItsMessagesReachNoOne) {
    const bool oneWrite = GetParam();
    Server s;
    RawClient x(s.port()), xc(s.port()), e(s.port()), ec(s.port()), dup(s.port());
    ASSERT_TRUE(x.join("x", true));
    ASSERT_TRUE(xc.join("x", false));
    ASSERT_TRUE(e.join("", true));
    ASSERT_TRUE(ec.join("", false));

    std::string leaks;
    for (int i = 0; i < 5; ++i) leaks += buildFrame(i % 2 ? 1 : 2, "leak " + std::to_string(i));
    if (oneWrite) {
        // Upgrade request, handshake and messages in one write.
        dup.sendRaw(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n" +
            buildFrame(1, initMsg("x", true)) + leaks);
        ASSERT_EQ(dup.readHttpResponse().rfind("HTTP/1.1 101 ", 0), 0u);
        EXPECT_TRUE(nextIsClose(dup, 1008, "Backend already exists"));
    } else {
        ASSERT_TRUE(joinWith(dup, initMsg("x", true), 1, false));
        auto f = dup.readFrame(8s);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->opcode, 8);
        dup.sendRaw(leaks);
        answerClose(dup, *f);
    }
    // Its reader has read (and handed over) every message before the close frame.
    EXPECT_TRUE(s.waitForLog(tagged(dup, "Read message error: ")));
    EXPECT_TRUE(logged(s, tagged(dup, "Error closing connection")));

    x.sendText("mark x");
    e.sendText("mark empty");
    using Want = std::pair<RawClient*, std::string>;
    for (const auto& [m, want] : {Want{&x, "mark x"}, Want{&xc, "mark x"}, Want{&e, "mark empty"},
                                  Want{&ec, "mark empty"}}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, want);
    }
    EXPECT_EQ(s.countLog("Closing connection for client"), 0);
    EXPECT_EQ(s.countLog("Unregistering backend for room"), 0);
}

INSTANTIATE_TEST_SUITE_P(Timing, HubRefusedBackend, ::testing::Values(false, true),
                         [](const auto& tp) {
                             return std::string(tp.param ? "SentWithHandshake"
                                                         : "SentAfterTheClose");
                         });

TEST(Hub, DepartedBackendsMembersRefuseClientsButAcceptANewBackend) {
    Server s;
    RawClient b(s.port()), old(s.port());
    ASSERT_TRUE(b.join("r", true));
    ASSERT_TRUE(old.join("r", false));
    ASSERT_TRUE(closeCleanly(b));
    // `old` holds its close unanswered: it stays in the member set meanwhile.
    auto close = old.readFrame(8s);
    ASSERT_TRUE(close);
    ASSERT_EQ(close->opcode, 8);
    EXPECT_EQ(close->closeReason(), "Backend disconnected");

    RawClient late(s.port());
    ASSERT_TRUE(late.join("r", false, false));
    EXPECT_TRUE(nextIsClose(late, 1008, "No backend"));
    EXPECT_TRUE(logged(s, tagged(late, "RoomId Not Exists: r")));

    RawClient b2(s.port());
    ASSERT_TRUE(b2.join("r", true));
    EXPECT_TRUE(logged(s, tagged(b2, "Registering backend for room r")));
    b2.sendText("fed");
    auto own = b2.readFrame(8s);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->payload, "fed");
    // The old member is fed too; its connection already carries a close frame,
    // so the write fails instead of following it.
    EXPECT_TRUE(logged(s, tagged(old,
                                 "Error writing message: failed to write msg: use of "
                                 "closed network connection")));
    EXPECT_EQ(s.countLog("Unregistering backend for room"), 0);

    answerClose(old, *close);
    EXPECT_TRUE(endsWithoutFrame(old));
    EXPECT_TRUE(waitCount(s, tagged(old, "Error closing connection"), 1));
    // The set still holds the new backend, so it is not removed.
    EXPECT_EQ(s.countLog("Unregistering backend for room"), 0);
    const std::string gone = tagged(b2, "Unregistering backend for room r");
    b2.closeNow();
    EXPECT_TRUE(logged(s, gone));
    EXPECT_EQ(s.countLog("Closing connection for client"), 1);  // `old`, when `b` left
}

// A member that stops reading falls 256 payloads behind and is dropped: no
// close, no log line, its reader goes on; everyone else gets every message.
TEST(Hub, StalledMemberIsDroppedSilentlyAndOthersGetEverything) {
    Server s;
    RawClient b(s.port()), good(s.port()), stalled(s.port());
    ASSERT_TRUE(b.join("flood", true));
    ASSERT_TRUE(good.join("flood", false));
    ASSERT_TRUE(stalled.join("flood", false));

    // 1200 payloads of 32 KiB (39 MB) overrun the queue and every socket buffer
    // on the way; the readers take each round before the next.
    constexpr int kRounds = 12, kPerRound = 100, kTotal = kRounds * kPerRound;
    for (int r = 0; r < kRounds; ++r) {
        std::string batch;
        for (int i = 0; i < kPerRound; ++i)
            batch += buildFrame(2, numberedPayload(r * kPerRound + i));
        b.sendRaw(batch);
        ASSERT_TRUE(readsInOrder(b, r * kPerRound, kPerRound)) << "backend, round " << r;
        ASSERT_TRUE(readsInOrder(good, r * kPerRound, kPerRound)) << "member, round " << r;
    }

    // What the stalled member gets: an unbroken prefix, then nothing.
    int got = 0;
    while (auto f = stalled.readFrame(2s)) {
        ASSERT_EQ(f->opcode, 2) << "after " << got << " payloads";
        ASSERT_EQ(numberOf(f->payload), got);
        ++got;
    }
    RecordProperty("stalled_member_got", got);
    EXPECT_GE(got, 256);
    EXPECT_LT(got, kTotal);
    b.sendText("after the drop");
    for (RawClient* m : {&b, &good}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "after the drop");
    }
    EXPECT_TRUE(nothingArrives(stalled, 2s));

    // Still connected and still read.
    stalled.sendText("still here");
    EXPECT_TRUE(answersPing(stalled));
    const std::string tag = "[" + peerAddr(stalled) + "]";
    // Its handshake and registration lines only.
    EXPECT_EQ(s.countLog(tag), 2) << s.errText();

    // Outside the room, it is not closed when the backend leaves; the last member
    // of the set removes the room.
    ASSERT_TRUE(closeCleanly(b));
    EXPECT_TRUE(nextIsClose(good, 1000, "Backend disconnected"));
    EXPECT_TRUE(logged(s, tagged(good, "Unregistering backend for room flood")));
    EXPECT_EQ(s.countLog("Closing connection for client in room flood"), 1);
    EXPECT_TRUE(answersPing(stalled));
    EXPECT_EQ(s.countLog(tag), 2) << s.errText();
    ASSERT_TRUE(closeCleanly(stalled));
}

// A backend that stops reading is dropped from its own room but stays its
// backend. Leaving first, it still closes the members; leaving after the last
// member removed the emptied room, it still gives up the room id.
class HubDroppedBackend : public ::testing::TestWithParam<bool> {};

TEST_P(HubDroppedBackend, StaysTheBackendUntilItLeaves) {
    const bool backendLeavesFirst = GetParam();
    Server s;
    RawClient b(s.port()), reader(s.port());
    ASSERT_TRUE(b.join("drained", true));
    ASSERT_TRUE(reader.join("drained", false));

    // The backend never reads its own copies; the other member gets everything.
    constexpr int kRounds = 12, kPerRound = 100;
    for (int r = 0; r < kRounds; ++r) {
        std::string batch;
        for (int i = 0; i < kPerRound; ++i)
            batch += buildFrame(2, numberedPayload(r * kPerRound + i));
        b.sendRaw(batch);
        ASSERT_TRUE(readsInOrder(reader, r * kPerRound, kPerRound)) << "round " << r;
    }

    const std::string bTag = tagged(b, "");
    if (backendLeavesFirst) {
        b.closeNow();
        EXPECT_TRUE(nextIsClose(reader, 1000, "Backend disconnected"));
        EXPECT_TRUE(logged(s, tagged(reader, "Closing connection for client in room drained")));
        EXPECT_TRUE(logged(s, tagged(reader, "Unregistering backend for room drained")));
        EXPECT_EQ(s.countLog("Closing connection for client"), 1);
    } else {
        // The reader's unregistration empties the set: the backend was dropped.
        ASSERT_TRUE(closeCleanly(reader));
        EXPECT_TRUE(logged(s, tagged(reader, "Unregistering backend for room drained")));
        b.closeNow();
        // Its reader hands the unregistration over right after this line, long
        // before the next backend's registration can arrive.
        ASSERT_TRUE(s.waitForLog(bTag + "Read message error: "));
        EXPECT_EQ(s.countLog("Closing connection for client"), 0);
    }
    EXPECT_EQ(s.countLog(bTag + "Unregistering backend"), 0);

    RawClient b2(s.port()), c(s.port());
    ASSERT_TRUE(b2.join("drained", true));
    EXPECT_TRUE(logged(s, tagged(b2, "Registering backend for room drained")));
    EXPECT_EQ(s.countLog("RoomId Exists"), 0);
    ASSERT_TRUE(c.join("drained", false));
    b2.sendBinary("new feed");
    auto f = c.readFrame(8s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "new feed");
}

INSTANTIATE_TEST_SUITE_P(Drops, HubDroppedBackend, ::testing::Values(true, false),
                         [](const auto& tp) {
                             return std::string(tp.param ? "BackendLeavesFirst"
                                                         : "RoomRemovedFirst");
                         });

}  // namespace
}  // namespace qtest
