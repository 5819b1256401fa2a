// What nodes of a cluster must agree on byte for byte: a room's partition
// (FNV-1a, the values computed independently), its key names, the frame head,
// and the epoch in a lease's value.
#include <gtest/gtest.h>

#include <string>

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
    otherType[1] = 2;
    for (const std::string& bad : {bytes.substr(0, kFrameHeadSize - 1), otherVersion, otherType})
        EXPECT_FALSE(decodeHead(bad));
}

TEST(ClusterWire, TheEpochOfALeaseIsAfterItsLastBar) {
    EXPECT_EQ(epochOfLease("node|a/1f/3|42"), 42u);
    for (const char* bad : {"node-42", "node|", "node|4x", "node|-1", "|"})
        EXPECT_FALSE(epochOfLease(bad)) << bad;
}

}  // namespace
}  // namespace quelvant::cluster
