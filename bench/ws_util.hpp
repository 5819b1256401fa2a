// Byte-level helpers of the load generator: the upgrade key check (SHA-1 + base64,
// RFC 6455 4.2.2), a fast xorshift generator, and building and reading client frames.
// No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quelvant::bench {

// s must be 1 to 31; a shift by 32 is undefined. Only 1, 5 and 30 are passed.
inline uint32_t rol32(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// One-shot SHA-1: the full 64-byte blocks are hashed straight from data, then the remainder is
// padded in tail.
inline void sha1(const uint8_t* data, size_t len, uint8_t out[20]) {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    // Expands one big-endian 64-byte block to 80 schedule words and runs the 80 rounds in four
    // groups of 20.
    auto block = [&h](const uint8_t* b) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 |
                   uint32_t(b[4 * i + 2]) << 8 | b[4 * i + 3];
        }
        for (int i = 16; i < 80; ++i) w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (bb & c) | (~bb & d);
                k = 0x5A827999u;
            } else if (i < 40) {
                f = bb ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (i < 60) {
                f = (bb & c) | (bb & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = bb ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            uint32_t t = rol32(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol32(bb, 30);
            bb = a;
            a = t;
        }
        h[0] += a;
        h[1] += bb;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    };
    size_t full = len / 64;
    for (size_t i = 0; i < full; ++i) block(data + 64 * i);
    // Two blocks of room, for when the remainder leaves no space for 0x80 plus the 8-byte length.
    uint8_t tail[128] = {};
    size_t rem = len - full * 64;
    std::memcpy(tail, data + full * 64, rem);
    tail[rem] = 0x80;
    // For example, 55 leftover bytes need 64 and fit one block; 56 need 65 and take two, as does a
    // 60-byte input.
    size_t tl = rem + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = uint64_t(len) * 8;
    // The bit length goes big-endian into the last 8 bytes of the padded tail.
    for (size_t i = 0; i < 8; ++i) tail[tl - 1 - i] = uint8_t(bits >> (8 * i));
    block(tail);
    if (tl == 128) block(tail + 64);
    for (size_t i = 0; i < 5; ++i) {
        for (size_t j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
    }
}

// Each 3 input bytes give 4 characters; missing bytes count as zero and their characters become
// '='. A 20-byte digest gives 7 groups, 28 characters ending in one '='.
inline std::string base64(const uint8_t* p, size_t n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0u) |
                     (i + 2 < n ? uint32_t(p[i + 2]) : 0u);
        s += kAlphabet[(v >> 18) & 63];
        s += kAlphabet[(v >> 12) & 63];
        s += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        s += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return s;
}

// Sec-WebSocket-Accept that a server must answer for `key` (RFC 6455 4.2.2, item 5.4).
inline std::string accept_key(std::string_view key) {
    std::string k(key);
    // The fixed GUID that RFC 6455 appends to the client key.
    k += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t d[20];
    sha1(reinterpret_cast<const uint8_t*>(k.data()), k.size(), d);
    return base64(d, 20);
}

struct XorShift {
    uint64_t s;
    // A zero state would stay zero forever, so a zero seed is replaced.
    explicit XorShift(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
};

inline void put_u64le(uint8_t* p, uint64_t v) {
    // Writes byte by byte, so the result does not depend on host byte order.
    for (size_t i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline uint64_t get_u64le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // x86-64 and arm64 Linux are little-endian
    return v;
}

// Appends one masked client frame with FIN set (RFC 6455 5.3: a client masks every frame).
// Returns the number of bytes appended.
inline size_t append_client_frame(std::string& out, uint8_t opcode, const uint8_t* payload,
                                  size_t n, uint32_t mask) {
    // Header size: 2 bytes, 4 with a 16-bit length or 10 with a 64-bit one, plus 4 mask bytes. For
    // example, n = 200 takes 4 + 4 + 200 = 208 bytes.
    size_t h = n < 126 ? 2 : n < 65536 ? 4 : 10;
    size_t start = out.size();
    out.resize(start + h + 4 + n);
    // Taken after the resize, so the pointer refers to the grown buffer.
    auto* f = reinterpret_cast<uint8_t*>(out.data() + start);
    f[0] = uint8_t(0x80 | opcode);
    if (n < 126) {
        f[1] = uint8_t(0x80 | n);
    } else if (n < 65536) {
        f[1] = 0x80 | 126;
        f[2] = uint8_t(n >> 8);
        f[3] = uint8_t(n);
    } else {
        f[1] = 0x80 | 127;
        for (size_t i = 0; i < 8; ++i) f[2 + i] = uint8_t(uint64_t(n) >> (56 - 8 * i));
    }
    // The key bytes are the mask's low byte first; the same bytes are written to the header and
    // applied to the payload.
    uint8_t key[4] = {uint8_t(mask), uint8_t(mask >> 8), uint8_t(mask >> 16), uint8_t(mask >> 24)};
    std::memcpy(f + h, key, 4);
    uint8_t* p = f + h + 4;
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(payload[i] ^ key[i & 3]);
    return h + 4 + n;
}

}  // namespace quelvant::bench
