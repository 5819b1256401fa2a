// quote() and the log's rendering of peer text: which bytes pass through, how
// every other one is escaped, and where a log line cuts a long one.
#include "connection/quote.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quelvant {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
    const char* name;
    std::string_view input;
    std::string_view expected;
};
void PrintTo(const QuoteCase& c, std::ostream* os) {
    *os << c.name;
}

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Renders) {
    EXPECT_EQ(quote(GetParam().input), GetParam().expected);
}

const QuoteCase kQuoteCases[] = {
    {"Empty", "", R"("")"},
    {"SingleByte", "A", R"("A")"},
    {"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"NamedEscapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"OtherControlsAsHex", "\x00\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"},
    {"ValidUtf8AsIs", "h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
     "\"h\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
    {"CombiningMarkAsIs", "e\xcc\x81", "\"e\xcc\x81\""},
    {"ReplacementCharacterAsIs", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    // Invalid UTF-8: every offending byte alone, lower-case hex.
    {"StrayContinuation", "a\x80z", R"("a\x80z")"},
    {"ByteFF", "\xff", R"("\xff")"},
    {"TruncatedTwoByte", "\xc3", R"("\xc3")"},
    {"TruncatedThreeByteThenAscii", "\xe2\x82z", R"("\xe2\x82z")"},
    {"BadContinuation", "\xc3\x28", R"("\xc3(")"},
    {"Overlong", "\xc0\xaf", R"("\xc0\xaf")"},
    {"OverlongThreeByte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
    {"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"AboveMax", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"LeadF5", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
    {"InvalidThenValid", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
    // Valid but not printable: \u or \U with the code point.
    {"C1Control", "\xc2\x85", R"("\u0085")"},
    {"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
    {"SoftHyphen", "\xc2\xad", R"("\u00ad")"},
    {"UnassignedBmp", "\xcd\xb8", R"("\u0378")"},
    {"LastOfPrintableRange", "\xcd\xb7", "\"\xcd\xb7\""},
    {"ZeroWidthSpace", "\xe2\x80\x8b", R"("\u200b")"},
    {"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
    {"ParagraphSeparator", "\xe2\x80\xa9", R"("\u2029")"},
    {"RightToLeftOverride", "\xe2\x80\xae", R"("\u202e")"},
    {"WordJoiner", "\xe2\x81\xa0", R"("\u2060")"},
    {"IdeographicSpace", "\xe3\x80\x80", R"("\u3000")"},
    {"PrivateUse", "\xee\x80\x80", R"("\ue000")"},
    {"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
    {"TagCharacter", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
    {"LastCodePoint", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
};

INSTANTIATE_TEST_SUITE_P(Table, QuoteTest, testing::ValuesIn(kQuoteCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Quote, PrintableAsciiPassesThroughExceptQuoteAndBackslash) {
    for (char c = 0x20; c < 0x7f; ++c) {
        if (c == '"' || c == '\\') continue;
        EXPECT_EQ(quote(std::string(1, c)), std::string("\"") + c + "\"") << int(c);
    }
}

// ---- peer text in a log line -------------------------------------------------

std::string logEscaped(std::string_view bytes) {
    std::string out;
    appendLogEscaped(out, bytes);
    return out;
}

class LogEscapeTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(LogEscapeTest, Renders) {
    EXPECT_EQ(logEscaped(GetParam().input), GetParam().expected);
}

const QuoteCase kLogEscapeCases[] = {
    // As the log always showed them: printable text as is, quote and backslash
    // included; \n \r \t by name, every other control byte as \xNN.
    {"Ascii", R"({"roomId":"a\"b","isBackend":true})", R"({"roomId":"a\"b","isBackend":true})"},
    {"NamedControls", "\n\r\t", R"(\n\r\t)"},
    {"OtherControls", "\x00\x07\x08\x0b\x0c\x1b\x1c\x1f\x7f"sv,
     R"(\x00\x07\x08\x0b\x0c\x1b\x1c\x1f\x7f)"},
    {"Accent", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"Cjk", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    {"Emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"CombiningMark", "e\xcc\x81", "e\xcc\x81"},
    {"ReplacementCharacter", "\xef\xbf\xbd", "\xef\xbf\xbd"},
    // Line breaks to readers that know Unicode, and the other C1 controls.
    {"NextLine", "a\xc2\x85z", R"(a\u0085z)"},
    {"LineSeparator", "a\xe2\x80\xa8z", R"(a\u2028z)"},
    {"ParagraphSeparator", "a\xe2\x80\xa9z", R"(a\u2029z)"},
    {"C1Csi", "\xc2\x9bK", R"(\u009bK)"},
    {"FirstC1", "\xc2\x80", R"(\u0080)"},
    {"LastC1", "\xc2\x9f", R"(\u009f)"},
    {"ForgedLine", "r\xc2\x85[10.9.8.7:4242] Registering backend for room admin",
     R"(r\u0085[10.9.8.7:4242] Registering backend for room admin)"},
    // Other characters quote() does not show as they are.
    {"NoBreakSpace", "\xc2\xa0", R"(\u00a0)"},
    {"RightToLeftOverride", "\xe2\x80\xae", R"(\u202e)"},
    {"ByteOrderMark", "\xef\xbb\xbf", R"(\ufeff)"},
    {"TagCharacter", "\xf3\xa0\x80\x81", R"(\U000e0001)"},
    // Not valid UTF-8: each offending byte alone.
    {"ByteFF", "a\xff", R"(a\xff)"},
    {"StrayContinuation", "\x85", R"(\x85)"},
    {"TruncatedAtTheEnd", "\xe2\x80", R"(\xe2\x80)"},
    {"OverlongSlash", "\xc0\xaf", R"(\xc0\xaf)"},
    {"OverlongNul", "\xc0\x80", R"(\xc0\x80)"},
    {"OverlongNextLine", "\xe0\x82\x85", R"(\xe0\x82\x85)"},
    {"OverlongFourByte", "\xf0\x82\x82\xac", R"(\xf0\x82\x82\xac)"},
    {"HighSurrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
    {"LowSurrogate", "\xed\xbf\xbf", R"(\xed\xbf\xbf)"},
    {"SurrogatePairAsTwoSequences", "\xed\xa0\xbd\xed\xb8\x80", R"(\xed\xa0\xbd\xed\xb8\x80)"},
    {"AboveMax", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
    {"InvalidThenValid", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
};

INSTANTIATE_TEST_SUITE_P(Table, LogEscapeTest, testing::ValuesIn(kLogEscapeCases),
                         [](const auto& p) { return std::string(p.param.name); });

void appendUtf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Over every code point: the log shows a character as it is exactly when
// quote() does (quote and backslash aside), and an escape is plain ASCII, so no
// line separator of any reader (str.splitlines: \n \r \v \f \x1c-\x1e, U+0085,
// U+2028, U+2029) survives into a line.
TEST(LogEscape, EscapesWhatQuoteEscapesAndNoLineSeparatorSurvives) {
    constexpr std::string_view kSeparators[] = {
        "\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    std::string in, out;
    int failures = 0;
    for (char32_t c = 0; c <= 0x10FFFF && failures < 5; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;  // not encodable: covered as bytes above
        in.clear();
        appendUtf8(in, c);
        out.clear();
        appendLogEscaped(out, in);
        // An escape is always longer than what it stands for.
        const bool quotedAsIs = quote(in).size() == in.size() + 2 || c == '"' || c == '\\';
        bool ok = (out == in) == quotedAsIs;
        if (out != in) {
            ok = ok && out.front() == '\\';
            for (unsigned char b : out) ok = ok && b >= 0x20 && b < 0x7f;
        } else {
            for (std::string_view sep : kSeparators) ok = ok && out.find(sep) == std::string::npos;
        }
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " logged as "
                          << out;
        }
    }
}

// ---- the cut of long peer text in a log line ----------------------------------

std::string times(std::size_t n, std::string_view piece) {
    std::string s;
    s.reserve(n * piece.size());
    for (std::size_t i = 0; i < n; ++i) s.append(piece.data(), piece.size());
    return s;
}

struct CutCase {
    const char* name;
    std::string input;
    std::string logged;  // appendLogEscaped
    std::string quoted;  // quoteForLog
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class LogCutTest : public testing::TestWithParam<CutCase> {};

TEST_P(LogCutTest, CutsAtWholeEscapesWithTheFullLength) {
    const CutCase& c = GetParam();
    EXPECT_EQ(logEscaped(c.input), c.logged);
    EXPECT_EQ(quoteForLog(c.input), c.quoted);
}

const std::string kA252 = times(252, "a"), kA253 = times(253, "a"), kA254 = times(254, "a"),
                  kA255 = times(255, "a"), kA256 = times(256, "a");

const CutCase kCutCases[] = {
    {"Empty", "", "", R"("")"},
    {"AtTheBound", kA256, kA256, '"' + kA256 + '"'},
    {"OneOver", kA256 + "b", kA256 + "...(257 bytes)", '"' + kA256 + "\"...(257 bytes)"},
    {"TextAfterAnEscapeCrossesTheBound", "\x01" + kA256, "\\x01" + kA252 + "...(257 bytes)",
     "\"\\x01" + kA252 + "\"...(257 bytes)"},
    {"EscapeEndsAtTheBound", kA252 + "\x01", kA252 + "\\x01", '"' + kA252 + "\\x01\""},
    {"EscapeWouldCrossTheBound", kA254 + "\x01", kA254 + "...(255 bytes)",
     '"' + kA254 + "\"...(255 bytes)"},
    {"InvalidByteWouldCrossTheBound", kA253 + "\xff", kA253 + "...(254 bytes)",
     '"' + kA253 + "\"...(254 bytes)"},
    {"UnicodeEscapeWouldCrossTheBound", kA252 + "\xe2\x80\xa8", kA252 + "...(255 bytes)",
     '"' + kA252 + "\"...(255 bytes)"},
    {"TwoByteCharacterWouldCrossTheBound", kA255 + "\xc3\xa9", kA255 + "...(257 bytes)",
     '"' + kA255 + "\"...(257 bytes)"},
    {"FourByteCharacterWouldCrossTheBound", kA253 + "\xf0\x9f\x98\x80", kA253 + "...(257 bytes)",
     '"' + kA253 + "\"...(257 bytes)"},
    // quote() names quote and backslash: its rendering is cut sooner.
    {"QuotesFitTheLogButNotTheQuoting", times(200, "\""), times(200, "\""),
     '"' + times(128, "\\\"") + "\"...(200 bytes)"},
    // A repaired room id of 32 KiB of invalid bytes, and the raw bytes themselves.
    {"HugeRepaired", times(32768, "\xef\xbf\xbd"), times(85, "\xef\xbf\xbd") + "...(98304 bytes)",
     '"' + times(85, "\xef\xbf\xbd") + "\"...(98304 bytes)"},
    {"HugeInvalid", times(32768, "\xff"), times(64, "\\xff") + "...(32768 bytes)",
     '"' + times(64, "\\xff") + "\"...(32768 bytes)"},
};

INSTANTIATE_TEST_SUITE_P(Table, LogCutTest, testing::ValuesIn(kCutCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LogCut, ShortTextIsQuotedAsBefore) {
    for (const QuoteCase& c : kQuoteCases) EXPECT_EQ(quoteForLog(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace quelvant
