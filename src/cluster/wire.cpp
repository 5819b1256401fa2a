/*
 * Names a room's Redis keys and channel, and writes and reads the bytes of a relayed frame. keysOf
 * puts one hash tag built from partitionOf in front of every room key, so keySlot maps them all to
 * one slot, and roomOfLeaseKey and roomOfChannel turn those names back into the room. Frame heads
 * are fixed big-endian bytes, splitRun cuts a Run body into its WebSocket payloads, and
 * epochOfLease reads a lease value's number.
 */
#include "cluster/wire.hpp"

#include <charconv>

namespace quelvant::cluster {

namespace {

constexpr std::string_view kLeaseInfix = ":lease:";

// A room whose partitionOf is 3 gets the tag "relay:{p3}", so its lease, epoch and channel names
// all hash on "p3".
std::string tagOf(std::string_view room, std::uint32_t partitions) {
    return "relay:{p" + std::to_string(partitionOf(room, partitions)) + "}";
}

// Most significant byte first: v = 0x0102 puts 0x01 in out[6], 0x02 in out[7] and zeros before
// them.
void putU64(char* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
}

std::uint64_t getU64(const char* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}

}  // namespace

std::uint32_t partitionOf(std::string_view room, std::uint32_t partitions) {
    // The 32-bit FNV-1a offset basis and prime; the multiplication wraps modulo 2^32, so every
    // platform gets the same hash.
    std::uint32_t h = 2166136261u;
    for (char c : room) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    // Zero partitions give partition 0 rather than a division by zero.
    return partitions == 0 ? 0 : h % partitions;
}

std::uint16_t keySlot(std::string_view key) {
    if (const auto open = key.find('{'); open != std::string_view::npos) {
        const auto close = key.find('}', open + 1);
        // Only a non-empty tag counts: "a{}b" hashes the whole key, and "{x}{y}" hashes "x".
        if (close != std::string_view::npos && close > open + 1)
            key = key.substr(open + 1, close - open - 1);
    }
    std::uint16_t crc = 0;
    for (char c : key) {
        crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(c) << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    // 16384 is a power of two, so this keeps the CRC's low 14 bits.
    return crc % kSlots;
}

RoomKeys keysOf(std::string_view room, std::uint32_t partitions) {
    const std::string tag = tagOf(room, partitions);
    RoomKeys k;
    k.lease.append(tag).append(kLeaseInfix).append(room);
    k.epoch.append(tag).append(":epoch:").append(room);
    k.channel.append(tag).append(":r:").append(room);
    return k;
}

std::optional<std::string> roomOfLeaseKey(std::string_view key) {
    // relay:{p<k>}:lease:<room>
    constexpr std::string_view kStart = "relay:{p";
    if (!key.starts_with(kStart)) return std::nullopt;
    // The partition number between "{p" and '}' is not checked; "relay:{p3}:lease:chat" gives
    // "chat", and the room may itself hold ':' or '}'.
    const auto close = key.find('}', kStart.size());
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = key.substr(close + 1);
    if (!rest.starts_with(kLeaseInfix)) return std::nullopt;
    return std::string(rest.substr(kLeaseInfix.size()));
}

std::optional<std::string> roomOfChannel(std::string_view channel) {
    // relay:{p<k>}:r:<room>
    constexpr std::string_view kStart = "relay:{p";
    if (!channel.starts_with(kStart)) return std::nullopt;
    const auto close = channel.find('}', kStart.size());
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = channel.substr(close + 1);
    if (!rest.starts_with(":r:")) return std::nullopt;
    return std::string(rest.substr(3));
}

void encodeHead(const FrameHead& head, char* out) {
    out[0] = static_cast<char>(kFrameVersion);
    out[1] = static_cast<char>(head.type);
    putU64(out + 2, head.epoch);
    putU64(out + 10, head.seq);
}

std::string encodeHead(const FrameHead& head) {
    std::string s(kFrameHeadSize, '\0');
    encodeHead(head, s.data());
    return s;
}

std::optional<FrameHead> decodeHead(std::string_view frame) {
    if (frame.size() < kFrameHeadSize || static_cast<std::uint8_t>(frame[0]) != kFrameVersion)
        return std::nullopt;
    const auto type = static_cast<std::uint8_t>(frame[1]);
    // Types past Run are refused, so the cast below always names a FrameType.
    if (type > static_cast<std::uint8_t>(FrameType::Run)) return std::nullopt;
    FrameHead h;
    h.type = static_cast<FrameType>(type);
    h.epoch = getU64(frame.data() + 2);
    h.seq = getU64(frame.data() + 10);
    return h;
}

bool splitRun(std::string_view body, std::vector<std::string_view>& out) {
    const std::size_t before = out.size();
    std::size_t at = 0;
    while (at < body.size()) {
        // FIN and binary; no mask bit; 7-bit length or 126 and 16 bits.
        if (body.size() - at < 2 || static_cast<std::uint8_t>(body[at]) != 0x82) break;
        std::size_t len = static_cast<std::uint8_t>(body[at + 1]);
        std::size_t headSize = 2;
        if (len == 126) {
            if (body.size() - at < 4) break;
            len = (std::size_t{static_cast<std::uint8_t>(body[at + 2])} << 8) |
                  static_cast<std::uint8_t>(body[at + 3]);
            headSize = 4;
        } else if (len > 126) {
            break;  // a mask or a 64-bit length: never in a run
        }
        // The size checks above make body.size() - at at least headSize, so this cannot wrap.
        if (body.size() - at - headSize < len) break;
        out.push_back(body.substr(at + headSize, len));
        at += headSize + len;
    }
    // A run must take the whole body and hold at least one frame: an empty body or trailing bytes
    // roll `out` back.
    if (at == body.size() && out.size() > before) return true;
    out.resize(before);
    return false;
}

std::optional<std::uint64_t> epochOfLease(std::string_view value) {
    // The last '|' is taken, so an owner may contain '|': "n|1|42" gives 42.
    const auto bar = value.rfind('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::uint64_t e = 0;
    const char* first = value.data() + bar + 1;
    const char* last = value.data() + value.size();
    auto [p, ec] = std::from_chars(first, last, e);
    // "n1|" (nothing after the bar), "n1|4x" (bytes left over) and values beyond 64 bits all give
    // nullopt.
    if (ec != std::errc() || p != last || first == last) return std::nullopt;
    return e;
}

}  // namespace quelvant::cluster
