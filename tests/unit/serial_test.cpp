// The hub's serial executor: one event at a time, in submission order, whether an
// event runs at once on the submitting thread or waits for a runner thread; and
// the log lines of an event, written only once it has let the executor go.
#include "hub/serial.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log.hpp"
#include "log_capture.hpp"

namespace quelvant {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds, at most 10 s.
template <class Pred>
bool eventually(Pred done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Ran {
    int event;
    std::thread::id on;
};

TEST(Serial, AnEventThatFindsItBusyWaitsForTheRunnerAndKeepsItsPlace) {
    Serial serial;
    std::thread runner([&] { serial.run(); });
    const std::thread::id runnerId = runner.get_id();
    std::mutex m;
    std::vector<Ran> ran;
    auto note = [&](int event) {
        std::lock_guard lock(m);
        ran.push_back({event, std::this_thread::get_id()});
    };
    auto count = [&] {
        std::lock_guard lock(m);
        return ran.size();
    };

    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<bool> firstRunning{false};
    std::thread::id firstId;
    std::thread first([&] {
        firstId = std::this_thread::get_id();
        serial.submit([&]() noexcept {
            note(1);
            firstRunning = true;
            open.wait();
        });
        // Taken again at once: it must not overtake the events that waited.
        serial.submit([&]() noexcept { note(4); });
    });
    ASSERT_TRUE(eventually([&] { return firstRunning.load(); }));
    serial.submit([&]() noexcept { note(2); });
    serial.submit([&]() noexcept { note(3); });
    EXPECT_EQ(count(), 1u) << "an event ran while another was running";

    gate.set_value();
    first.join();
    ASSERT_TRUE(eventually([&] { return count() == 4; }));
    serial.stop();
    runner.join();

    ASSERT_EQ(ran.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ran[i].event, i + 1);
    EXPECT_EQ(ran[0].on, firstId);   // found it idle: ran at once, on the submitting thread
    EXPECT_EQ(ran[1].on, runnerId);  // found it busy: the runner took it
    EXPECT_EQ(ran[2].on, runnerId);
}

TEST(Serial, EventsFromManyThreadsRunOneAtATimeInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    Serial serial;
    std::thread runner([&] { serial.run(); });
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> done{0};
    std::vector<std::pair<int, int>> order;  // (thread, sequence); written only inside events
    order.reserve(kThreads * kEach);

    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                serial.submit([&, t, i]() noexcept {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    order.emplace_back(t, i);
                    inside.fetch_sub(1);
                    done.fetch_add(1, std::memory_order_release);
                });
            }
        });
    }
    for (auto& s : submitters) s.join();
    ASSERT_TRUE(
        eventually([&] { return done.load(std::memory_order_acquire) == kThreads * kEach; }));
    serial.stop();
    runner.join();

    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& [t, i] : order) {
        ASSERT_EQ(i, next[t]) << "thread " << t << "'s events out of order";
        ++next[t];
    }
}

TEST(SerialLog, AnEventsLinesAreWrittenInOneWriteOnceTheExecutorIsFree) {
    CapturedLog log;
    Serial serial;
    std::size_t writesDuringTheEvent = 99;
    serial.submit([&]() noexcept {
        logLine("first");
        logLine("second ", Escaped{"peer\n"});
        logLine("third");
        writesDuringTheEvent = log.writes().size();
    });
    EXPECT_EQ(writesDuringTheEvent, 0u);
    ASSERT_EQ(log.writes().size(), 1u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"first", "second peer\\n", "third"}));

    // At the time of the write the executor takes another event at once: with
    // no runner, an event submitted while it was still held would never run.
    bool ranDuringTheWrite = false;
    setLogSink(
        [&](std::string_view) { serial.submit([&]() noexcept { ranDuringTheWrite = true; }); });
    serial.submit([]() noexcept { logLine("busy"); });
    setLogSink({});
    EXPECT_TRUE(ranDuringTheWrite);
}

// With two runners, the queue goes on while one of them is held up writing the
// lines of its event; the lines still come out in the order of the events.
TEST(SerialLog, TheQueueGoesOnWhileARunnerWritesAndLinesKeepTheEventOrder) {
    CapturedLog log;
    log.hold("held line");
    Serial serial;
    std::thread runner1([&] { serial.run(); });
    std::thread runner2([&] { serial.run(); });

    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<bool> firstRunning{false};
    std::thread first([&] {
        serial.submit([&]() noexcept {
            firstRunning = true;
            open.wait();
        });
    });
    ASSERT_TRUE(eventually([&] { return firstRunning.load(); }));
    // Both wait in the queue, so runners handle them.
    serial.submit([]() noexcept {
        logLine("held line");
        logLine("its second line");
    });
    std::atomic<bool> laterRan{false};
    serial.submit([&]() noexcept {
        logLine("later event");
        laterRan = true;
    });
    gate.set_value();
    first.join();

    EXPECT_TRUE(eventually([&] { return log.waiting() == 1; }));
    EXPECT_TRUE(eventually([&] { return laterRan.load(); })) << "the queue waited for a write";
    EXPECT_TRUE(log.writes().empty());
    log.letGo();
    ASSERT_TRUE(eventually([&] { return log.writes().size() == 2; }));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"held line", "its second line", "later event"}));

    serial.stop();
    runner1.join();
    runner2.join();
}

}  // namespace
}  // namespace quelvant
