// The connection counts: which peers share a count, the two bounds, and that
// every slot is given back exactly once, from whichever thread ends it.
#include "connection/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quelvant {
namespace {

using Verdict = ConnCounts::Verdict;

boost::asio::ip::address addr(const char* text) {
    return boost::asio::ip::make_address(text);
}

struct SameKey {
    std::string name;
    const char* a;
    const char* b;
    bool same;
};

void PrintTo(const SameKey& c, std::ostream* os) {
    *os << c.name;
}

class ConnCountKeys : public testing::TestWithParam<SameKey> {};

TEST_P(ConnCountKeys, PeersThatShareACount) {
    const SameKey& c = GetParam();
    EXPECT_EQ(ConnCounts::keyOf(addr(c.a)) == ConnCounts::keyOf(addr(c.b)), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ConnCountKeys,
    testing::Values(SameKey{"V4MappedIsV4", "::ffff:192.0.2.7", "192.0.2.7", true},
                    SameKey{"V4PerAddress", "192.0.2.7", "192.0.2.8", false},
                    SameKey{"V6SameSlash64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:1:2:3", true},
                    SameKey{"V6OtherSlash64", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
                    // The v4-mapped form is not cut to a /64 like native IPv6.
                    SameKey{"V4MappedNotSlash64", "::ffff:192.0.2.7", "::ffff:10.0.0.1", false},
                    SameKey{"V6ZeroPrefixIsNotV4", "::c000:207", "192.0.2.7", false}),
    [](const auto& p) { return p.param.name; });

TEST(ConnCounts, PerAddressBound) {
    ConnCounts counts(0, 2);
    ConnSlot a1, a2, a3, b1;
    EXPECT_EQ(counts.admit(addr("192.0.2.1"), a1), Verdict::Admitted);
    EXPECT_EQ(counts.admit(addr("::ffff:192.0.2.1"), a2), Verdict::Admitted);
    EXPECT_EQ(counts.admit(addr("192.0.2.1"), a3), Verdict::AddressFull);
    EXPECT_EQ(counts.admit(addr("192.0.2.2"), b1), Verdict::Admitted);
    EXPECT_EQ(counts.total(), 3u);
    a1.release();
    a1.release();  // once only
    EXPECT_EQ(counts.from(addr("192.0.2.1")), 1u);
    EXPECT_EQ(counts.admit(addr("192.0.2.1"), a3), Verdict::Admitted);
    EXPECT_EQ(counts.total(), 3u);
}

TEST(ConnCounts, NodeBoundAndMovedSlots) {
    ConnCounts counts(2, 0);
    ConnSlot s1, s2, s3;
    EXPECT_EQ(counts.admit(addr("192.0.2.1"), s1), Verdict::Admitted);
    EXPECT_EQ(counts.admit(addr("192.0.2.2"), s2), Verdict::Admitted);
    EXPECT_EQ(counts.admit(addr("192.0.2.3"), s3), Verdict::NodeFull);
    {
        ConnSlot moved(std::move(s1));
        EXPECT_EQ(counts.total(), 2u);  // a move is no release
        s2 = std::move(moved);          // the slot s2 held is given back
        EXPECT_EQ(counts.total(), 1u);
    }
    EXPECT_EQ(counts.total(), 1u);
    s2.release();
    EXPECT_EQ(counts.total(), 0u);
}

TEST(ConnCounts, NothingCountedWithoutBounds) {
    ConnCounts counts(0, 0);
    ConnSlot s;
    EXPECT_EQ(counts.admit(addr("192.0.2.1"), s), Verdict::Admitted);
    EXPECT_EQ(counts.total(), 0u);
}

// Connections end on the I/O threads while the accept loop admits: every
// release lands, and an address whose last connection ended leaves no entry.
TEST(ConnCounts, ReleasesFromOtherThreadsAreExact) {
    constexpr int kThreads = 4, kPerThread = 500;
    ConnCounts counts(0, kThreads * kPerThread);
    std::vector<std::vector<ConnSlot>> slots(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string a = "2001:db8:0:" + std::to_string(i % 7) + "::" + std::to_string(t);
            slots[t].emplace_back();
            ASSERT_EQ(counts.admit(addr(a.c_str()), slots[t].back()), Verdict::Admitted);
        }
    }
    EXPECT_EQ(counts.total(), std::uint64_t{kThreads * kPerThread});
    std::vector<std::thread> enders;
    for (int t = 0; t < kThreads; ++t) enders.emplace_back([&slots, t] { slots[t].clear(); });
    // Meanwhile the accept loop goes on admitting and ending.
    for (int i = 0; i < 1000; ++i) {
        ConnSlot s;
        ASSERT_EQ(counts.admit(addr("2001:db8:0:3::9"), s), Verdict::Admitted);
    }
    for (auto& e : enders) e.join();
    EXPECT_EQ(counts.total(), 0u);
    for (int k = 0; k < 7; ++k) {
        const std::string a = "2001:db8:0:" + std::to_string(k) + "::1";
        EXPECT_EQ(counts.from(addr(a.c_str())), 0u);
    }
}

}  // namespace
}  // namespace quelvant
