// Frames and the close handshake over loopback against the real binary: every
// close code and reason a peer can receive, when the TCP connection ends, what
// is relayed around a breach, and the teardown's log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace qtest {
namespace {

using Frames = std::vector<std::string>;

const std::string kAck = R"(text "{\x22status\x22:\x22ok\x22}")";
const std::string kTooBig = "read limited at 32769 bytes";
const std::string kDisconnected = closeText(1000, "Disconnected");
const std::string kGet = "failed to get reader: ";

std::string frame(std::uint8_t op, std::string_view payload, bool fin = true) {
    return buildFrame(op, payload, fin);
}

// Frames up to and including the first close frame; stops early when the
// stream ends or `timeout` passes.
Frames untilClose(RawClient& c, std::chrono::milliseconds timeout = 5s) {
    Frames out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto f = c.readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        out.push_back(describe(*f));
        if (f->opcode == 8) break;
    }
    return out;
}

// The line is absent now and stays absent for a moment: the teardown logs
// right after the events a test can wait for.
bool staysUnlogged(Server& s, const std::string& text) {
    return !static_cast<bool>(logged(s, text, 1s));
}

// ---- the peer closes ---------------------------------------------------------------

struct PeerClose {
    std::string name;
    std::string payload;
    std::string answer;
    std::string status;  // status name and %q reason in the read error
    bool beforeHandshake = false;
};

std::vector<PeerClose> peerCloses() {
    return {
        {"GoingAwayBye", closePayload(1001, "bye"), closeText(1001, "bye"),
         "StatusGoingAway and reason = \"bye\""},
        {"Empty", "", emptyCloseText(), "StatusNoStatusRcvd and reason = \"\""},
        {"NormalWithoutReason", closePayload(1000), closeText(1000, ""),
         "StatusNormalClosure and reason = \"\""},
        {"PrivateCodeEscapedReason", closePayload(4000, "q\"\\\x01\xff"),
         closeText(4000, "q\"\\\x01\xff"), "StatusCode(4000) and reason = \"q\\\"\\\\\\x01\\xff\""},
        {"Reason123Bytes", closePayload(3000, std::string(123, 'r')),
         closeText(3000, std::string(123, 'r')),
         "StatusCode(3000) and reason = \"" + std::string(123, 'r') + "\""},
        {"BeforeHandshakeMessage", closePayload(1001, "bye"), closeText(1001, "bye"),
         "StatusGoingAway and reason = \"bye\"", true},
    };
}

void PrintTo(const PeerClose& r, std::ostream* os) {
    *os << r.name;
}

class CloseByPeer : public testing::TestWithParam<PeerClose> {};

// Answered at once with the same payload, TCP ended at once, and the ordinary
// end of a connection logs no close failure.
TEST_P(CloseByPeer, EchoedAndEndedAtOnce) {
    const PeerClose& row = GetParam();
    Server server;
    RawClient b(server.port());
    ASSERT_TRUE(row.beforeHandshake ? b.upgrade() : b.join("room", true));
    const auto sent = std::chrono::steady_clock::now();
    b.send(8, row.payload);
    const Ending e = readToEnd(b, 8s);
    EXPECT_EQ(e.frames, Frames{row.answer});
    EXPECT_TRUE(e.eof);
    EXPECT_LT(secondsBetween(sent, e.at), 2.0);
    const std::string line =
        row.beforeHandshake ? "Read handshake error: " : "Read message error: ";
    EXPECT_TRUE(logged(
        server, tagged(b, line + kGet + "received close frame: status = " + row.status), 10s))
        << server.errText();
    EXPECT_TRUE(staysUnlogged(server, tagged(b, "Error closing connection")));
}

INSTANTIATE_TEST_SUITE_P(Close, CloseByPeer, testing::ValuesIn(peerCloses()),
                         [](const auto& p) { return p.param.name; });

// ---- the hub closes ----------------------------------------------------------------

struct HubClose {
    std::string name;
    unsigned code;
    std::string reason;
};

class CloseByHub : public testing::TestWithParam<HubClose> {};

void PrintTo(const HubClose& r, std::ostream* os) {
    *os << r.name;
}

// The refused or orphaned peer receives the hub's close frame (the
// acknowledgement only before it); answering it ends TCP at once with no echo
// (RFC 6455 5.5.1: one close frame each way), and the teardown's later close
// reports failure exactly once.
TEST_P(CloseByHub, FrameAnswerAndTeardownLog) {
    const HubClose& row = GetParam();
    Server server;
    RawClient other(server.port());
    RawClient target(server.port());
    const bool refused = row.name != "BackendLeft";
    if (row.name == "NoBackend") {
        ASSERT_TRUE(target.join("nobody", false, false));
    } else if (row.name == "BackendExists") {
        ASSERT_TRUE(other.join("r", true));
        ASSERT_TRUE(target.join("r", true, false));
    } else {
        ASSERT_TRUE(other.join("r", true));
        ASSERT_TRUE(target.join("r", false));
        other.send(8, closePayload(1000));
        ASSERT_EQ(untilClose(other), Frames{closeText(1000, "")});
    }
    const Frames got = untilClose(target);
    const std::string closeFrame = closeText(row.code, row.reason);
    if (refused && got.size() == 1) {
        // The close frame won the race: the acknowledgement is never sent after it.
        EXPECT_EQ(got.front(), closeFrame);
        EXPECT_TRUE(logged(server,
                           tagged(target,
                                  "Error writing response: failed to write "
                                  "msg: use of closed network connection"),
                           10s));
    } else {
        EXPECT_EQ(got, (refused ? Frames{kAck, closeFrame} : Frames{closeFrame}));
    }
    const auto answered = std::chrono::steady_clock::now();
    target.send(8, closePayload(row.code));
    const Ending e = readToEnd(target, 8s);
    EXPECT_EQ(e.frames, Frames{});
    EXPECT_TRUE(e.eof);
    EXPECT_LT(secondsBetween(answered, e.at), 2.0);
    const std::string failed = tagged(target, "Error closing connection");
    ASSERT_TRUE(logged(server, failed, 10s)) << server.errText();
    EXPECT_TRUE(server.waitForLog(tagged(target, "Read message error: ")));
    std::this_thread::sleep_for(500ms);  // a second failure line would follow within this
    EXPECT_EQ(countMessage(server, failed), 1) << server.errText();
}

INSTANTIATE_TEST_SUITE_P(Close, CloseByHub,
                         testing::Values(HubClose{"NoBackend", 1008, "No backend"},
                                         HubClose{"BackendExists", 1008, "Backend already exists"},
                                         HubClose{"BackendLeft", 1000, "Backend disconnected"}),
                         [](const auto& p) { return p.param.name; });

// The hub hands its closes to the connections: a member that never answers
// holds up no registration or relay elsewhere.
TEST(CloseByHub, SilentMemberDoesNotHoldTheHub) {
    Server server;
    RawClient b(server.port()), silent(server.port());
    ASSERT_TRUE(b.join("left", true));
    ASSERT_TRUE(silent.join("left", false));
    b.send(8, closePayload(1000));
    ASSERT_EQ(untilClose(silent), Frames{closeText(1000, "Backend disconnected")});
    const auto start = std::chrono::steady_clock::now();
    RawClient b2(server.port()), c2(server.port());
    ASSERT_TRUE(b2.join("other", true));
    ASSERT_TRUE(c2.join("other", false));
    b2.sendText("go");
    auto f = c2.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(describe(*f), frameText(2, "go"));
    EXPECT_LT(secondsBetween(start, std::chrono::steady_clock::now()), 2.0);
}

// ---- a peer that never answers -------------------------------------------------------

// The server's close frame is followed by the end of TCP about 5 s later; the
// close reports failure, so the teardown logs it.
TEST(CloseSilentPeer, HubCloseEndsAfterFiveSeconds) {
    Server server;
    RawClient c(server.port());
    ASSERT_TRUE(c.join("nobody", false, false));
    const Frames got = untilClose(c);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), closeText(1008, "No backend"));
    const auto closeSeen = std::chrono::steady_clock::now();
    const Ending e = readToEnd(c, 12s);
    EXPECT_TRUE(e.frames.empty());
    ASSERT_TRUE(e.eof);
    EXPECT_GT(secondsBetween(closeSeen, e.at), 4.0);
    EXPECT_LT(secondsBetween(closeSeen, e.at), 8.0);
    // The hub's close and the teardown's later close both report failure.
    const std::string failed = tagged(c, "Error closing connection");
    ASSERT_TRUE(logged(server, failed, 10s)) << server.errText();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(countMessage(server, failed), 2) << server.errText();
}

TEST(CloseSilentPeer, TeardownCloseEndsAfterFiveSeconds) {
    Server server;
    RawClient c(server.port());
    ASSERT_TRUE(c.upgrade());
    c.sendText("not json");
    ASSERT_EQ(untilClose(c), Frames{kDisconnected});
    const auto closeSeen = std::chrono::steady_clock::now();
    const Ending e = readToEnd(c, 12s);
    EXPECT_TRUE(e.frames.empty());
    ASSERT_TRUE(e.eof);
    EXPECT_GT(secondsBetween(closeSeen, e.at), 4.0);
    EXPECT_LT(secondsBetween(closeSeen, e.at), 8.0);
    EXPECT_TRUE(server.waitForLog(tagged(c, "Handshake JSON parse error: ")));
    EXPECT_TRUE(logged(server, tagged(c, "Error closing connection"), 10s)) << server.errText();
}

// The layer's 1009 is the only close frame: the teardown's close sends none
// and gives up about 5 s later, a failure it logs.
TEST(CloseSilentPeer, LayerCloseEndsAfterFiveSeconds) {
    Server server;
    RawClient b(server.port());
    ASSERT_TRUE(b.join("room", true));
    b.sendBinary(pattern(32769));
    ASSERT_EQ(untilClose(b), Frames{closeText(1009, kTooBig)});
    const auto closeSeen = std::chrono::steady_clock::now();
    const Ending e = readToEnd(b, 12s);
    EXPECT_EQ(e.frames, Frames{});
    ASSERT_TRUE(e.eof);
    EXPECT_GT(secondsBetween(closeSeen, e.at), 4.0);
    EXPECT_LT(secondsBetween(closeSeen, e.at), 8.0);
    EXPECT_TRUE(logged(server, tagged(b, "Read message error: failed to read: " + kTooBig), 10s));
    EXPECT_TRUE(logged(server, tagged(b, "Error closing connection"), 10s)) << server.errText();
}

// A control frame whose payload stops short: TCP is closed about 5 s after its
// header, without a close frame; the teardown finds it closed.
TEST(CloseSilentPeer, ControlPayloadNeverArrives) {
    for (std::uint8_t op : {std::uint8_t{9}, std::uint8_t{8}}) {
        SCOPED_TRACE(op == 9 ? "ping" : "close");
        Server server;
        RawClient b(server.port());
        ASSERT_TRUE(b.join("room", true));
        const std::string f = frame(op, closePayload(1000, "eight"));
        b.sendRaw(f.substr(0, f.size() - 4));
        const auto sent = std::chrono::steady_clock::now();
        const Ending e = readToEnd(b, 12s);
        EXPECT_TRUE(e.frames.empty()) << e.frames.front();
        ASSERT_TRUE(e.eof);
        EXPECT_GT(secondsBetween(sent, e.at), 4.0);
        EXPECT_LT(secondsBetween(sent, e.at), 8.0);
        EXPECT_TRUE(server.waitForLog(tagged(b, "Read message error: ")));
        EXPECT_TRUE(staysUnlogged(server, tagged(b, "Error closing connection")));
    }
}

// ---- what the server does while it waits for the peer's close frame -------------------

// Whose close frame the server has sent: the teardown's 1000, the hub's 1008
// (the reader still waiting), or the layer's 1009 (the teardown's close then
// waits without a frame of its own).
enum class Closer { Teardown, Hub, Layer };

struct Wait {
    std::string name;
    Closer by;
    std::string bytes;  // sent after the server's close frame
    bool answer;        // then the peer's close frame with the server's code
    Frames frames;      // what follows the server's close frame; then TCP ends at once
};

std::vector<Wait> waits() {
    std::vector<Wait> out;
    // A broken frame ends TCP at once: the server's close frame is already out,
    // and it sends no second one.
    for (Closer by : {Closer::Teardown, Closer::Hub, Closer::Layer}) {
        const std::string who = by == Closer::Teardown ? "Teardown"
                                : by == Closer::Hub    ? "Hub"
                                                       : "Layer";
        out.push_back({who + "PingAnswered", by, frame(9, "w"), true, {frameText(10, "w")}});
        out.push_back({who + "DataDiscarded", by, frame(1, "x"), true, {}});
        out.push_back({who + "UnknownOpcode", by, frame(3, "x"), false, {}});
        out.push_back({who + "RsvBits", by, buildFrame(2, "x", true, true, 0x20), false, {}});
        out.push_back({who + "Unmasked", by, buildFrame(9, "u", true, false), false, {}});
        out.push_back({who + "Ping126", by, frame(9, pattern(126)), false, {}});
    }
    // No message rules and no size limit for frames the close wait discards.
    out.push_back(
        {"TeardownOversizeDiscarded", Closer::Teardown, frame(2, pattern(40000)), true, {}});
    out.push_back({"TeardownContinuationDiscarded", Closer::Teardown, frame(0, "c"), true, {}});
    return out;
}

void PrintTo(const Wait& r, std::ostream* os) {
    *os << r.name;
}

class CloseWait : public testing::TestWithParam<Wait> {};

TEST_P(CloseWait, WhileAwaitingThePeersClose) {
    const Wait& row = GetParam();
    Server server;
    RawClient c(server.port());
    unsigned code = 1000;
    if (row.by == Closer::Hub) {
        code = 1008;
        ASSERT_TRUE(c.join("nobody", false, false));
        const Frames got = untilClose(c);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back(), closeText(1008, "No backend"));
    } else if (row.by == Closer::Layer) {
        code = 1009;
        ASSERT_TRUE(c.join("room", true));
        c.sendBinary(pattern(32769));
        ASSERT_EQ(untilClose(c), Frames{closeText(1009, kTooBig)});
    } else {
        ASSERT_TRUE(c.upgrade());
        c.sendText("{");
        ASSERT_EQ(untilClose(c), Frames{kDisconnected});
    }
    const auto sent = std::chrono::steady_clock::now();
    c.sendRaw(row.bytes);
    if (row.answer) c.send(8, closePayload(code));
    const Ending e = readToEnd(c, 8s);
    EXPECT_EQ(e.frames, row.frames);
    EXPECT_TRUE(e.eof);
    EXPECT_LT(secondsBetween(sent, e.at), 2.0);
}

INSTANTIATE_TEST_SUITE_P(Close, CloseWait, testing::ValuesIn(waits()),
                         [](const auto& p) { return p.param.name; });

// ---- the layer's own closes: 1002 and 1009 --------------------------------------------

struct Breach {
    std::string name;
    std::string bytes;
    unsigned code;
    std::string reason;
    std::string error;  // the read error in the log
    bool beforeHandshake = false;
};

std::string handled(const std::string& op, const std::string& reason) {
    return kGet + "failed to handle control frame " + op + ": " + reason;
}

std::vector<Breach> breaches() {
    const std::string rsv = "received header with unexpected rsv bits set: true:false:false";
    const std::string op3 = "received unknown opcode opcode(3)";
    const std::string len126 = "received control frame payload with invalid length: 126";
    const std::string frag = "received fragmented control frame";
    const std::string small =
        "received invalid close payload: close payload \"A\" too small, "
        "cannot even contain the 2 byte status code";
    const std::string code = "received invalid close payload: invalid status code ";
    const std::string cont = "received continuation frame without text or binary frame";
    const std::string unfinished =
        "received new data message without finishing the previous message";
    std::string fourFrames;
    for (int i = 0; i < 4; ++i) fourFrames += frame(i == 0 ? 2 : 0, pattern(10000), i == 3);
    return {
        {"Rsv1", buildFrame(1, "x", true, true, 0x40), 1002, rsv, kGet + rsv},
        {"Opcode3", frame(3, "xyz"), 1002, op3, kGet + op3},
        {"Ping126", frame(9, pattern(126)), 1002, len126, handled("opPing", len126)},
        {"PingNotFinal", frame(9, "p", false), 1002, frag, handled("opPing", frag)},
        {"CloseOneByte", frame(8, "A"), 1002, small, handled("opClose", small)},
        {"CloseCode1005", frame(8, closePayload(1005)), 1002, code + "StatusNoStatusRcvd",
         handled("opClose", code + "StatusNoStatusRcvd")},
        {"CloseCode999", frame(8, closePayload(999)), 1002, code + "StatusCode(999)",
         handled("opClose", code + "StatusCode(999)")},
        {"ContinuationFirst", frame(0, "x"), 1002, cont, kGet + cont},
        {"NewMessageInProgress", frame(1, "a", false) + frame(2, "b"), 1002, unfinished,
         "failed to read: " + unfinished},
        {"Message32769", frame(2, pattern(32769)), 1009, kTooBig, "failed to read: " + kTooBig},
        {"Message40000InFourFrames", fourFrames, 1009, kTooBig, "failed to read: " + kTooBig},
        {"HandshakeMessage32769", frame(1, pattern(32769)), 1009, kTooBig,
         "failed to read: " + kTooBig, true},
    };
}

void PrintTo(const Breach& r, std::ostream* os) {
    *os << r.name;
}

class CloseByLayer : public testing::TestWithParam<Breach> {};

// The layer's frame is the connection's only close frame: the teardown's
// close, under way once the read error is logged and a ping is answered, sends
// none of its own. A peer that answers with the same code gets no echo, TCP
// ends at once, and since the code is not 1000 the teardown logs the failure.
TEST_P(CloseByLayer, LayerFrameIsTheOnlyClose) {
    const Breach& row = GetParam();
    Server server;
    RawClient b(server.port());
    ASSERT_TRUE(row.beforeHandshake ? b.upgrade() : b.join("room", true));
    b.sendRaw(row.bytes);
    auto first = b.readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(describe(*first), closeText(row.code, row.reason));
    const std::string line =
        row.beforeHandshake ? "Read handshake error: " : "Read message error: ";
    EXPECT_TRUE(logged(server, tagged(b, line + row.error), 10s)) << server.errText();
    const std::string failed = tagged(b, "Error closing connection");
    b.send(9, "still?");
    auto next = b.readFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(describe(*next), frameText(10, "still?"));
    EXPECT_EQ(countMessage(server, failed), 0) << "the close gave up before the answer";
    const auto answered = std::chrono::steady_clock::now();
    b.send(8, closePayload(row.code));
    const Ending e = readToEnd(b, 8s);
    EXPECT_EQ(e.frames, Frames{});
    EXPECT_TRUE(e.eof);
    EXPECT_LT(secondsBetween(answered, e.at), 2.0);
    EXPECT_TRUE(logged(server, failed, 10s)) << server.errText();
}

INSTANTIATE_TEST_SUITE_P(Close, CloseByLayer, testing::ValuesIn(breaches()),
                         [](const auto& p) { return p.param.name; });

// Breaches the layer sends no frame for: the peer's first close frame is the
// teardown's 1000 "Disconnected", never a 1002.
TEST(CloseWithoutLayerFrame, UnmaskedAndNegativeLength) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string error;
    };
    std::string negative = "\x82\xff";
    negative += std::string(8, '\xff') + "abcd";
    const Row rows[] = {
        {"unmasked", buildFrame(1, "hi", true, false),
         kGet + "received unmasked frame from client"},
        {"negative length", negative,
         kGet + "failed to read frame header: received negative payload length: -1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server server;
        RawClient b(server.port());
        ASSERT_TRUE(b.join("room", true));
        b.sendRaw(row.bytes);
        EXPECT_EQ(untilClose(b), Frames{kDisconnected});
        const auto answered = std::chrono::steady_clock::now();
        b.send(8, closePayload(1000));
        const Ending e = readToEnd(b, 8s);
        EXPECT_EQ(e.frames, Frames{});  // the answer to our close is not echoed
        EXPECT_TRUE(e.eof);
        EXPECT_LT(secondsBetween(answered, e.at), 2.0);
        EXPECT_TRUE(logged(server, tagged(b, "Read message error: " + row.error), 10s))
            << server.errText();
    }
}

// The teardown's own close: the answer is not echoed; the same code is
// success (no log line), any other code is failure.
TEST(CloseByTeardown, AnswerCodeDecidesTheLog) {
    for (unsigned answer : {1000u, 1001u}) {
        SCOPED_TRACE(answer);
        Server server;
        RawClient c(server.port());
        ASSERT_TRUE(c.upgrade());
        c.sendText("[1,2]");
        ASSERT_EQ(untilClose(c), Frames{kDisconnected});
        const auto answered = std::chrono::steady_clock::now();
        c.send(8, closePayload(answer));
        const Ending e = readToEnd(c, 8s);
        EXPECT_EQ(e.frames, Frames{});
        EXPECT_TRUE(e.eof);
        EXPECT_LT(secondsBetween(answered, e.at), 2.0);
        EXPECT_TRUE(server.waitForLog(tagged(c, "Handshake JSON parse error: ")));
        const std::string failed = tagged(c, "Error closing connection");
        if (answer == 1000) {
            EXPECT_TRUE(staysUnlogged(server, failed));
        } else {
            EXPECT_TRUE(logged(server, failed, 10s)) << server.errText();
        }
    }
}

// ---- what is relayed around the limit and a breach ----------------------------------

TEST(CloseOversize, Exactly32768RelayedToAll32769ToNobody) {
    Server server;
    RawClient b(server.port()), c1(server.port()), c2(server.port());
    ASSERT_TRUE(b.join("big", true));
    ASSERT_TRUE(c1.join("big", false));
    ASSERT_TRUE(c2.join("big", false));
    const std::string full = pattern(32768, 'F');
    b.sendBinary(full);
    for (RawClient* c : {&b, &c1, &c2}) {
        auto f = c->readFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(describe(*f), frameText(2, full));
    }
    b.sendBinary(pattern(32769, 'G'));
    EXPECT_EQ(untilClose(b), Frames{closeText(1009, kTooBig)});
    // The backend's departure closes the members; nothing of the refused message precedes it.
    for (RawClient* c : {&c1, &c2})
        EXPECT_EQ(untilClose(*c), Frames{closeText(1000, "Backend disconnected")});
    EXPECT_TRUE(logged(server, tagged(b, "Read message error: failed to read: " + kTooBig), 10s));
    // The 1009 stays the backend's only close frame.
    b.send(8, closePayload(1009));
    const Ending e = readToEnd(b, 8s);
    EXPECT_EQ(e.frames, Frames{});
    EXPECT_TRUE(e.eof);
}

// A member's 1009 while its backend keeps relaying: no data frame follows the
// 1009 frame on that connection.
TEST(CloseOversize, NoDataFrameAfterLayerClose) {
    Server server;
    RawClient b(server.port()), c(server.port());
    ASSERT_TRUE(b.join("busy", true));
    ASSERT_TRUE(c.join("busy", false));
    std::string burst;
    for (int i = 0; i < 400; ++i) burst += frame(2, "m" + std::to_string(i));
    std::thread backend([&] {
        b.sendRaw(burst);
        b.sendRaw(burst);
    });
    c.sendRaw(frame(2, pattern(40000)));
    Frames got = untilClose(c, 8s);
    backend.join();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), closeText(1009, kTooBig));
    // Everything the backend sent has reached the server; whatever of it is
    // relayed to `c` from now on would follow the 1009.
    c.send(9, "sync");
    Frames after;
    while (auto f = c.readFrame(8s)) {
        after.push_back(describe(*f));
        if (f->opcode == 10) break;
    }
    EXPECT_EQ(after, Frames{frameText(10, "sync")}) << "after the 1009";
    c.send(8, closePayload(1009));
    const Ending e = readToEnd(c, 8s);
    EXPECT_TRUE(e.eof);
    EXPECT_EQ(e.frames, Frames{}) << "after the answer";
}

struct Relay {
    std::string name;
    std::string bytes;      // what the backend sends
    std::string relayed;    // the one payload every member receives
    Frames backendControl;  // frames the backend receives before the relayed one
};

std::vector<Relay> relays() {
    const std::string a = pattern(100, 'a'), bb = pattern(100, 'b'), c = pattern(100, 'c');
    return {
        {"EmptyText", frame(1, ""), "", {}},
        {"EmptyBinary", frame(2, ""), "", {}},
        {"TextNotUtf8", frame(1, "\xff\xfe\xc0"), "\xff\xfe\xc0", {}},
        {"ThreeFramesWithPing",
         frame(1, a, false) + frame(0, bb, false) + frame(9, "pp") + frame(0, c),
         a + bb + c,
         {frameText(10, "pp")}},
        {"SmallFragments",
         frame(2, "ab", false) + frame(0, "cd", false) + frame(0, "ef"),
         "abcdef",
         {}},
        {"PongBetweenFragments",
         frame(2, "x", false) + frame(10, "ignored") + frame(0, "y"),
         "xy",
         {}},
        {"Ping125",
         frame(9, pattern(125, '0')) + frame(2, "after"),
         "after",
         {frameText(10, pattern(125, '0'))}},
        {"Exactly32768InFragments",
         frame(2, pattern(16384, 'h'), false) + frame(0, pattern(16384, 'i')),
         pattern(16384, 'h') + pattern(16384, 'i'),
         {}},
    };
}

void PrintTo(const Relay& r, std::ostream* os) {
    *os << r.name;
}

class CloseRelay : public testing::TestWithParam<Relay> {};

// The backend gets its control answers and its own copy; the member the copy.
void expectDelivered(const Relay& row, RawClient& b, RawClient& c) {
    Frames want = row.backendControl;
    want.push_back(frameText(2, row.relayed));
    Frames got;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (auto f = b.readFrame()) got.push_back(describe(*f));
    EXPECT_EQ(got, want) << "backend";
    auto f = c.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(describe(*f), frameText(2, row.relayed)) << "member";
}

// A message is delivered whole, as one binary frame, to every member; control
// frames between its fragments are answered on the way.
TEST_P(CloseRelay, DeliveredWhole) {
    const Relay& row = GetParam();
    Server server;
    RawClient b(server.port()), c(server.port());
    ASSERT_TRUE(b.join("relay", true));
    ASSERT_TRUE(c.join("relay", false));
    b.sendRaw(row.bytes);
    expectDelivered(row, b, c);
}

// The same bytes, each piece in a read of its own: cut in the first frame's
// header, in its masking key, halfway and before the last byte. Between the
// pieces the connection waits with a frame or a message begun.
TEST_P(CloseRelay, DeliveredWholeFromPieces) {
    const Relay& row = GetParam();
    Server server;
    RawClient b(server.port()), c(server.port());
    ASSERT_TRUE(b.join("pieces", true));
    ASSERT_TRUE(c.join("pieces", false));
    const std::size_t n = row.bytes.size();
    std::set<std::size_t> cuts{1, 3, 7, n / 2, n - 1};
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        if (to <= from || to >= n) continue;
        b.sendRaw(row.bytes.substr(from, to - from));
        std::this_thread::sleep_for(20ms);  // each piece in a read of its own
        from = to;
    }
    b.sendRaw(row.bytes.substr(from));
    expectDelivered(row, b, c);
}

INSTANTIATE_TEST_SUITE_P(Close, CloseRelay, testing::ValuesIn(relays()),
                         [](const auto& p) { return p.param.name; });

// Pongs and relayed payloads come from different writers; each frame still
// goes out whole, and every ping gets its own pong.
TEST(CloseRelay, PongsNeverSplitRelayedFrames) {
    Server server;
    RawClient b(server.port()), c(server.port());
    ASSERT_TRUE(b.join("mix", true));
    ASSERT_TRUE(c.join("mix", false));
    constexpr int kCount = 150;
    std::string burst, pings;
    for (int i = 0; i < kCount; ++i) {
        burst += frame(2, pattern(20000, static_cast<char>('A' + i % 26)));
        pings += frame(9, "p" + std::to_string(i));
    }
    std::thread backend([&] { b.sendRaw(burst); });
    c.sendRaw(pings);
    int data = 0, pongs = 0;
    while (data < kCount || pongs < kCount) {
        auto f = c.readFrame(10s);
        ASSERT_TRUE(f) << data << " messages, " << pongs << " pongs";
        if (f->opcode == 10) {
            EXPECT_EQ(f->payload, "p" + std::to_string(pongs));
            ++pongs;
        } else {
            ASSERT_EQ(describe(*f),
                      frameText(2, pattern(20000, static_cast<char>('A' + data % 26))));
            ++data;
        }
    }
    backend.join();
}

// ---- a backend that vanishes -----------------------------------------------------------

struct Vanish {
    std::string name;
    std::string bytes;               // sent before the TCP connection is dropped
    std::string whole;               // a message completed before, or empty
    std::vector<std::string> error;  // accepted read errors
};

class CloseVanishedBackend : public testing::TestWithParam<Vanish> {};

void PrintTo(const Vanish& r, std::ostream* os) {
    *os << r.name;
}

// Nothing of a cut message is relayed; the members get the backend's
// departure; the vanished peer's teardown logs the close failure.
TEST_P(CloseVanishedBackend, CutMessageNotRelayed) {
    const Vanish& row = GetParam();
    Server server;
    RawClient b(server.port()), c(server.port());
    ASSERT_TRUE(b.join("v", true));
    ASSERT_TRUE(c.join("v", false));
    b.sendRaw(row.bytes);
    Frames want;
    if (!row.whole.empty()) {
        want.push_back(frameText(2, row.whole));
        auto own = b.readFrame();  // read, so that dropping the socket sends FIN, not RST
        ASSERT_TRUE(own);
    }
    const std::string readError = tagged(b, "Read message error: ");
    const std::string failed = tagged(b, "Error closing connection");
    b.closeNow();
    want.push_back(closeText(1000, "Backend disconnected"));
    EXPECT_EQ(untilClose(c), want);
    const auto line = server.waitForLog(readError);
    ASSERT_TRUE(line);
    const std::string error = line->substr(line->find("Read message error: ") + 20);
    EXPECT_NE(std::find(row.error.begin(), row.error.end(), error), row.error.end()) << error;
    EXPECT_TRUE(logged(server, failed, 10s)) << server.errText();
}

std::vector<Vanish> vanishes() {
    const std::string payload = frame(2, "0123456789");
    const std::string header = "failed to read: failed to read frame header: ";
    const std::string body = "failed to read: failed to read frame payload: ";
    return {
        {"InsideFramePayload",
         payload.substr(0, payload.size() - 4),
         "",
         {body + "EOF", body + "unexpected EOF"}},
        {"BetweenFragments",
         frame(1, "first", false),
         "",
         {header + "EOF", header + "unexpected EOF"}},
        {"InsideLaterFrameHeader",
         frame(1, "first", false) + frame(0, "second").substr(0, 3),
         "",
         {header + "EOF", header + "unexpected EOF"}},
        {"LargeMessageCut",
         frame(2, pattern(20000)).substr(0, 15000),
         "",
         {body + "EOF", body + "unexpected EOF"}},
        {"BetweenMessages",
         frame(2, "whole"),
         "whole",
         {kGet + "failed to read frame header: EOF"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Close, CloseVanishedBackend, testing::ValuesIn(vanishes()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace qtest
