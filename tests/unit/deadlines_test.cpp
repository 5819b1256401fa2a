// The deadline table on a clock of the test's own: which wait the one timer
// holds after each change, when a deadline expires, and how the rows relate.
#include "connection/deadlines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelvant {
namespace {

using namespace std::chrono_literals;
using TimePoint = Deadlines::TimePoint;

TimePoint at(long long ms) {
    return TimePoint{} + std::chrono::milliseconds(ms);
}

long long msOf(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - TimePoint{}).count();
}

// The armed rows and the timer's wait, e.g. "write@5000 timer@5000".
std::string describe(const Deadlines& t) {
    static constexpr const char* kNames[] = {"write",     "payload", "wait",    "cleanup",
                                             "handshake", "idle",    "pingwait"};
    std::string s;
    for (std::size_t i = 0; i < kDeadlines; ++i) {
        const auto d = static_cast<Deadline>(i);
        if (t.armed(d)) s += std::string(kNames[i]) + "@" + std::to_string(msOf(t.at(d))) + " ";
    }
    if (t.timerAt() != Deadlines::kNever) s += "timer@" + std::to_string(msOf(t.timerAt()));
    if (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

const char* name(Timer t) {
    switch (t) {
        case Timer::Keep:
            return "keep";
        case Timer::Arm:
            return "arm";
        case Timer::Expired:
            return "expired";
        case Timer::Ping:
            return "ping";
    }
    return "?";
}

struct Step {
    enum Op { Arm, Clear, Fire, ClearAll, Heard } op;
    Deadline row;       // Fire: the passed row when it expires
    long long ms;       // Arm: from; Fire: now; Heard: when
    Timer want;         // Arm and Fire
    std::string table;  // the table afterwards
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    Timeouts timeouts{};
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

using D = Deadline;
using S = Step;
constexpr auto kKeep = Timer::Keep;
constexpr auto kArm = Timer::Arm;
constexpr auto kExpired = Timer::Expired;
constexpr auto kPing = Timer::Ping;

std::vector<Case> cases() {
    return {
        {"FirstDeadlineArmsTheTimer", {{S::Arm, D::Write, 0, kArm, "write@5000 timer@5000"}}},
        {"LaterDeadlinesKeepTheWait",
         {{S::Arm, D::Write, 0, kArm, "write@5000 timer@5000"},
          {S::Arm, D::CloseWait, 1000, kKeep, "write@5000 wait@6000 timer@5000"},
          {S::Arm, D::ControlPayload, 100, kKeep, "write@5000 payload@5100 wait@6000 timer@5000"}}},
        {"EarlierDeadlineRearms",
         {{S::Arm, D::CloseCleanup, 0, kArm, "cleanup@15000 timer@15000"},
          {S::Arm, D::Write, 1000, kArm, "write@6000 cleanup@15000 timer@6000"}}},
        {"ClearedDeadlineLeavesTheWaitThatRechecksWhenItFires",
         {{S::Arm, D::Write, 0, kArm, "write@5000 timer@5000"},
          {S::Clear, D::Write, 0, kKeep, "timer@5000"},
          {S::Arm, D::CloseWait, 3000, kKeep, "wait@8000 timer@5000"},
          {S::Fire, D::Write, 5000, kArm, "wait@8000 timer@8000"},
          {S::Fire, D::CloseWait, 8000, kExpired, "wait@8000"}}},
        {"WaitFiringWithNothingArmedEnds",
         {{S::Arm, D::ControlPayload, 0, kArm, "payload@5000 timer@5000"},
          {S::Clear, D::ControlPayload, 0, kKeep, "timer@5000"},
          {S::Fire, D::Write, 5000, kKeep, ""}}},
        {"DeadlineMovedLaterIsWaitedForAgain",
         {{S::Arm, D::Write, 0, kArm, "write@5000 timer@5000"},
          {S::Arm, D::Write, 4000, kKeep, "write@9000 timer@5000"},
          {S::Fire, D::Write, 5000, kArm, "write@9000 timer@9000"},
          {S::Fire, D::Write, 9000, kExpired, "write@9000"}}},
        // A close wait that begins after the cleanup replaces it, even past it.
        {"CloseWaitReplacesTheCleanup",
         {{S::Arm, D::CloseCleanup, 0, kArm, "cleanup@15000 timer@15000"},
          {S::Arm, D::CloseWait, 12000, kKeep, "wait@17000 timer@15000"},
          {S::Fire, D::Write, 15000, kArm, "wait@17000 timer@17000"},
          {S::Fire, D::CloseWait, 17000, kExpired, "wait@17000"}}},
        {"CleanupStandsAsideForAnArmedCloseWait",
         {{S::Arm, D::CloseWait, 0, kArm, "wait@5000 timer@5000"},
          {S::Arm, D::CloseCleanup, 1000, kKeep, "wait@5000 timer@5000"}}},
        {"CleanupIsNotMovedByASecondArm",
         {{S::Arm, D::CloseCleanup, 0, kArm, "cleanup@15000 timer@15000"},
          {S::Arm, D::CloseCleanup, 5000, kKeep, "cleanup@15000 timer@15000"}}},
        {"HandshakeOffByDefault", {{S::Arm, D::Handshake, 0, kKeep, ""}}},
        {"HandshakeWhenSet",
         {{S::Arm, D::Handshake, 0, kArm, "handshake@10000 timer@10000"},
          {S::Fire, D::Handshake, 10000, kExpired, "handshake@10000"}},
         Timeouts{.handshake = 10s}},
        // Liveness: a ping after one interval of silence, the end after another.
        {"LivenessOffByDefault", {{S::Arm, D::Idle, 0, kKeep, ""}}},
        {"SilentPeerIsPingedThenExpires",
         {{S::Arm, D::Idle, 0, kArm, "idle@1000 timer@1000"},
          {S::Fire, D::Write, 1000, kPing, "pingwait@2000 timer@2000"},
          {S::Fire, D::PingWait, 2000, kExpired, "pingwait@2000"}},
         Timeouts{.ping = 1000ms}},
        {"PeerHeardWithinTheIntervalIsNotPinged",
         {{S::Arm, D::Idle, 0, kArm, "idle@1000 timer@1000"},
          {S::Heard, D::Write, 600, kKeep, "idle@1000 timer@1000"},
          {S::Fire, D::Write, 1000, kArm, "idle@1600 timer@1600"},
          {S::Fire, D::Write, 1600, kPing, "pingwait@2600 timer@2600"}},
         Timeouts{.ping = 1000ms}},
        {"AnswerToThePingStartsANewInterval",
         {{S::Arm, D::Idle, 0, kArm, "idle@1000 timer@1000"},
          {S::Fire, D::Write, 1000, kPing, "pingwait@2000 timer@2000"},
          {S::Heard, D::Write, 1500, kKeep, "pingwait@2000 timer@2000"},
          {S::Fire, D::Write, 2000, kArm, "idle@2500 timer@2500"},
          {S::Fire, D::Write, 2500, kPing, "pingwait@3500 timer@3500"}},
         Timeouts{.ping = 1000ms}},
        // Heard only before the ping: no answer, however recent.
        {"LifeBeforeThePingIsNoAnswer",
         {{S::Arm, D::Idle, 0, kArm, "idle@1000 timer@1000"},
          {S::Heard, D::Write, 0, kKeep, "idle@1000 timer@1000"},
          {S::Fire, D::Write, 1000, kPing, "pingwait@2000 timer@2000"},
          {S::Fire, D::PingWait, 2000, kExpired, "pingwait@2000"}},
         Timeouts{.ping = 1000ms}},
        {"HandshakeAndLivenessShareTheTimer",
         {{S::Arm, D::Handshake, 0, kArm, "handshake@300 timer@300"},
          {S::Arm, D::Idle, 0, kKeep, "handshake@300 idle@1000 timer@300"},
          {S::Heard, D::Write, 200, kKeep, "handshake@300 idle@1000 timer@300"},
          {S::Clear, D::Handshake, 0, kKeep, "idle@1000 timer@300"},
          {S::Fire, D::Write, 300, kArm, "idle@1000 timer@1000"},
          {S::Fire, D::Write, 1000, kArm, "idle@1200 timer@1200"}},
         Timeouts{.handshake = 300ms, .ping = 1000ms}},
        {"InjectedBounds",
         {{S::Arm, D::Write, 0, kArm, "write@7 timer@7"},
          {S::Arm, D::CloseWait, 0, kKeep, "write@7 wait@11 timer@7"},
          {S::Arm, D::CloseCleanup, 0, kKeep, "write@7 wait@11 timer@7"}},
         Timeouts{.control = 7ms, .closeWait = 11ms, .closeCleanup = 13ms}},
        {"TransportEndClearsEverything",
         {{S::Arm, D::Write, 0, kArm, "write@5000 timer@5000"},
          {S::Arm, D::CloseWait, 0, kKeep, "write@5000 wait@5000 timer@5000"},
          {S::ClearAll, D::Write, 0, kKeep, ""},
          {S::Arm, D::CloseWait, 6000, kArm, "wait@11000 timer@11000"}}},
    };
}

class DeadlineTable : public testing::TestWithParam<Case> {};

TEST_P(DeadlineTable, TimerAfterEachStep) {
    const Case& c = GetParam();
    Deadlines t(c.timeouts);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.op) {
            case Step::Arm:
                EXPECT_STREQ(name(t.arm(s.row, at(s.ms))), name(s.want));
                break;
            case Step::Fire:
                EXPECT_STREQ(name(t.fired(at(s.ms))), name(s.want));
                if (s.want == kExpired) {
                    EXPECT_EQ(t.expired(), s.row);
                }
                break;
            case Step::Heard:
                t.heard(at(s.ms));
                break;
            case Step::Clear:
                t.clear(s.row);
                break;
            case Step::ClearAll:
                t.clearAll();
                break;
        }
        EXPECT_EQ(describe(t), s.table);
    }
}

INSTANTIATE_TEST_SUITE_P(Deadlines, DeadlineTable, testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

// A peer whose every frame arms and clears a deadline (a ping answered at once)
// costs one timer call, not one per frame; the armed wait re-checks when it fires.
TEST(Deadlines, FrameFloodArmsTheTimerOncePerBound) {
    Deadlines t;
    int arms = 0;
    for (long long ms = 0; ms < 20000; ms += 2) {
        if (t.timerAt() != Deadlines::kNever && at(ms) >= t.timerAt()) {
            if (t.fired(at(ms)) == Timer::Arm) ++arms;
        }
        if (t.arm(Deadline::Write, at(ms)) == Timer::Arm) ++arms;
        t.clear(Deadline::Write);  // the pong is written
    }
    // 10000 frames in 20 s: the first arms a wait, which fires 5 s later, finds
    // nothing armed and ends; the next frame arms anew.
    EXPECT_EQ(arms, 4);
}

// A peer that is heard all the time is never pinged, and its frames cost the
// timer nothing: the wait moves on once per interval, when it fires.
TEST(Deadlines, BusyPeerIsNeverPingedAndArmsOncePerInterval) {
    const Timeouts timeouts{.ping = 1000ms};
    Deadlines t(timeouts);
    int arms = t.arm(Deadline::Idle, at(0)) == Timer::Arm ? 1 : 0;
    for (long long ms = 0; ms < 20000; ms += 2) {
        t.heard(at(ms));
        if (at(ms) >= t.timerAt()) {
            const Timer r = t.fired(at(ms));
            ASSERT_NE(r, Timer::Ping) << ms;
            ASSERT_NE(r, Timer::Expired) << ms;
            if (r == Timer::Arm) ++arms;
        }
    }
    EXPECT_EQ(arms, 20);
}

// An armed deadline remembers when it was armed from: a pong's write bound
// starts at its ping's header.
TEST(Deadlines, SinceIsTheArmingTime) {
    const Timeouts timeouts{.control = 30ms};
    Deadlines t(timeouts);
    t.arm(Deadline::ControlPayload, at(1234));
    EXPECT_EQ(msOf(t.since(Deadline::ControlPayload)), 1234);
    EXPECT_EQ(msOf(t.at(Deadline::ControlPayload)), 1264);
}

}  // namespace
}  // namespace quelvant
