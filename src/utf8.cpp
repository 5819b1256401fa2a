/*
 * Decodes one UTF-8 sequence by mapping the lead byte to a length, payload mask and minimum value,
 * then folding in continuation bytes and rejecting overlong, surrogate or out-of-range results.
 */
#include "utf8.hpp"

namespace quelvant::utf8 {

std::size_t decode(std::string_view s, char32_t& out) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;  // the smallest value of that length: below it is overlong
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so this range starts at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        min = 0x80;
        out = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        min = 0x800;
        out = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        min = 0x10000;
        out = b0 & 0x07u;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        out = (out << 6) | (b & 0x3Fu);
    }
    // Example: E0 80 80 folds to 0, below the minimum 0x800, so it is rejected as overlong.
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return len;
}

}  // namespace quelvant::utf8
