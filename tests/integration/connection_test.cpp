// One connection's life from outside: the handshake message and its log
// lines, the acknowledgement, how each way of ending a connection is logged,
// and that no bad or stuck peer holds up anyone else.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

constexpr const char* kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A handshake message that cannot be decoded: no acknowledgement, close 1000
// "Disconnected", and the raw bytes logged with control bytes escaped.
struct BadHandshake {
    const char* name;
    std::string bytes;
    std::string logged;
};
void PrintTo(const BadHandshake& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionBadHandshake : public ::testing::TestWithParam<BadHandshake> {};

TEST_P(ConnectionBadHandshake, IsLoggedAndClosedWithoutAcknowledgement) {
    const BadHandshake& bh = GetParam();
    Server s;
    RawClient c(s.port());
    ASSERT_TRUE(joinWith(c, bh.bytes, 1, false));
    EXPECT_TRUE(nextIsClose(c, 1000, "Disconnected"));  // and nothing before it
    EXPECT_TRUE(endsWithoutFrame(c));                   // the answer ends TCP, with no echo of it
    EXPECT_TRUE(logged(s, tagged(c, "Received Handshake Raw: " + bh.logged)));
    ASSERT_TRUE(s.waitForLog(tagged(c, "Handshake JSON parse error: ")));
    const int parse = lineIndex(s, tagged(c, "Handshake JSON parse error: "));
    EXPECT_GT(parse, lineIndex(s, tagged(c, "Received Handshake Raw: "))) << s.errText();

    EXPECT_TRUE(stillRelays(s.port()));
    // It never reached the hub's registration, and it answered the close with 1000.
    EXPECT_EQ(s.countLog(tagged(c, "Registering")), 0);
    EXPECT_EQ(s.countLog(tagged(c, "RoomId")), 0);
    EXPECT_EQ(s.countLog(tagged(c, "Error closing connection")), 0);
    EXPECT_EQ(s.countLog("Handshake JSON parse error"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, ConnectionBadHandshake,
    ::testing::Values(BadHandshake{"Empty", "", ""},
                      BadHandshake{"TwoObjects", R"({"roomId":"r"}{"roomId":"s"})",
                                   R"({"roomId":"r"}{"roomId":"s"})"},
                      BadHandshake{"TrailingText", R"({"roomId":"r"} x)", R"({"roomId":"r"} x)"},
                      BadHandshake{"RoomIdNumber", R"({"roomId":5,"isBackend":true})",
                                   R"({"roomId":5,"isBackend":true})"},
                      BadHandshake{"IsBackendString", R"({"roomId":"r","isBackend":"true"})",
                                   R"({"roomId":"r","isBackend":"true"})"},
                      BadHandshake{"TopLevelArray", "[]", "[]"},
                      BadHandshake{"TopLevelString", R"("room")", R"("room")"},
                      BadHandshake{"ControlBytes", std::string("\x01\x1b[2J{\n\x7f", 8),
                                   "\\x01\\x1b[2J{\\n\\x7f"},
                      BadHandshake{"CutOff", "{\"roomId\":\"r\r\n\t", "{\"roomId\":\"r\\r\\n\\t"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Handshake messages that decode: the connection joins the room they name.
struct GoodHandshake {
    const char* name;
    std::uint8_t opcode;
    std::string bytes;
    std::string logged;  // the raw line
    std::string room;    // as decoded
};
void PrintTo(const GoodHandshake& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionGoodHandshake : public ::testing::TestWithParam<GoodHandshake> {};

TEST_P(ConnectionGoodHandshake, MakesABackendOfTheNamedRoom) {
    const GoodHandshake& gh = GetParam();
    Server s;
    RawClient b(s.port()), c(s.port());
    ASSERT_TRUE(joinWith(b, gh.bytes, gh.opcode));
    EXPECT_TRUE(logged(s, tagged(b, "Received Handshake Raw: " + gh.logged)));
    EXPECT_TRUE(logged(s, tagged(b, "Registering backend for room " + gh.room)));
    ASSERT_TRUE(joinWith(c, initMsg(gh.room, false)));
    b.sendText("hi");
    for (RawClient* m : {&b, &c}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "hi");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoding, ConnectionGoodHandshake,
    ::testing::Values(
        GoodHandshake{"Binary", 2, R"({"roomId":"bin","isBackend":true})",
                      R"({"roomId":"bin","isBackend":true})", "bin"},
        GoodHandshake{"CapitalKeys", 1, R"({"ROOMID":"caps","ISBACKEND":true})",
                      R"({"ROOMID":"caps","ISBACKEND":true})", "caps"},
        GoodHandshake{"MixedCaseKeys", 1, R"({"RoomID":"mixed","IsBackend":true})",
                      R"({"RoomID":"mixed","IsBackend":true})", "mixed"},
        GoodHandshake{"SecondRoomIdWins", 1,
                      R"({"roomId":"first","isBackend":true,"roomId":"second"})",
                      R"({"roomId":"first","isBackend":true,"roomId":"second"})", "second"},
        GoodHandshake{"NullKeepsTheEarlierValue", 1,
                      R"({"roomId":"kept","isBackend":true,"roomId":null,"isBackend":null})",
                      R"({"roomId":"kept","isBackend":true,"roomId":null,"isBackend":null})",
                      "kept"},
        GoodHandshake{"OtherKeysIgnored", 1,
                      R"({"x":[1,{"roomId":"no"}],"roomId":"extra","isBackend":true,"y":null})",
                      R"({"x":[1,{"roomId":"no"}],"roomId":"extra","isBackend":true,"y":null})",
                      "extra"},
        GoodHandshake{"WhiteSpaceAround", 1, " \r\n{\"roomId\":\"ws\",\n\"isBackend\":true}\t\n",
                      " \\r\\n{\"roomId\":\"ws\",\\n\"isBackend\":true}\\t\\n", "ws"},
        GoodHandshake{"InvalidUtf8InTheRoomId", 2, "{\"roomId\":\"a\xff\",\"isBackend\":true}",
                      "{\"roomId\":\"a\\xff\",\"isBackend\":true}", "a\xef\xbf\xbd"},
        GoodHandshake{"EscapesDecoded", 1, R"({"roomId":"\u0041\u00e9\"","isBackend":true})",
                      R"({"roomId":"\u0041\u00e9\"","isBackend":true})", "A\xc3\xa9\""}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Connection, NullHandshakeIsAClientOfTheEmptyRoom) {
    Server s;
    RawClient early(s.port());
    ASSERT_TRUE(joinWith(early, "null", 1, false));
    EXPECT_TRUE(nextIsClose(early, 1008, "No backend"));
    EXPECT_TRUE(logged(s, tagged(early, "RoomId Not Exists: ")));

    RawClient b(s.port()), c(s.port()), o(s.port());
    ASSERT_TRUE(b.join("", true));
    ASSERT_TRUE(joinWith(c, "null"));
    ASSERT_TRUE(joinWith(o, "{}"));
    EXPECT_TRUE(logged(s, tagged(c, "Registering client for room ")));
    EXPECT_TRUE(logged(s, tagged(o, "Registering client for room ")));
    b.sendBinary("to the empty room");
    for (RawClient* m : {&b, &c, &o}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "to the empty room");
    }
}

// Peer text is cut in a log line past 256 bytes of its rendering, and its full
// length follows: the largest handshake message, a room id of invalid bytes
// (three times as long once repaired), makes lines of bounded length at every
// step of the room's life.
TEST(Connection, LongRoomIdIsCutInEveryLine) {
    Server s;
    RawClient b(s.port()), c(s.port()), lone(s.port());
    const std::string room(32768 - std::string(R"({"roomId":"","isBackend":true})").size(), '\xff');
    const std::string backendHandshake = R"({"roomId":")" + room + R"(","isBackend":true})";
    ASSERT_EQ(backendHandshake.size(), 32768u);
    ASSERT_TRUE(joinWith(b, backendHandshake, 2));
    ASSERT_TRUE(joinWith(c, R"({"roomId":")" + room + R"("})", 2));
    ASSERT_TRUE(joinWith(lone, R"({"roomId":")" + room + R"(?"})", 2, false));
    EXPECT_TRUE(nextIsClose(lone, 1008, "No backend"));
    ASSERT_TRUE(closeCleanly(b));
    EXPECT_TRUE(nextIsClose(c, 1000, "Backend disconnected"));

    std::string raw = R"({"roomId":")";  // 11 bytes, then 61 escapes of 4
    for (int i = 0; i < 61; ++i) raw += "\\xff";
    std::string repaired;  // 85 characters of 3 bytes
    for (int i = 0; i < 85; ++i) repaired += "\xef\xbf\xbd";
    const std::string logged98214 = repaired + "...(98214 bytes)";
    EXPECT_TRUE(logged(s, tagged(b, "Received Handshake Raw: " + raw + "...(32768 bytes)")));
    EXPECT_TRUE(logged(s, tagged(b, "Registering backend for room " + logged98214)));
    EXPECT_TRUE(logged(s, tagged(c, "Registering client for room " + logged98214)));
    EXPECT_TRUE(logged(s, tagged(lone, "RoomId Not Exists: " + repaired + "...(98215 bytes)")));
    EXPECT_TRUE(logged(s, tagged(c, "Closing connection for client in room " + logged98214)));
    EXPECT_TRUE(logged(s, tagged(c, "Unregistering backend for room " + logged98214)));
    for (const auto& l : s.errLines()) EXPECT_LE(l.size(), 400u) << l.substr(0, 100);
}

// How the end of a connection is logged, before and after its handshake.
struct PeerEnd {
    const char* name;
    bool joined;             // the handshake was made before the end
    bool vanish;             // TCP closed without a close frame
    std::string closeFrame;  // else: the payload of the peer's close frame
    std::string error;       // the read error text after "Read ... error: "
};
void PrintTo(const PeerEnd& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionPeerEnd : public ::testing::TestWithParam<PeerEnd> {};

TEST_P(ConnectionPeerEnd, IsLoggedWithTheReadError) {
    const PeerEnd& pe = GetParam();
    Server s;
    RawClient b(s.port()), c(s.port());
    ASSERT_TRUE(b.join("ends", true));
    if (pe.joined) {
        ASSERT_TRUE(c.join("ends", false));
    } else {
        ASSERT_TRUE(c.upgrade());
    }
    const std::string tag = tagged(c, "");
    if (pe.vanish) {
        c.closeNow();
    } else {
        c.send(8, pe.closeFrame);
        auto f = c.readClose(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, pe.closeFrame);  // the answer echoes code and reason
        EXPECT_TRUE(endsWithoutFrame(c));      // and is the server's only close frame
    }
    const std::string line =
        tag + (pe.joined ? "Read message error: " : "Read handshake error: ") + pe.error;
    EXPECT_TRUE(logged(s, line));
    if (pe.vanish) {
        // The teardown's close frame has no one to answer it.
        EXPECT_TRUE(logged(s, tag + "Error closing connection"));
        EXPECT_GT(lineIndex(s, tag + "Error closing connection"), lineIndex(s, line));
    }
    EXPECT_TRUE(stillRelays(s.port()));
    if (!pe.vanish) {
        EXPECT_EQ(s.countLog(tag + "Error closing connection"), 0) << s.errText();
    }
    EXPECT_EQ(s.countLog(tag + "Received Handshake Raw"), pe.joined ? 1 : 0);
    // A member leaving is not a backend leaving.
    EXPECT_EQ(s.countLog("Closing connection for client in room ends"), 0);
}

const std::string kNormalEmpty =
    "failed to get reader: received close frame: status = StatusNormalClosure and reason = \"\"";

INSTANTIATE_TEST_SUITE_P(
    Ends, ConnectionPeerEnd,
    ::testing::Values(
        PeerEnd{"CloseAfterJoin", true, false, closePayload(1000), kNormalEmpty},
        PeerEnd{"CloseBeforeHandshake", false, false, closePayload(1000), kNormalEmpty},
        PeerEnd{"CloseWithQuotedReason", true, false,
                closePayload(1001, std::string("say \"hi\"\\\x01", 10)),
                "failed to get reader: received close frame: status = StatusGoingAway and "
                "reason = \"say \\\"hi\\\"\\\\\\x01\""},
        PeerEnd{"CloseWithPrivateCode", true, false, closePayload(4000, "bye"),
                "failed to get reader: received close frame: status = StatusCode(4000) and "
                "reason = \"bye\""},
        PeerEnd{"CloseWithoutCode", true, false, "",
                "failed to get reader: received close frame: status = StatusNoStatusRcvd and "
                "reason = \"\""},
        PeerEnd{"VanishAfterJoin", true, true, "",
                "failed to get reader: failed to read frame header: EOF"},
        PeerEnd{"VanishBeforeHandshake", false, true, "",
                "failed to get reader: failed to read frame header: EOF"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A handshake message over the message limit: the layer's 1009 is the only
// close frame; the teardown's close waits for the peer's and succeeds only
// when its code is 1000.
TEST(Connection, OversizedHandshakeIsAReadError) {
    Server s;
    RawClient c(s.port());
    ASSERT_TRUE(c.upgrade());
    c.sendText(pattern(32769));
    auto first = c.readFrame(8s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->opcode, 8);
    EXPECT_EQ(first->closeCode(), 1009u);
    EXPECT_EQ(first->closeReason(), "read limited at 32769 bytes");
    const std::string tag = tagged(c, "");
    EXPECT_TRUE(
        logged(s, tag + "Read handshake error: failed to read: read limited at 32769 bytes"));
    // The teardown's close is under way once it answers pings; then 1000 ends it.
    EXPECT_TRUE(answersPing(c));
    c.send(8, closePayload(1000));
    EXPECT_TRUE(endsWithoutFrame(c));  // no "Disconnected" frame, no echo
    EXPECT_TRUE(stillRelays(s.port()));
    EXPECT_EQ(s.countLog(tag + "Received Handshake Raw"), 0);
    EXPECT_EQ(s.countLog(tag + "Error closing connection"), 0);  // 1000: the close succeeded

    RawClient d(s.port());
    ASSERT_TRUE(d.upgrade());
    d.sendBinary(pattern(40000));
    auto f = d.readFrame(8s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->closeCode(), 1009u);
    EXPECT_TRUE(answersPing(d));
    answerClose(d, *f);  // the answer carries 1009, not 1000
    EXPECT_TRUE(endsWithoutFrame(d));
    EXPECT_TRUE(logged(s, tagged(d, "Error closing connection")));
}

// A connection that the hub closed ends its own reader, whose later close fails.
TEST(Connection, HubClosedConnectionLogsReadErrorThenErrorClosing) {
    Server s;
    RawClient c(s.port());
    ASSERT_TRUE(c.join("no-backend", false, false));
    EXPECT_TRUE(nextIsClose(c, 1008, "No backend"));
    EXPECT_TRUE(endsWithoutFrame(c));
    const std::string tag = tagged(c, "");
    EXPECT_TRUE(logged(s, tag + "Error closing connection"));
    const int refused = lineIndex(s, tag + "RoomId Not Exists: no-backend");
    const int read = lineIndex(s, tag + "Read message error: ");
    const int closing = lineIndex(s, tag + "Error closing connection");
    EXPECT_GE(refused, 0);
    EXPECT_GT(read, refused);
    EXPECT_GT(closing, read) << s.errText();
    EXPECT_EQ(s.countLog(tag + "Error closing connection"), 1);
    EXPECT_TRUE(stillRelays(s.port()));
}

TEST(Connection, ClientMessagesAreReadAndDropped) {
    Server s;
    RawClient b(s.port()), c1(s.port()), c2(s.port());
    ASSERT_TRUE(b.join("drop", true));
    ASSERT_TRUE(c1.join("drop", false));
    ASSERT_TRUE(c2.join("drop", false));
    for (int i = 0; i < 50; ++i) c1.send(i % 2 ? 1 : 2, "from a client " + std::to_string(i));
    c1.sendBinary(pattern(32768));
    EXPECT_TRUE(answersPing(c1));  // read in order: every message before the ping was read
    b.sendText("mark");
    for (RawClient* m : {&b, &c1, &c2}) {
        auto f = m->readFrame(8s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, "mark");
    }
    EXPECT_TRUE(closeCleanly(c1));
}

// Peers stuck at every stage, all at once, hold up no one.
TEST(Connection, StuckPeersDoNotStallOthers) {
    Server s;
    std::vector<std::unique_ptr<RawClient>> stuck;
    auto add = [&](const std::string& bytes) {
        stuck.push_back(std::make_unique<RawClient>(s.port()));
        stuck.back()->sendRaw(bytes);
    };
    add("");                                    // connected, silent
    add("GET / HTTP/1.1\r\nHost: x\r\nUpgra");  // half a request
    add(kUpgrade);                              // upgraded, no handshake
    add(std::string(kUpgrade) + "\x81");        // half a frame header
    add(std::string(kUpgrade) + buildFrame(1, pattern(1000)).substr(0, 100));  // half a message

    // A backend whose message stops half-way, with a member in its room.
    RawClient b(s.port()), c(s.port());
    ASSERT_TRUE(b.join("half", true));
    ASSERT_TRUE(c.join("half", false));
    b.sendRaw(buildFrame(2, pattern(20000)).substr(0, 5000));

    for (auto& st : stuck) ASSERT_TRUE(st->ok());
    EXPECT_TRUE(stillRelays(s.port()));
    EXPECT_TRUE(stillRelays(s.port()));
    EXPECT_TRUE(nothingArrives(c, 500ms));  // nothing of the unfinished message
    EXPECT_TRUE(answersPing(c));
}

}  // namespace
}  // namespace qtest
