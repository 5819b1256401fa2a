// What nodes of a cluster must agree on byte for byte: a room's partition
// (FNV-1a, the values computed independently), its key names, the frame head,
// and the epoch in a lease's value.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cluster/wire.hpp"

namespace quelvant::cluster {
namespace {

using namespace std::string_literals;

TEST(ClusterWire, RoomsHashToTheSamePartitionOnEveryNode) {
    struct Case {
        std::string room;
        std::uint32_t partitions;
        std::uint32_t want;
    };
    for (const Case& c :
         {Case{"", 128, 69}, Case{"room", 128, 122}, Case{"\xff\0a"s, 128, 49},
          Case{"\xc3\xa9", 128, 65}, Case{"room", 1, 0}, Case{"room", 65536, 939340410u % 65536}}) {
        EXPECT_EQ(partitionOf(c.room, c.partitions), c.want) << c.room << " / " << c.partitions;
    }
}

TEST(ClusterWire, ARoomsKeysShareOneHashTagAndTheLeaseKeyNamesItsRoom) {
    const std::string room = "a}b:lease:c\0d"s;  // bytes that look like the key's own syntax
    const RoomKeys k = keysOf(room, 128);
    const std::string tag = "relay:{p" + std::to_string(partitionOf(room, 128)) + "}";
    EXPECT_EQ(k.lease, tag + ":lease:" + room);
    EXPECT_EQ(k.epoch, tag + ":epoch:" + room);
    EXPECT_EQ(k.channel, tag + ":r:" + room);
    EXPECT_EQ(roomOfLeaseKey(k.lease), room);
    for (const std::string& other : {k.epoch, k.channel, "relay:partitions"s, "lease:x"s})
        EXPECT_FALSE(roomOfLeaseKey(other)) << other;
}

TEST(ClusterWire, FrameHeadsRoundTripAndForeignOnesAreRejected) {
    const FrameHead h{FrameType::BackendLeft, 0x0102030405060708ull, 0xfffffffffffffffeull};
    const std::string bytes = encodeHead(h);
    ASSERT_EQ(bytes.size(), kFrameHeadSize);
    EXPECT_EQ(bytes, "\x01\x01\x01\x02\x03\x04\x05\x06\x07\x08\xff\xff\xff\xff\xff\xff\xff\xfe"s);
    auto back = decodeHead(bytes + "payload");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, h.type);
    EXPECT_EQ(back->epoch, h.epoch);
    EXPECT_EQ(back->seq, h.seq);
    std::string otherVersion = bytes;
    otherVersion[0] = 2;
    std::string otherType = bytes;
    otherType[1] = 3;
    for (const std::string& bad : {bytes.substr(0, kFrameHeadSize - 1), otherVersion, otherType})
        EXPECT_FALSE(decodeHead(bad));
}

// A run's body is its messages as members get them; a body that is not wholly
// such frames is refused whole, leaving what was split before untouched.
TEST(ClusterWire, ARunSplitsIntoItsPayloadsOrNotAtAll) {
    const std::string big(300, 'x');
    const std::string run =
        "\x82\x03"
        "abc"s +
        "\x82\x00"s + "\x82\x7e\x01\x2c"s + big;
    std::vector<std::string_view> out{"kept"};
    ASSERT_TRUE(splitRun(run, out));
    EXPECT_EQ(out, (std::vector<std::string_view>{"kept", "abc", "", big}));
    struct Case {
        const char* name;
        std::string body;
    };
    const Case bad[] = {
        {"empty", ""},
        {"truncated_head", "\x82"s},
        {"truncated_length", "\x82\x7e\x01"s},
        {"truncated_payload",
         "\x82\x05"
         "abc"s},
        {"trailing_byte",
         "\x82\x01"
         "a\x82"s},
        {"text",
         "\x81\x01"
         "a"s},
        {"not_final",
         "\x02\x01"
         "a"s},
        {"masked",
         "\x82\x81\x00\x00\x00\x00"
         "a"s},
        {"64_bit_length",
         "\x82\x7f\0\0\0\0\0\0\0\x01"
         "a"s},
    };
    for (const Case& c : bad) {
        std::vector<std::string_view> got{"kept"};
        EXPECT_FALSE(splitRun(c.body, got)) << c.name;
        EXPECT_EQ(got, (std::vector<std::string_view>{"kept"})) << c.name;
    }
}

TEST(ClusterWire, TheEpochOfALeaseIsAfterItsLastBar) {
    EXPECT_EQ(epochOfLease("node|a/1f/3|42"), 42u);
    for (const char* bad : {"node-42", "node|", "node|4x", "node|-1", "|"})
        EXPECT_FALSE(epochOfLease(bad)) << bad;
}

}  // namespace
}  // namespace quelvant::cluster
