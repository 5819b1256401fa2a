// quote(): which bytes pass through and how every other one is escaped; the
// refusal texts and log lines show peer bytes through it.
#include "connection/quote.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quelvant
