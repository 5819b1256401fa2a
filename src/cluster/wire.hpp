// What nodes of a cluster agree on in Redis: the names of a room's keys and
// channel, and the frame every relayed message carries on that channel.
//
// A room's lease, epoch counter and channel share the hash tag {p<k>}, k a
// stable hash of the room's bytes modulo the cluster's partition count, so
// that they live in one Redis Cluster slot. The frame is a fixed head
// (version, type, epoch, sequence number, all big-endian) and the backend's
// payload as it is; or, for a run of consecutive messages (one publish for all
// of them), the messages as members get them: unmasked binary WebSocket
// frames back to back, the head's sequence number the first one's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvant::cluster {

// FNV-1a over the room's bytes: the same on every node, build and platform.
std::uint32_t partitionOf(std::string_view room, std::uint32_t partitions);

struct RoomKeys {
    std::string lease;    // "<owner>|<epoch>" while the room has a backend somewhere
    std::string epoch;    // counts the room's claims
    std::string channel;  // the backend's messages and its departure
};
RoomKeys keysOf(std::string_view room, std::uint32_t partitions);
// The room of a lease key, as keyspace notifications name it; nullopt for other keys.
std::optional<std::string> roomOfLeaseKey(std::string_view key);

// The Redis Cluster slot of a key: CRC16 (XMODEM) of its hash tag, the part
// between the first '{' and the next '}' when that is not empty, else of the
// whole key, modulo 16384.
inline constexpr std::uint16_t kSlots = 16384;
std::uint16_t keySlot(std::string_view key);

// The room of a room's channel; nullopt for other channels.
std::optional<std::string> roomOfChannel(std::string_view channel);

// The key holding the partition count every node of the cluster must share.
inline constexpr std::string_view kPartitionsKey = "relay:partitions";

enum class FrameType : std::uint8_t { Data = 0, BackendLeft = 1, Run = 2 };

struct FrameHead {
    FrameType type = FrameType::Data;
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;
};

inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeadSize = 18;  // version, type, epoch, sequence

// The head, written into `out` (kFrameHeadSize bytes).
void encodeHead(const FrameHead& head, char* out);
std::string encodeHead(const FrameHead& head);
// The head of a frame, nullopt when it is not one this version reads.
std::optional<FrameHead> decodeHead(std::string_view frame);

// The payloads of a Run frame's body (the frame less its head), in order,
// appended to `out`; false, and `out` as it was, when the body is not a run of
// final unmasked binary frames of up to 65535 bytes each with at least one.
bool splitRun(std::string_view body, std::vector<std::string_view>& out);

// "<owner>|<epoch>": the epoch of a lease's value, nullopt when malformed.
std::optional<std::uint64_t> epochOfLease(std::string_view value);

}  // namespace quelvant::cluster
