// The one UTF-8 decoder of the server: the quoting of peer text (connection/quote.cpp) and the
// JSON decoders' UTF-8 repair (json_util.cpp) accept exactly the same sequences.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelvant::utf8 {

// Decodes the well-formed UTF-8 sequence at the front of `s` (RFC 3629, Unicode Table 3-7: no
// overlong forms, no surrogates, nothing above U+10FFFF) into `out`. Returns its length, or 0
// when the first byte starts none (a stray or invalid byte, a truncated or broken sequence).
// `s` must not be empty.
std::size_t decode(std::string_view s, char32_t& out) noexcept;

// The length decode() would return, when only the length is wanted.
inline std::size_t sequenceLength(std::string_view s) noexcept {
    char32_t ignored = 0;
    return decode(s, ignored);
}

}  // namespace quelvant::utf8
