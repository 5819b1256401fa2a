// The closing handshake as a state machine: every (state, event) pair the
// connection can meet, as rows of (state, event) -> (state, action); then the
// machine and the deadline table driven together on a clock of the test's own,
// millisecond twins of the slow real-time close tests.
#include "connection/closing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelvant::closing {
namespace {

using namespace std::chrono_literals;

// ---- states, events and actions as text --------------------------------------

const char* name(Phase p) {
    switch (p) {
        case Phase::Open:
            return "open";
        case Phase::CloseQueued:
            return "close-queued";
        case Phase::CloseSent:
            return "close-sent";
        case Phase::Answering:
            return "answering";
        case Phase::Closed:
            return "closed";
    }
    return "?";
}

const char* name(Deadline d) {
    static constexpr const char* kNames[] = {"write", "payload", "wait", "cleanup", "handshake"};
    return kNames[static_cast<int>(d)];
}

// e.g. "close-sent op=hub:1008 peer=reader:1000 later"; a done operation
// shows its result: "op=teardown:1000=ok".
std::string describe(const State& s) {
    std::string out = name(s.phase);
    if (s.op) {
        out +=
            " op=" + std::string(s.op->fromHub ? "hub:" : "teardown:") + std::to_string(s.op->code);
        if (s.op->done) out += s.op->result ? "=ok" : "=failed";
    }
    if (s.peer) {
        out += " peer=" + std::string(s.peer->byReader ? "reader:" : "wait:") +
               std::to_string(s.peer->code);
    }
    if (s.laterHubClose) out += " later";
    return out;
}

// e.g. "queue close, arm write", "end", "log 2", "-" for nothing.
std::string describe(const Action& a) {
    std::vector<std::string> parts;
    static constexpr const char* kFrames[] = {"", "close", "layer-close", "echo"};
    if (a.queue != Frame::None) parts.push_back("queue " + std::string(kFrames[int(a.queue)]));
    if (a.arm) parts.push_back("arm " + std::string(name(*a.arm)));
    if (a.endTransport) parts.push_back("end");
    if (a.closeFailures) parts.push_back("log " + std::to_string(a.closeFailures));
    if (parts.empty()) return "-";
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += ", " + parts[i];
    return out;
}

struct Event {
    enum Kind { Start, Fail, Received, Sent, EchoSent, LaterHub, Closed } kind;
    std::uint16_t code = 0;
    bool flag = false;  // Start: from the hub; Received: by the reader
};

Event start(std::uint16_t code, bool fromHub) {
    return {Event::Start, code, fromHub};
}
Event fail(std::uint16_t sendCode) {
    return {Event::Fail, sendCode};
}
Event received(std::uint16_t code, bool byReader) {
    return {Event::Received, code, byReader};
}
const Event kSent{Event::Sent};
const Event kEchoSent{Event::EchoSent};
const Event kLaterHub{Event::LaterHub};
const Event kClosed{Event::Closed};

Action step(Closing& m, const Event& e) {
    switch (e.kind) {
        case Event::Start:
            return m.startClosingHandshake(e.code, e.flag);
        case Event::Fail:
            return m.failConnection(e.code);
        case Event::Received:
            return m.closeFrameReceived(e.code, e.flag);
        case Event::Sent:
            return m.closeFrameSent();
        case Event::EchoSent:
            return m.echoSent();
        case Event::LaterHub:
            return m.laterHubClose();
        case Event::Closed:
            return m.connectionClosed();
    }
    return {};
}

// ---- the transition table ---------------------------------------------------------

State st(Phase p, std::optional<CloseOp> op = {}, std::optional<PeerClose> peer = {},
         bool later = false) {
    return {p, op, peer, later};
}
CloseOp teardown(std::uint16_t code) {
    return {code, false};
}
CloseOp hub(std::uint16_t code) {
    return {code, true};
}
CloseOp done(CloseOp op, bool result) {
    op.done = true;
    op.result = result;
    return op;
}
PeerClose byReader(std::uint16_t code) {
    return {code, true};
}
PeerClose byWait(std::uint16_t code) {
    return {code, false};
}

Action act(Frame f, Deadline d) {
    return {.queue = f, .arm = d};
}
Action armOnly(Deadline d) {
    return {.arm = d};
}
const Action kNothing{};
const Action kEnd{.endTransport = true};
Action logs(std::uint8_t n) {
    return {.closeFailures = n};
}

struct Row {
    std::string name;
    State before;
    Event event;
    State after;
    Action action;
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.name;
}

using P = Phase;
using D = Deadline;

std::vector<Row> rows() {
    return {
        // 7.1.2 the close operation begins.
        {"StartOpenQueuesOurClose", st(P::Open), start(1000, false),
         st(P::CloseQueued, teardown(1000)), act(Frame::Close, D::Write)},
        {"StartFromHub", st(P::Open), start(1008, true), st(P::CloseQueued, hub(1008)),
         act(Frame::Close, D::Write)},
        {"StartBehindQueuedLayerCloseSendsNone", st(P::CloseQueued), start(1000, false),
         st(P::CloseQueued, teardown(1000)), kNothing},
        {"StartAfterWrittenLayerCloseWaits", st(P::CloseSent), start(1000, false),
         st(P::CloseSent, teardown(1000)), armOnly(D::CloseWait)},
        {"StartWhileAnsweringSucceeds", st(P::Answering, {}, byReader(1001)), start(1000, false),
         st(P::Answering, done(teardown(1000), true), byReader(1001)), kNothing},
        {"StartAfterPeersCloseBehindOursSucceeds", st(P::CloseQueued, {}, byWait(1000)),
         start(1008, true), st(P::CloseQueued, done(hub(1008), true), byWait(1000)), kNothing},
        {"StartWhenClosedSucceeds", st(P::Closed), start(1000, false),
         st(P::Closed, done(teardown(1000), true)), kNothing},

        // 7.1.7 the reader fails.
        {"FailQueuesTheLayers1009", st(P::Open), fail(1009), st(P::CloseQueued),
         act(Frame::LayerClose, D::Write)},
        {"FailQueuesTheLayers1002", st(P::Open), fail(1002), st(P::CloseQueued),
         act(Frame::LayerClose, D::Write)},
        {"FailWithoutFrameLeavesItToTheTeardown", st(P::Open), fail(0), st(P::Open), kNothing},
        {"FailWhileOursIsQueuedEnds", st(P::CloseQueued, hub(1008)), fail(1002),
         st(P::CloseQueued, hub(1008)), kEnd},
        {"FailAfterOursIsWrittenEnds", st(P::CloseSent, hub(1008)), fail(0),
         st(P::CloseSent, hub(1008)), kEnd},
        {"FailWhileAnsweringEnds", st(P::Answering, {}, byReader(1000)), fail(1002),
         st(P::Answering, {}, byReader(1000)), kEnd},
        {"FailWhenClosedDoesNothing", st(P::Closed), fail(1009), st(P::Closed), kNothing},

        // 7.1.3 the peer's close frame is read.
        {"PeersCloseIsEchoed", st(P::Open), received(1001, true),
         st(P::Answering, {}, byReader(1001)), act(Frame::Echo, D::Write)},
        {"PeersCloseInTheCloseWaitIsEchoed", st(P::Open), received(1005, false),
         st(P::Answering, {}, byWait(1005)), act(Frame::Echo, D::Write)},
        {"PeersCloseWhileOursIsQueuedWaitsForOurs", st(P::CloseQueued, teardown(1000)),
         received(1000, false), st(P::CloseQueued, teardown(1000), byWait(1000)), kNothing},
        {"PeersAnswerToOursEndsWithoutSecondFrame", st(P::CloseSent, hub(1008)),
         received(1008, false), st(P::CloseSent, hub(1008), byWait(1008)), kEnd},
        {"PeersSecondCloseIsIgnored", st(P::Answering, {}, byReader(1000)), received(1001, false),
         st(P::Answering, {}, byReader(1000)), kNothing},
        {"PeersCloseAfterTheEndIsOnlyRecorded", st(P::Closed), received(1000, true),
         st(P::Closed, {}, byReader(1000)), kNothing},

        // 7.1.3 our close frame is written.
        {"LayerCloseWrittenWaitsForTheTeardown", st(P::CloseQueued), kSent, st(P::CloseSent),
         kNothing},
        {"OurCloseWrittenStartsTheCloseWait", st(P::CloseQueued, teardown(1000)), kSent,
         st(P::CloseSent, teardown(1000)), armOnly(D::CloseWait)},
        {"OurCloseWrittenAfterThePeersEnds", st(P::CloseQueued, {}, byReader(1000)), kSent,
         st(P::CloseSent, {}, byReader(1000)), kEnd},
        {"OurCloseWrittenAfterThePeersWithOpEnds",
         st(P::CloseQueued, done(hub(1008), true), byWait(1000)),
         kSent,
         st(P::CloseSent, done(hub(1008), true), byWait(1000)),
         {.arm = D::CloseWait, .endTransport = true}},
        {"EchoWrittenEnds", st(P::Answering, {}, byReader(1000)), kEchoSent,
         st(P::Answering, {}, byReader(1000)), kEnd},

        // A close from the hub after the first.
        {"LaterHubCloseWaitsForTheEnd", st(P::CloseSent, teardown(1000)), kLaterHub,
         st(P::CloseSent, teardown(1000), {}, true), kNothing},
        {"LaterHubCloseAfterTheEndFailsAtOnce", st(P::Closed, done(teardown(1000), true)),
         kLaterHub, st(P::Closed, done(teardown(1000), true)), logs(1)},

        // 7.1.4 the transport ends: the close operation's result.
        {"EndWithoutCloseOperation", st(P::Open), kClosed, st(P::Closed), kNothing},
        {"EndUnansweredTeardownFailsUnlogged", st(P::CloseSent, teardown(1000)), kClosed,
         st(P::Closed, done(teardown(1000), false)), kNothing},
        {"EndUnansweredHubCloseIsLogged", st(P::CloseSent, hub(1008)), kClosed,
         st(P::Closed, done(hub(1008), false)), logs(1)},
        {"EndAnsweredWithOurCode", st(P::CloseSent, hub(1008), byWait(1008)), kClosed,
         st(P::Closed, done(hub(1008), true), byWait(1008)), kNothing},
        {"EndAnsweredWithAnotherCode", st(P::CloseSent, teardown(1000), byWait(1001)), kClosed,
         st(P::Closed, done(teardown(1000), false), byWait(1001)), kNothing},
        {"EndPeersCloseTakenByTheReaderSucceeds", st(P::CloseSent, hub(1008), byReader(1000)),
         kClosed, st(P::Closed, done(hub(1008), true), byReader(1000)), kNothing},
        {"EndWithLaterHubCloseLogsIt", st(P::CloseSent, teardown(1000), {}, true), kClosed,
         st(P::Closed, done(teardown(1000), false)), logs(1)},
        {"EndFailedHubCloseAndLaterOneLogsBoth", st(P::CloseSent, hub(1008), {}, true), kClosed,
         st(P::Closed, done(hub(1008), false)), logs(2)},
        {"EndKeepsADecidedOperation", st(P::Answering, done(hub(1008), true), byReader(1000)),
         kClosed, st(P::Closed, done(hub(1008), true), byReader(1000)), kNothing},
        {"EndTwiceDoesNothing", st(P::Closed, done(hub(1008), false)), kClosed,
         st(P::Closed, done(hub(1008), false)), kNothing},
    };
}

class ClosingTable : public testing::TestWithParam<Row> {};

TEST_P(ClosingTable, StateEventToStateAction) {
    const Row& r = GetParam();
    Closing m(r.before);
    const Action a = step(m, r.event);
    EXPECT_EQ(describe(m.state()), describe(r.after));
    EXPECT_EQ(describe(a), describe(r.action));
}

INSTANTIATE_TEST_SUITE_P(Closing, ClosingTable, testing::ValuesIn(rows()),
                         [](const auto& p) { return p.param.name; });

// ---- the machine and the deadline table on a clock of the test's own ---------------

using TimePoint = Deadlines::TimePoint;

long long msOf(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - TimePoint{}).count();
}

// One connection's closing as the connection drives it: the hub's claim, the
// machine's actions carried out on the deadline table, queued frames written
// when the script says so, the timer's waits fired as the clock moves.
struct Model {
    explicit Model(const Timeouts& t) : table(t) {}

    Deadlines table;
    Closing machine;
    TimePoint now{};
    bool claimed = false;
    std::vector<Frame> queued;
    int failures = 0;  // "Error closing connection" lines the connection logs
    std::optional<long long> endedMs;

    // Moves the clock to `ms`, firing the timer's waits on the way.
    void at(long long ms) {
        const TimePoint to = TimePoint{} + std::chrono::milliseconds(ms);
        while (!machine.closed() && table.timerAt() <= to) {
            now = table.timerAt();
            if (table.fired(now) == Timer::Expired) endTransport();
        }
        now = to;
    }
    void arm(Deadline d) {
        if (!machine.closed()) table.arm(d, now);
    }
    void act(const Action& a) {
        if (a.arm) arm(*a.arm);
        if (a.queue != Frame::None) queued.push_back(a.queue);
        failures += a.closeFailures;
        if (a.endTransport) endTransport();
    }
    void endTransport() {
        if (machine.closed()) return;
        const Action a = machine.connectionClosed();
        table.clearAll();
        queued.clear();
        endedMs = msOf(now);
        failures += a.closeFailures;
    }

    void hubClose(std::uint16_t code) {
        act(std::exchange(claimed, true) ? machine.laterHubClose()
                                         : machine.startClosingHandshake(code, true));
    }
    // A teardown's close claimed second fails whatever happens: only its wait is modelled.
    void teardownClose(std::uint16_t code) {
        if (!std::exchange(claimed, true)) act(machine.startClosingHandshake(code, false));
        arm(Deadline::CloseCleanup);
    }
    void readFails(std::uint16_t sendCode) { act(machine.failConnection(sendCode)); }
    void peerCloses(std::uint16_t code, bool byReader) {
        act(machine.closeFrameReceived(code, byReader));
    }
    void controlHeaderIn() {
        if (!table.armed(Deadline::ControlPayload)) arm(Deadline::ControlPayload);
    }
    void writeQueued() {
        bool end = false;
        for (Frame f : std::exchange(queued, {})) {
            const Action a = f == Frame::Echo ? machine.echoSent() : machine.closeFrameSent();
            if (a.arm) arm(*a.arm);
            end = end || a.endTransport;
        }
        table.clear(Deadline::Write);
        if (end) endTransport();
    }
};

const Timeouts kShort{.control = 5ms, .closeWait = 5ms, .closeCleanup = 15ms};

struct Twin {
    std::string name;
    std::function<void(Model&)> script;
    long long endedMs;
    int failures;
    std::optional<bool> opResult;  // the close operation's, when one ran
    Timeouts timeouts = kShort;
};

void PrintTo(const Twin& t, std::ostream* os) {
    *os << t.name;
}

std::vector<Twin> twins() {
    return {
        // CloseSilentPeer.HubCloseEndsAfterFiveSeconds: the hub's close logs its
        // failure here; the teardown's later close fails and logs its own.
        {"HubCloseSilentPeerEndsAfterTheCloseWait",
         [](Model& m) {
             m.hubClose(1008);
             m.at(1);
             m.writeQueued();
             m.at(2);
             m.teardownClose(1000);
         },
         6, 1, false},
        // CloseSilentPeer.TeardownCloseEndsAfterFiveSeconds.
        {"TeardownCloseSilentPeerEndsAfterTheCloseWait",
         [](Model& m) {
             m.teardownClose(1000);
             m.at(2);
             m.writeQueued();
         },
         7, 0, false},
        // CloseSilentPeer.LayerCloseEndsAfterFiveSeconds: the wait runs from the
        // teardown's close, which sends no frame of its own.
        {"LayerCloseSilentPeerEndsAfterTheCloseWait",
         [](Model& m) {
             m.readFails(1009);
             m.at(1);
             m.writeQueued();
             m.at(3);
             m.teardownClose(1000);
         },
         8, 0, false},
        // CloseSilentPeer.ControlPayloadNeverArrives: the bound runs from the
        // header; the teardown then finds the transport closed, a success.
        {"ControlPayloadNeverArrives",
         [](Model& m) {
             m.at(1);
             m.controlHeaderIn();
             m.at(3);
             m.controlHeaderIn();  // still waiting: the bound stays from the header
             m.at(20);
             m.teardownClose(1000);
         },
         6, 0, true},
        // CloseByTeardown.AnswerCodeDecidesTheLog.
        {"TeardownAnsweredWithItsCode",
         [](Model& m) {
             m.teardownClose(1000);
             m.at(1);
             m.writeQueued();
             m.at(3);
             m.peerCloses(1000, false);
         },
         3, 0, true},
        {"TeardownAnsweredWithAnotherCode",
         [](Model& m) {
             m.teardownClose(1000);
             m.at(1);
             m.writeQueued();
             m.at(3);
             m.peerCloses(1001, false);
         },
         3, 0, false},
        // CloseByHub.FrameAnswerAndTeardownLog, answered: the reader takes the
        // peer's answer, which counts as success; the teardown's close fails.
        {"HubCloseAnsweredWhileTheReaderReads",
         [](Model& m) {
             m.hubClose(1008);
             m.writeQueued();
             m.at(2);
             m.peerCloses(1008, true);
             m.teardownClose(1000);
         },
         2, 0, true},
        // A close frame the peer never lets us write: the write bound ends it.
        {"HubCloseNeverWritten", [](Model& m) { m.hubClose(1008); }, 5, 1, false},
        // The peer's close comes while ours is queued: no echo, the transport ends behind ours.
        {"PeersCloseBehindOurQueuedClose",
         [](Model& m) {
             m.teardownClose(1000);
             m.at(1);
             m.peerCloses(1000, false);
             m.at(2);
             m.writeQueued();
         },
         2, 0, true},
        // The echo goes out and the transport ends; the teardown's close succeeds.
        {"PeersCloseEchoed",
         [](Model& m) {
             m.peerCloses(1001, true);
             m.at(1);
             m.writeQueued();
             m.teardownClose(1000);
         },
         1, 0, true},
        // A later hub close fails when the transport ends.
        {"LaterHubCloseFailsWithTheTransport",
         [](Model& m) {
             m.teardownClose(1000);
             m.at(1);
             m.hubClose(1008);
             m.at(2);
             m.writeQueued();
         },
         7, 1, false},
        // The cleanup bounds a later close while the first close's frame is still
        // queued (a write bound longer than the cleanup shows it) ...
        {"CleanupBoundsALaterClose",
         [](Model& m) {
             m.hubClose(1008);
             m.at(1);
             m.teardownClose(1000);
         },
         16, 1, false, Timeouts{.control = 50ms, .closeWait = 5ms, .closeCleanup = 15ms}},
        // ... and the close wait replaces it once that frame is out, even past it.
        {"CloseWaitReplacesTheCleanup",
         [](Model& m) {
             m.hubClose(1008);
             m.at(1);
             m.teardownClose(1000);
             m.at(14);
             m.writeQueued();
         },
         19, 1, false, Timeouts{.control = 50ms, .closeWait = 5ms, .closeCleanup = 15ms}},
    };
}

class ClosingOnAClock : public testing::TestWithParam<Twin> {};

TEST_P(ClosingOnAClock, TransportEndAndResult) {
    const Twin& t = GetParam();
    Model m(t.timeouts);
    t.script(m);
    m.at(1000);
    EXPECT_EQ(m.endedMs, t.endedMs);
    EXPECT_EQ(m.failures, t.failures);
    const auto& op = m.machine.state().op;
    ASSERT_EQ(op.has_value(), t.opResult.has_value());
    if (op) {
        EXPECT_TRUE(op->done);
        EXPECT_EQ(op->result, *t.opResult);
    }
}

INSTANTIATE_TEST_SUITE_P(Closing, ClosingOnAClock, testing::ValuesIn(twins()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace quelvant::closing
