// The bytes of one client frame, shared by the frame reader's unit tests and the integration
// tests' raw client. Header-only, so that the unit tests take it without the server fixture.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qtest {

// The length field's form: the shortest that holds the length, or a longer one (which a
// reader must accept too).
enum class Len { Shortest, Bits16, Bits64 };

struct FrameSpec {
    bool fin = true;
    std::uint8_t rsv = 0;  // 0x40 0x20 0x10
    bool masked = true;
    Len len = Len::Shortest;
    // When set, the header declares this length whatever the payload holds.
    std::optional<std::uint64_t> declared{};
};

// A client frame; `key` masks the payload when s.masked.
inline std::string clientFrame(std::uint8_t opcode, std::string_view payload, const FrameSpec& s,
                               const std::array<char, 4>& key) {
    std::string f;
    f.push_back(static_cast<char>((s.fin ? 0x80 : 0) | s.rsv | opcode));
    const std::uint64_t n = s.declared.value_or(payload.size());
    const char m = s.masked ? char(0x80) : char(0);
    Len form = s.len;
    if (form == Len::Shortest)
        form = n <= 125 ? Len::Shortest : n <= 65535 ? Len::Bits16 : Len::Bits64;
    if (form == Len::Shortest) {
        f.push_back(static_cast<char>(m | static_cast<char>(n)));
    } else if (form == Len::Bits16) {
        f.push_back(static_cast<char>(m | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(m | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    if (!s.masked) return f.append(payload);
    f.append(key.data(), key.size());
    // Plain pointers: the unit tests build their tables (frames up to 1 MiB) before
    // main, unoptimised, and once per test process.
    const std::size_t at = f.size();
    f.resize(at + payload.size());
    const char k[4] = {key[0], key[1], key[2], key[3]};
    const char* in = payload.data();
    char* out = f.data() + at;
    for (std::size_t i = 0; i < payload.size(); ++i) out[i] = static_cast<char>(in[i] ^ k[i & 3]);
    return f;
}

}  // namespace qtest
