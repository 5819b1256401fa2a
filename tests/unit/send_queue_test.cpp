// The bounded send queue between the hub and a connection's writer.
#include "relay/send_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quelvant {
namespace {

Payload* payloadOf(std::uint8_t tag) {
    Payload* p = Payload::create(1);
    p->data()[0] = tag;
    p->setSize(1);
    p->sealFrame(2);
    return p;
}

// The frames of one-byte messages `tags`, back to back in one buffer, as the hub seals
// them: 3 bytes a frame.
struct Sealed {
    Payload* buf;
    std::vector<std::uint32_t> ends;
    FrameRun run() const {
        return {buf, static_cast<std::uint32_t>(Payload::kHeadroom), ends.back(),
                static_cast<std::uint32_t>(ends.size()), ends.data()};
    }
};
Sealed sealedOf(std::initializer_list<std::uint8_t> tags) {
    Sealed s{Payload::create(3 * tags.size()), {}};
    std::uint8_t* d = s.buf->data();
    for (std::uint8_t t : tags) {
        *d++ = 0x82;
        *d++ = 1;
        *d++ = t;
        s.ends.push_back(static_cast<std::uint32_t>(d - s.buf->data()));
    }
    s.buf->setSize(3 * tags.size());
    return s;
}

// The messages' tags, decoded from the taken frames' bytes.
std::vector<std::uint8_t> tags(const std::vector<TakenFrames>& taken) {
    std::vector<std::uint8_t> out;
    for (const auto& t : taken) {
        const auto b = t.bytes();
        EXPECT_EQ(b.size(), 3u * t.msgs);
        for (std::size_t i = 0; i + 3 <= b.size(); i += 3) out.push_back(b[i + 2]);
    }
    return out;
}

TEST(SendQueue, KeepsOrderAndRefusesPastTheBound) {
    SendQueue q;
    for (std::size_t i = 0; i < SendQueue::kCapacity; ++i)
        ASSERT_NE(q.push(payloadOf(static_cast<std::uint8_t>(i))), SendQueue::Push::Full);
    Payload* extra = payloadOf(0);
    EXPECT_EQ(q.push(extra), SendQueue::Push::Full);  // not taken: the caller keeps its reference
    extra->release();

    std::vector<TakenFrames> out;
    EXPECT_EQ(q.take(out, SendQueue::kCapacity, SIZE_MAX), SendQueue::kCapacity);
    ASSERT_EQ(out.size(), SendQueue::kCapacity);
    const auto got = tags(out);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 256);
}

TEST(SendQueue, ClosedQueueStillYieldsWhatItHolds) {
    SendQueue q;
    q.push(payloadOf(1));
    q.push(payloadOf(2));
    q.close();
    Payload* late = payloadOf(3);
    EXPECT_EQ(q.push(late), SendQueue::Push::Closed);
    late->release();
    EXPECT_FALSE(q.closedAndEmpty());
    std::vector<TakenFrames> out;
    q.take(out, 10, SIZE_MAX);
    EXPECT_EQ(tags(out), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_TRUE(q.closedAndEmpty());
    EXPECT_FALSE(q.park());  // a closed queue never parks the writer
}

TEST(SendQueue, BatchesAreCappedByCountAndBytes) {
    SendQueue q;
    for (std::uint8_t i = 0; i < 10; ++i) q.push(payloadOf(i));
    std::vector<TakenFrames> out;
    EXPECT_EQ(q.take(out, 4, SIZE_MAX), 4u);
    out.clear();
    // Each frame is 3 bytes: a 7-byte cap lets two through.
    EXPECT_EQ(q.take(out, 10, 7), 2u);
    EXPECT_EQ(tags(out), (std::vector<std::uint8_t>{4, 5}));
    out.clear();
    // The first frame always goes, even when it alone is over the cap.
    EXPECT_EQ(q.take(out, 10, 1), 1u);
}

TEST(SendQueue, BatchPushKeepsOrderWhenTheRingWrapsAndGrows) {
    SendQueue q;
    std::vector<TakenFrames> out;
    for (std::uint8_t i = 0; i < 3; ++i) q.push(payloadOf(i));
    q.take(out, 2, SIZE_MAX);  // the oldest now sits in the middle of the ring
    std::vector<FrameRun> batch;
    std::vector<std::uint32_t> lens(200, 3);
    for (int i = 3; i < 203; ++i)
        batch.push_back(FrameRun::of(payloadOf(static_cast<std::uint8_t>(i)), lens[0]));
    std::size_t taken = 0;
    EXPECT_EQ(q.push(batch.data(), batch.size(), &taken), SendQueue::Push::Queued);
    EXPECT_EQ(taken, batch.size());
    out.clear();
    EXPECT_EQ(q.take(out, SendQueue::kCapacity, SIZE_MAX), 201u);
    const auto got = tags(out);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 2);
}

// A sealed run counts as many messages as it carries: the bound can fall within
// it (its first messages are taken whole, and the buffer's reference with them)
// or just before it (not taken: the caller keeps the reference).
TEST(SendQueue, TheBoundCountsTheMessagesOfSealedRuns) {
    struct Case {
        std::size_t queuedBefore;            // single messages already waiting
        std::size_t wantTaken;               // of the 4 + 4 messages of two runs
        std::vector<std::uint8_t> lastTags;  // what the queue holds last
    };
    for (const Case& c :
         {Case{240, 8, {20, 21, 22, 23}}, Case{250, 6, {20, 21}}, Case{252, 4, {10, 11, 12, 13}},
          Case{253, 3, {10, 11, 12}}, Case{256, 0, {0}}}) {
        SCOPED_TRACE(c.queuedBefore);
        SendQueue q;
        for (std::size_t i = 0; i < c.queuedBefore; ++i) q.push(payloadOf(0));
        Sealed a = sealedOf({10, 11, 12, 13}), b = sealedOf({20, 21, 22, 23});
        const FrameRun runs[] = {a.run(), b.run()};
        a.buf->addRef();  // the test's own, to look at the counts afterwards
        b.buf->addRef();
        std::size_t taken = 99;
        const auto r = q.push(runs, 2, &taken);
        EXPECT_EQ(r, c.wantTaken == 8 ? SendQueue::Push::Queued : SendQueue::Push::Full);
        EXPECT_EQ(taken, c.wantTaken);
        // A run the queue did not touch is still the caller's to give back.
        if (c.wantTaken == 0) a.buf->release();
        if (c.wantTaken <= 4) b.buf->release();
        std::vector<TakenFrames> out;
        EXPECT_EQ(q.take(out, SIZE_MAX, SIZE_MAX), c.queuedBefore + c.wantTaken);
        const auto got = tags(out);
        ASSERT_GE(got.size(), c.lastTags.size());
        EXPECT_EQ(std::vector<std::uint8_t>(
                      got.end() - static_cast<std::ptrdiff_t>(c.lastTags.size()), got.end()),
                  c.lastTags);
        out.clear();
        EXPECT_EQ(a.buf->refCount(), 1u);
        EXPECT_EQ(b.buf->refCount(), 1u);
        a.buf->release();
        b.buf->release();
    }
}

// The writer takes whole runs: its caps stop before a run that would pass
// them, except the first, and what is left comes next, in order.
TEST(SendQueue, TakeStopsAtRunBoundaries) {
    SendQueue q;
    Sealed a = sealedOf({1, 2, 3}), b = sealedOf({4, 5, 6, 7}), c = sealedOf({8});
    const FrameRun runs[] = {a.run(), b.run(), c.run()};
    q.push(runs, 3, nullptr);
    std::vector<TakenFrames> out;
    EXPECT_EQ(q.take(out, 5, SIZE_MAX), 3u);  // 3 + 4 would pass 5 messages
    EXPECT_EQ(tags(out), (std::vector<std::uint8_t>{1, 2, 3}));
    out.clear();
    EXPECT_EQ(q.take(out, 1, 1), 4u);  // the first run goes whole, past both caps
    EXPECT_EQ(tags(out), (std::vector<std::uint8_t>{4, 5, 6, 7}));
    out.clear();
    EXPECT_FALSE(q.park());
    EXPECT_EQ(q.take(out, SIZE_MAX, SIZE_MAX), 1u);
    EXPECT_EQ(tags(out), (std::vector<std::uint8_t>{8}));
    EXPECT_TRUE(q.park());
}

TEST(DeferredRelease, GivesBackEveryReferenceWhenTheOutermostScopeEnds) {
    // More payloads than the table holds at once, each released several times.
    constexpr int kPayloads = 300, kRefs = 5;
    std::vector<Payload*> ps;
    for (int i = 0; i < kPayloads; ++i) {
        ps.push_back(payloadOf(1));
        ps.back()->addRef(kRefs);  // kRefs to give back, one kept by the test
    }
    {
        DeferredRelease::Scope outer;
        {
            DeferredRelease::Scope inner;
            for (int r = 0; r < kRefs; ++r)
                for (Payload* p : ps) DeferredRelease::release(p);
        }
        std::uint32_t held = 0;  // still held by the open outer scope
        for (Payload* p : ps) held += p->refCount() - 1;
        EXPECT_GT(held, 0u);
    }
    for (Payload* p : ps) EXPECT_EQ(p->refCount(), 1u);
    // Outside a scope a release is immediate.
    ps[0]->addRef();
    DeferredRelease::release(ps[0]);
    EXPECT_EQ(ps[0]->refCount(), 1u);
    for (Payload* p : ps) p->release();
}

// Carved payloads share blocks: one held while the thread carves on past its
// block (twice over) must keep its bytes, a block is used again only once
// nothing holds any of it, and references taken on a carved payload, released
// in bulk or one by one, are the block's.
TEST(PayloadCarve, HeldPayloadsOutliveTheirBlockAndKeepTheirBytes) {
    constexpr std::size_t kSize = 100;
    const std::size_t perBlock = Payload::kBlockBytes / (kSize + 32);
    auto carved = [](std::uint8_t tag) {
        Payload* p = Payload::carve(kSize);
        std::memset(p->data(), tag, kSize);
        p->setSize(kSize);
        return p;
    };
    auto intact = [](const Payload* p, std::uint8_t tag) {
        for (std::size_t i = 0; i < kSize; ++i)
            if (p->data()[i] != tag) return false;
        return p->size() == kSize;
    };
    std::vector<std::pair<Payload*, std::uint8_t>> held;
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < 3 * perBlock; ++i) {
            const auto tag = static_cast<std::uint8_t>(i * 7 + round);
            Payload* p = carved(tag);
            if (i % 50 == 0) {
                p->addRef(3);  // as the hub does for members
                held.emplace_back(p, tag);
            } else {
                p->release();  // its block may now be used again, once the others go too
            }
        }
    }
    for (auto& [p, tag] : held) EXPECT_TRUE(intact(p, tag)) << int(tag);
    {
        DeferredRelease::Scope scope;
        for (auto& [p, tag] : held)
            for (int r = 0; r < 3; ++r) DeferredRelease::release(p);
    }
    for (auto& [p, tag] : held) {
        EXPECT_GE(p->refCount(), 1u);  // the block's count: at least this payload's own
        EXPECT_TRUE(intact(p, tag));
        p->release();
    }
    // Beyond the carving bound, a payload is an allocation of its own.
    Payload* big = Payload::carve(Payload::kCarveMax + 1);
    EXPECT_EQ(big->refCount(), 1u);
    big->release();
}

// The writers of other threads give carved payloads back while the reader's
// thread carves on: a block whose last reference went on another thread is
// used again only after that thread is done with its bytes (the check runs
// this under ThreadSanitizer, which sees a reuse that races).
TEST(PayloadCarve, BlocksReleasedOnAnotherThreadAreUsedAgainSafely) {
    constexpr int kRounds = 300, kBatch = 64, kSize = 200;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<Payload*>> handed;
    bool over = false;
    std::thread writer([&] {
        for (;;) {
            std::vector<Payload*> batch;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return over || !handed.empty(); });
                if (handed.empty()) return;
                batch = std::move(handed.front());
                handed.erase(handed.begin());
            }
            DeferredRelease::Scope scope;
            for (Payload* p : batch) {
                const std::uint8_t tag = p->data()[0];
                EXPECT_EQ(p->data()[kSize - 1], tag);
                DeferredRelease::release(p);
            }
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Payload*> batch;
        for (int i = 0; i < kBatch; ++i) {
            Payload* p = Payload::carve(kSize);
            std::memset(p->data(), (round + i) & 0xff, kSize);
            p->setSize(kSize);
            batch.push_back(p);
        }
        std::lock_guard lock(mu);
        handed.push_back(std::move(batch));
        cv.notify_one();
    }
    {
        std::lock_guard lock(mu);
        over = true;
        cv.notify_one();
    }
    writer.join();
}

TEST(SendQueue, OneWakeUpPerPark) {
    SendQueue q;
    std::vector<TakenFrames> out;
    // A new queue counts as parked: the first push must wake the writer.
    EXPECT_EQ(q.push(payloadOf(1)), SendQueue::Push::QueuedWake);
    EXPECT_EQ(q.push(payloadOf(2)), SendQueue::Push::Queued);
    EXPECT_FALSE(q.park());  // something is queued: take it first
    q.take(out, 10, SIZE_MAX);
    EXPECT_TRUE(q.park());
    EXPECT_EQ(q.push(payloadOf(3)), SendQueue::Push::QueuedWake);
    EXPECT_FALSE(q.close());  // already woken by the push
    q.take(out, 10, SIZE_MAX);
    EXPECT_FALSE(q.park());  // closed
}

// takeOrPark: takes what is queued without parking; finding nothing, it
// parks as park() does (the next push wakes the writer once), but never in a
// closed queue, whose end the writer must see.
TEST(SendQueue, TakeOrParkParksOnlyAnOpenEmptyQueue) {
    SendQueue q;
    std::vector<TakenFrames> out;
    bool parked = true;
    EXPECT_EQ(q.push(payloadOf(1)), SendQueue::Push::QueuedWake);
    EXPECT_EQ(q.takeOrPark(out, 10, SIZE_MAX, parked), 1u);
    EXPECT_FALSE(parked);
    EXPECT_EQ(q.push(payloadOf(2)), SendQueue::Push::Queued);  // not parked: no wake-up
    EXPECT_EQ(q.takeOrPark(out, 10, SIZE_MAX, parked), 1u);
    EXPECT_EQ(q.takeOrPark(out, 10, SIZE_MAX, parked), 0u);
    EXPECT_TRUE(parked);
    EXPECT_EQ(q.push(payloadOf(3)), SendQueue::Push::QueuedWake);
    EXPECT_EQ(q.push(payloadOf(4)), SendQueue::Push::Queued);
    EXPECT_FALSE(q.close());
    EXPECT_EQ(q.takeOrPark(out, 10, SIZE_MAX, parked), 2u);
    EXPECT_EQ(q.takeOrPark(out, 10, SIZE_MAX, parked), 0u);
    EXPECT_FALSE(parked);  // closed and drained: the writer's work is over
    EXPECT_TRUE(q.closedAndEmpty());
    EXPECT_EQ(out.size(), 4u);
}

// The queue's lock is a word of its own: contenders that spin and those that
// sleep on it all get it in turn, and never two at once (a plain counter under
// it comes out exact; the ThreadSanitizer build would flag the race).
TEST(SendQueue, LockExcludesEveryContender) {
    WordLock lock;
    std::uint64_t counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard guard(lock);
                const std::uint64_t seen = counter;
                if (i % 64 == 0) std::this_thread::yield();  // held while preempted: others sleep
                counter = seen + 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, std::uint64_t{kThreads} * kRounds);
}

TEST(SendQueue, ReferencesBalanceAcrossThreads) {
    // One producer (the hub) and one consumer (the writer) on the same payload:
    // every reference taken is given back, so the payload is freed exactly once
    // (the sanitizer builds would flag a double free or a leak).
    SendQueue q;
    Payload* shared = payloadOf(7);
    constexpr int kRounds = 20000;
    std::thread producer([&] {
        for (int i = 0; i < kRounds; ++i) {
            shared->addRef();
            while (q.push(shared) == SendQueue::Push::Full) std::this_thread::yield();
        }
        q.close();
    });
    int seen = 0;
    std::vector<TakenFrames> out;
    while (!q.closedAndEmpty() || seen < kRounds) {
        out.clear();
        seen += static_cast<int>(q.take(out, 64, SIZE_MAX));
    }
    producer.join();
    EXPECT_EQ(seen, kRounds);
    shared->release();
}

}  // namespace
}  // namespace quelvant
