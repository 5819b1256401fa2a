// The logger's deferrals: lines kept while one is open go out in one write,
// after those of every deferral that took its turn before, and none is lost to
// a fatal line.
#include "log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"

namespace quelvant {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

TEST(LogDeferral, LinesGoOutInTheOrderOfTheTurnsTaken) {
    CapturedLog log;
    std::promise<void> xTookItsTurn, xMayWrite;
    std::thread x([&] {
        LogDeferral lines;
        logLine("x first");
        lines.takeTurn();
        xTookItsTurn.set_value();
        xMayWrite.get_future().wait();
        logLine("x after its turn");  // still kept, and written with the rest
        lines.write();
    });
    xTookItsTurn.get_future().wait();
    std::atomic<bool> yWrote{false};
    std::thread y([&] {
        LogDeferral lines;
        logLine("y");
        lines.takeTurn();
        lines.write();  // after x's, which took its turn first
        yWrote = true;
    });
    std::this_thread::sleep_for(50ms);  // time for y to write out of turn, were it to
    EXPECT_FALSE(yWrote.load());
    logLine("not deferred");  // a plain line waits for no turn
    EXPECT_EQ(log.messages(), Messages{"not deferred"});

    xMayWrite.set_value();
    x.join();
    y.join();
    EXPECT_EQ(log.writes().size(), 3u);  // one per deferral
    EXPECT_EQ(log.messages(), (Messages{"not deferred", "x first", "x after its turn", "y"}));
}

TEST(LogDeferral, AnInnerDeferralKeepsNothingOfItsOwn) {
    CapturedLog log;
    {
        LogDeferral outer;
        {
            LogDeferral inner;
            logLine("inner");
            inner.takeTurn();
            inner.write();
        }
        EXPECT_TRUE(log.writes().empty());
        logLine("outer");
    }
    EXPECT_EQ(log.writes().size(), 1u);
    EXPECT_EQ(log.messages(), (Messages{"inner", "outer"}));
}

// A handler's lines kept around an event (Order::None): written at once when no
// event inside took a turn, and at the inner event's turn when one did, so that
// an event handled after it never comes first.
TEST(LogDeferral, AnUnorderedDeferralWaitsOnlyForATurnTakenInsideIt) {
    CapturedLog log;
    std::promise<void> xTookItsTurn, xMayWrite;
    std::thread x([&] {
        LogDeferral handler(LogDeferral::Order::None);
        logLine("x handshake");
        {
            LogDeferral event;
            logLine("x registered");
            event.takeTurn();
            event.write();
        }
        xTookItsTurn.set_value();
        xMayWrite.get_future().wait();
        handler.write();
    });
    xTookItsTurn.get_future().wait();
    {
        LogDeferral plain(LogDeferral::Order::None);
        logLine("no event inside");
    }  // waits for no turn: x still holds its lines
    EXPECT_EQ(log.messages(), Messages{"no event inside"});
    std::atomic<bool> yWrote{false};
    std::thread y([&] {
        LogDeferral event;
        logLine("y registered");
        event.takeTurn();
        event.write();
        yWrote = true;
    });
    std::this_thread::sleep_for(50ms);  // time for y to write out of turn, were it to
    EXPECT_FALSE(yWrote.load());

    xMayWrite.set_value();
    x.join();
    y.join();
    EXPECT_EQ(log.writes().size(), 3u);  // x's two lines in one write
    EXPECT_EQ(log.messages(),
              (Messages{"no event inside", "x handshake", "x registered", "y registered"}));
}

TEST(LogDeferralDeathTest, AFatalLineFollowsTheKeptLines) {
    EXPECT_EXIT(
        {
            LogDeferral lines;
            logLine("kept before the failure");
            logFatal("the failure");
        },
        ::testing::ExitedWithCode(1), "kept before the failure\n.* the failure\n");
}

}  // namespace
}  // namespace quelvant
