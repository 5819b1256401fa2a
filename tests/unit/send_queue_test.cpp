// The bounded send queue between the hub and a connection's writer.
#include "relay/send_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quelvant {
namespace {

Payload* payloadOf(std::uint8_t tag) {
    Payload* p = Payload::create(1);
    p->data()[0] = tag;
    p->setSize(1);
    p->sealFrame(2);
    return p;
}

std::vector<std::uint8_t> tags(const std::vector<PayloadRef>& refs) {
    std::vector<std::uint8_t> out;
    for (const auto& r : refs) out.push_back(r->data()[0]);
    return out;
}

TEST(SendQueue, KeepsOrderAndRefusesPastTheBound) {
    SendQueue q;
    for (std::size_t i = 0; i < SendQueue::kCapacity; ++i)
        ASSERT_NE(q.push(payloadOf(static_cast<std::uint8_t>(i))), SendQueue::Push::Full);
    Payload* extra = payloadOf(0);
    EXPECT_EQ(q.push(extra), SendQueue::Push::Full);  // not taken: the caller keeps its reference
    extra->release();

    std::vector<PayloadRef> out;
    EXPECT_EQ(q.take(out, SendQueue::kCapacity, SIZE_MAX), SendQueue::kCapacity);
    ASSERT_EQ(out.size(), SendQueue::kCapacity);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]->data()[0], i % 256);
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
    std::vector<PayloadRef> out;
    q.take(out, 10, SIZE_MAX);
    EXPECT_EQ(tags(out), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_TRUE(q.closedAndEmpty());
    EXPECT_FALSE(q.park());  // a closed queue never parks the writer
}

TEST(SendQueue, BatchesAreCappedByCountAndBytes) {
    SendQueue q;
    for (std::uint8_t i = 0; i < 10; ++i) q.push(payloadOf(i));
    std::vector<PayloadRef> out;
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
    std::vector<PayloadRef> out;
    for (std::uint8_t i = 0; i < 3; ++i) q.push(payloadOf(i));
    q.take(out, 2, SIZE_MAX);  // the oldest now sits in the middle of the ring
    std::vector<Payload*> batch;
    for (int i = 3; i < 203; ++i) batch.push_back(payloadOf(static_cast<std::uint8_t>(i)));
    std::size_t taken = 0;
    EXPECT_EQ(q.push(batch.data(), batch.size(), &taken), SendQueue::Push::Queued);
    EXPECT_EQ(taken, batch.size());
    out.clear();
    EXPECT_EQ(q.take(out, SendQueue::kCapacity, SIZE_MAX), 201u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]->data()[0], i + 2);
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

TEST(SendQueue, OneWakeUpPerPark) {
    SendQueue q;
    std::vector<PayloadRef> out;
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
    std::vector<PayloadRef> out;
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
