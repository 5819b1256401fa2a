// Shared helpers of the config.json and handshake decoders: name matching, the pre-parse
// rewrite, error texts and the UTF-8 repair.
#include "json_util.hpp"

#include <boost/json/error.hpp>
#include <cstring>

#include "utf8.hpp"

namespace quelvant::jsonutil {
namespace {

constexpr bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

constexpr char asciiLower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gives a hex digit's value in either case and -1 for any other byte; hex4 stops on that -1.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four hex digits at `pos`, or -1.
long hex4(std::string_view text, std::size_t pos) noexcept {
    // The bounds check comes first so that text[pos + 3] is always in range. Four digits give at
    // most 0xFFFF, so the result never collides with -1; "00e9", for example, gives 233.
    if (pos + 4 > text.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int d = hexValue(text[pos + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

constexpr bool isHighSurrogate(long u) noexcept {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool isLowSurrogate(long u) noexcept {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// "invalid character 'x'" for printable ASCII and control bytes, "invalid byte 0xEF" otherwise.
std::string describeByte(unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // A byte of 0x80 or more is printed as two hex digits, high nibble first: 0xC3 gives "invalid
    // byte 0xC3".
    if (c >= 0x80) {
        return std::string("invalid byte 0x") + hex[c >> 4] + hex[c & 0xF];
    }
    std::string out = "invalid character '";
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // Other control bytes and DEL are escaped as two hex digits, so 0x01 prints as \x01.
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
    }
    out += '\'';
    return out;
}

}  // namespace

boost::json::parse_options parseOptions() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;
    return opt;
}

bool allSpace(std::string_view text) noexcept {
    for (char c : text) {
        if (!isSpace(c)) return false;
    }
    return true;
}

bool nameMatches(std::string_view name, std::string_view field) noexcept {
    // The byte-for-byte check comes first, so a name equal to the field always matches, even if it
    // holds non-ASCII bytes the folding loop would refuse.
    if (name == field) return true;
    std::size_t i = 0;
    for (char f : field) {
        if (i >= name.size()) return false;
        const char want = asciiLower(f);
        // An ASCII byte of the name matches one letter of the field. A non-ASCII byte matches only
        // the exact 2-byte U+017F for s or the 3-byte U+212A for k. A Kelvin sign followed by "ey"
        // is 5 bytes, and it matches "key" with i ending at 5.
        if (static_cast<unsigned char>(name[i]) < 0x80) {
            if (asciiLower(name[i]) != want) return false;
            ++i;
        } else if (want == 's' && name.substr(i, 2) == "\xC5\xBF") {  // U+017F LONG S
            i += 2;
        } else if (want == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            i += 3;
        } else {
            return false;
        }
    }
    // Any bytes of the name left after the field's last letter refuse the match, so "sizes" does
    // not match "size".
    return i == name.size();
}

void NameBuffer::append(std::string_view part) noexcept {
    if (tooLong_) return;
    // Written as a subtraction so the sum cannot overflow. Once set, tooLong_ stays set until
    // clear(), so later parts of that name are dropped.
    if (part.size() > sizeof buf_ - len_) {
        tooLong_ = true;
        return;
    }
    std::memcpy(buf_ + len_, part.data(), part.size());
    len_ += part.size();
}

std::optional<std::string> rewriteForParser(std::string_view text) {
    std::optional<std::string> out;
    // The copy of text is made only on the first edit, so unchanged input allocates nothing and
    // returns nullopt. Every edit has the same length as what it replaces, so offsets in the copy
    // equal those in text.
    auto edit = [&](std::size_t pos, std::string_view with) {
        if (!out) out.emplace(text);
        out->replace(pos, with.size(), with);
    };
    // A lexer just good enough to tell strings from numbers. It agrees with the parser up to
    // the first real syntax error, and edits after that point change nothing the parser reports.
    const std::size_t n = text.size();
    std::size_t i = 0;
    bool inString = false;
    while (i < n) {
        const char c = text[i];
        if (inString) {
            if (c == '"') {
                inString = false;
                ++i;
            } else if (c != '\\') {
                ++i;
            } else if (i + 1 < n && text[i + 1] == 'u' && hex4(text, i + 2) >= 0) {
                const long u = hex4(text, i + 2);
                if (isHighSurrogate(u)) {
                    const bool paired = i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                                        isLowSurrogate(hex4(text, i + 8));
                    if (paired) {
                        i += 12;
                        continue;
                    }
                    edit(i + 2, "FFFD");
                } else if (isLowSurrogate(u)) {
                    edit(i + 2, "FFFD");
                }
                i += 6;
            } else {
                i += 2;
            }
        } else if (c == '"') {
            inString = true;
            ++i;
        } else if (c == '-' || isDigit(c)) {
            std::size_t j = i + 1;
            while (j < n && (isDigit(text[j]) || text[j] == '.')) ++j;
            if (j < n && (text[j] == 'e' || text[j] == 'E')) {
                ++j;
                if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
                // digits marks the first exponent digit after any sign, and first skips leading
                // zeros, so 1e0000000005 counts one significant digit.
                std::size_t digits = j;
                while (j < n && isDigit(text[j])) ++j;
                std::size_t first = digits;
                while (first < j && text[first] == '0') ++first;
                // Up to nine significant digits stay within the parser's int exponent.
                if (j - first > 9) {
                    // The exponent digits become "0" followed by blanks of the same total length:
                    // 1e1234567890 becomes 1e0 and nine spaces, and the parser reads those spaces
                    // as white space.
                    std::string zero = "0";
                    zero.append(j - digits - 1, ' ');
                    edit(digits, zero);
                }
            }
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

std::string syntaxErrorText(const boost::json::error_code& ec, std::string_view text,
                            std::size_t offset) {
    const std::string at = " at offset " + std::to_string(offset);
    if (ec == boost::json::error::too_deep) {
        return "nesting deeper than " + std::to_string(kMaxDepth) + " levels" + at;
    }
    // An offset at or past the end means the parser ran out of input.
    if (offset >= text.size()) return "unexpected end of input" + at;
    std::string out = describeByte(static_cast<unsigned char>(text[offset]));
    if (ec == boost::json::error::expected_hex_digit) {
        out += " in \\u escape";
    } else if (ec == boost::json::error::illegal_leading_surrogate ||
               ec == boost::json::error::illegal_trailing_surrogate) {
        out += " in surrogate pair";
    } else if (ec == boost::json::error::exponent_overflow) {
        out += " in exponent";
    }
    return out + at;
}

std::string trailingDataText(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return "unexpected end of input at offset " + std::to_string(offset);
    return describeByte(static_cast<unsigned char>(text[offset])) +
           " after top-level value at offset " + std::to_string(offset);
}

void repairUtf8(std::string& text) {
    std::size_t i = 0;
    // Scans the valid prefix first, so text that is already valid returns without any copy.
    while (i < text.size()) {
        std::size_t len = utf8::sequenceLength(std::string_view(text).substr(i));
        if (len == 0) break;
        i += len;
    }
    if (i == text.size()) return;

    std::string out;
    // The extra 16 bytes leave room for a few replacements, each of which grows one byte into
    // three.
    out.reserve(text.size() + 16);
    out.append(text, 0, i);
    while (i < text.size()) {
        std::size_t len = utf8::sequenceLength(std::string_view(text).substr(i));
        // Each bad byte gets its own U+FFFD and the scan advances one byte, so two stray 0xFF
        // bytes become two replacements.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    text = std::move(out);
}

}  // namespace quelvant::jsonutil
