// Handshake message decoding: tables of payloads and the InitPayload they give, or failure.
#include "connection/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "case_names.hpp"

namespace quelvant {
namespace {

using qtest::labelOf;

// Drives decodeInitPayload and redactTokens through parameterized gtest tables, where each row
// pairs a raw handshake payload with its expected outcome. HandshakeDecodes seeds the output with
// stale values and checks that a successful decode replaces both fields. HandshakeRejects checks
// that a failure returns a non-empty error starting with a given prefix. HandshakeToken decodes
// each payload with token decoding on and then off, and HandshakeRedact compares the logged form.
// kFffd holds the three bytes the decoder must emit for each invalid byte or unpaired surrogate,
// and labelOf is every table's gtest name generator.
const std::string kFffd = "\xEF\xBF\xBD";

// Concatenates n copies of s, giving an empty string for n of zero or less; the tables use it for
// long escaped keys and rooms and for runs of kFffd, e.g. repeat(kFffd, 4) is twelve bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One successful-decode row: the payload plus the RoomID and IsBackend it must leave in the
// output, which are empty and false where a member is absent or null.
struct DecodeCase {
    const char* label;
    std::string payload;
    std::string roomId;
    bool isBackend;
};

// Found by argument-dependent lookup, so gtest prints only a row's label instead of dumping
// payloads that reach 20000 bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.label;
}

class HandshakeDecodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HandshakeDecodes, Fields) {
    // The stale seeds show that decoding resets fields it does not find: the null row must yield
    // an empty RoomID and a false IsBackend, not keep these values.
    InitPayload out;
    out.RoomID = "stale";
    out.IsBackend = true;
    auto err = decodeInitPayload(GetParam().payload, out);
    // The streamed message is evaluated only when the assertion fails, which is exactly when err
    // holds a value, so the dereference only happens when there is an error string to print.
    ASSERT_FALSE(err.has_value()) << *err;
    EXPECT_EQ(out.RoomID, GetParam().roomId);
    EXPECT_EQ(out.IsBackend, GetParam().isBackend);
}

// Basic shapes: a top-level null, with or without surrounding whitespace, decodes to the defaults,
// and only members of the top-level object are read, so the nested roomId 5 and the string
// isBackend in others_ignored neither set a field nor raise a type error.
INSTANTIATE_TEST_SUITE_P(
    Fields, HandshakeDecodes,
    ::testing::Values(
        DecodeCase{"backend", R"({"roomId":"r1","isBackend":true})", "r1", true},
        DecodeCase{"client", R"({"isBackend":false,"roomId":"r1"})", "r1", false},
        DecodeCase{"null", "null", "", false},
        DecodeCase{"null_with_space", " \r\n\tnull \n", "", false},
        DecodeCase{"empty_object", "{}", "", false},
        DecodeCase{"empty_room", R"({"roomId":""})", "", false},
        DecodeCase{"white_space_around", "\n { \"roomId\" : \"a\" } \r\n\t", "a", false},
        DecodeCase{"null_fields", R"({"roomId":null,"isBackend":null})", "", false},
        DecodeCase{"others_ignored",
                   R"({"x":{"roomId":5},"y":[1,{"isBackend":"no"}],"z":1.5e3,"roomId":"r"})", "r",
                   false}),
    labelOf);

INSTANTIATE_TEST_SUITE_P(
    KeyMatching, HandshakeDecodes,
    ::testing::Values(
        DecodeCase{"upper_case", R"({"ROOMID":"r","ISBACKEND":true})", "r", true},
        DecodeCase{"mixed_case", R"({"RoomId":"r","isbackend":true})", "r", true},
        DecodeCase{"escaped_key", R"({"room\u0049d":"r","\u0069sBackend":true})", "r", true},
        DecodeCase{"long_s",
                   "{\"i\xC5\xBF"
                   "Backend\":true}",
                   "", true},
        DecodeCase{"kelvin_sign",
                   "{\"isBac\xE2\x84\xAA"
                   "end\":true}",
                   "", true},
        DecodeCase{"kelvin_sign_escaped", R"({"isBac\u212Aend":true})", "", true},
        // U+0130 and U+0131 fold to no ASCII letter; Greek omicron is not o.
        DecodeCase{"dotted_and_dotless_i",
                   "{\"room\xC4\xB0"
                   "d\":\"x\",\"\xC4\xB1sBackend\":true}",
                   "", false},
        DecodeCase{"near_names", "{\"roomId \":\"a\",\"r\xCE\xBFomId\":\"b\",\"roomIds\":\"c\"}",
                   "", false},
        DecodeCase{"long_key_ignored", "{\"" + std::string(5000, 'a') + "\":1,\"roomId\":\"r\"}",
                   "r", false},
        DecodeCase{"long_escaped_key_ignored",
                   "{\"" + repeat("\\u0061", 2000) + "\":1,\"roomId\":\"r\"}", "r", false}),
    labelOf);

// For repeated members the last non-null value wins, also across spellings that fold together;
// null leaves the earlier value, and a shorter later room replaces the whole string, so abcdef
// then x gives x rather than xbcdef.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, HandshakeDecodes,
    ::testing::Values(
        DecodeCase{"second_room_wins", R"({"roomId":"a","roomId":"b"})", "b", false},
        DecodeCase{"folded_duplicate_wins", R"({"roomId":"a","ROOMID":"b"})", "b", false},
        DecodeCase{"shorter_second_room", R"({"roomId":"abcdef","roomId":"x"})", "x", false},
        DecodeCase{"null_keeps_room", R"({"roomId":"a","roomId":null})", "a", false},
        DecodeCase{"null_keeps_backend", R"({"isBackend":true,"isBackend":null})", "", true},
        DecodeCase{"false_after_true", R"({"isBackend":true,"isBackend":false})", "", false}),
    labelOf);

// Values come out as UTF-8: escapes are decoded, raw valid UTF-8 is copied, and each unpaired
// surrogate becomes one kFffd without swallowing the next escape, so a high surrogate followed by
// a full pair gives kFffd plus the pair's four bytes. Invalid raw UTF-8 is replaced byte by byte:
// two bytes of a cut sequence give two kFffd, a four-byte sequence above the maximum gives four.
// An exponent too large to represent in another member is no error.
INSTANTIATE_TEST_SUITE_P(
    Strings, HandshakeDecodes,
    ::testing::Values(
        DecodeCase{"escapes", R"({"roomId":"a\"b\\c\/d\n\t\u00e9"})", "a\"b\\c/d\n\t\xC3\xA9",
                   false},
        DecodeCase{"surrogate_pair", R"({"roomId":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80", false},
        DecodeCase{"raw_utf8_kept", "{\"roomId\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false},
        DecodeCase{"lone_high_surrogate", R"({"roomId":"a\uD800b"})", "a" + kFffd + "b", false},
        DecodeCase{"lone_low_surrogate", R"({"roomId":"\uDC00"})", kFffd, false},
        DecodeCase{"high_then_other_escape", R"({"roomId":"\uD800\u0041"})", kFffd + "A", false},
        DecodeCase{"high_then_pair", R"({"roomId":"\uD800\uD800\uDC00"})",
                   kFffd + "\xF0\x90\x80\x80", false},
        DecodeCase{"high_then_newline_escape", R"({"roomId":"\uDBFF\n"})", kFffd + "\n", false},
        DecodeCase{"invalid_byte",
                   "{\"roomId\":\"a\xFF"
                   "b\"}",
                   "a" + kFffd + "b", false},
        DecodeCase{"cut_sequence_per_byte", "{\"roomId\":\"\xE2\x82\"}", kFffd + kFffd, false},
        DecodeCase{"overlong_per_byte", "{\"roomId\":\"\xC0\x80\"}", kFffd + kFffd, false},
        DecodeCase{"utf8_surrogate_per_byte", "{\"roomId\":\"\xED\xA0\x80\"}",
                   kFffd + kFffd + kFffd, false},
        DecodeCase{"above_max_per_byte", "{\"roomId\":\"\xF4\x90\x80\x80\"}", repeat(kFffd, 4),
                   false},
        DecodeCase{"invalid_before_escape", "{\"roomId\":\"\xC3\\u00e9\"}", kFffd + "\xC3\xA9",
                   false},
        DecodeCase{"long_escaped_room", "{\"roomId\":\"" + repeat("\\u00e9", 3000) + "\"}",
                   repeat("\xC3\xA9", 3000), false},
        DecodeCase{"long_raw_room", "{\"roomId\":\"" + std::string(20000, 'r') + "\"}",
                   std::string(20000, 'r'), false},
        DecodeCase{"huge_exponent_elsewhere", R"({"n":-1.5E+9999999999999,"roomId":"r"})", "r",
                   false}),
    labelOf);

// One refusal row; the test checks only that the error is non-empty and, when prefix is set, that
// it starts with it.
struct RejectCase {
    const char* label;
    std::string payload;
    const char* prefix;  // start of the error text, or nullptr
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.label;
}

class HandshakeRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(HandshakeRejects, Fails) {
    InitPayload out;
    auto err = decodeInitPayload(GetParam().payload, out);
    // Printing the room on failure shows what was decoded from a payload that should have been
    // refused.
    ASSERT_TRUE(err.has_value()) << "decoded room " << out.RoomID;
    EXPECT_FALSE(err->empty());
    if (GetParam().prefix) {
        // rfind with start position 0 can only match at offset 0, so this is a starts-with test
        // returning 0 or npos.
        EXPECT_EQ(err->rfind(GetParam().prefix, 0), 0u) << *err;
    }
}

// Empty or blank input, a cut value and a cut escape all report an unexpected end; anything but
// whitespace after the top-level value is refused, a byte order mark fails at offset 0, and 10000
// nested arrays inside an ignored member exceed the nesting limit. The type_then rows show the
// whole input is parsed before a type error is reported, since the later syntax error is the one
// returned.
INSTANTIATE_TEST_SUITE_P(
    Syntax, HandshakeRejects,
    ::testing::Values(
        RejectCase{"empty", "", "unexpected end of JSON input"},
        RejectCase{"white_space_only", " \n", "unexpected end of JSON input"},
        RejectCase{"cut_object", R"({"roomId":"a")", "unexpected end of JSON input"},
        RejectCase{"cut_number", "1.", "unexpected end of JSON input"},
        RejectCase{"cut_after_lone_surrogate", R"({"roomId":"\uD800")",
                   "unexpected end of JSON input"},
        RejectCase{"two_objects", R"({"roomId":"a"} {"roomId":"b"})",
                   "invalid character '{' after top-level value"},
        RejectCase{"garbage_after", "null x", "invalid character 'x' after top-level value"},
        RejectCase{"nul_after", std::string("{}\0", 3), "invalid character '\\x00' after"},
        RejectCase{"byte_order_mark", "\xEF\xBB\xBF{}", "invalid byte 0xEF at offset 0"},
        RejectCase{"trailing_comma", R"({"roomId":"a",})", "invalid character '}'"},
        RejectCase{"control_in_string", "{\"roomId\":\"a\nb\"}", "invalid character '\\n'"},
        RejectCase{"bad_escape", R"({"roomId":"\x41"})", "invalid character 'x'"},
        RejectCase{"bad_unicode_escape", R"({"roomId":"\u12G4"})", "invalid character 'G'"},
        RejectCase{"invalid_byte_outside_string", "{\"roomId\":\"a\"\xFF}", "invalid byte 0xFF"},
        // A syntax error outranks a type error found before it.
        RejectCase{"type_then_syntax", R"({"roomId":5,})", "invalid character '}'"},
        RejectCase{"type_then_garbage", R"({"roomId":5} x)", "invalid character 'x'"},
        RejectCase{"too_deep", "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
                   "nesting deeper"}),
    labelOf);

// Type errors name the member in its canonical spelling even when the key was ROOMID, and a
// top-level value that is neither an object nor null is reported as handshake. A wrong type fails
// the decode whether it comes before or after a good value for the same member, unlike null, which
// is skipped.
INSTANTIATE_TEST_SUITE_P(
    Types, HandshakeRejects,
    ::testing::Values(
        RejectCase{"room_number", R"({"roomId":5})", "roomId: cannot take a number"},
        RejectCase{"room_bool", R"({"ROOMID":true})", "roomId: cannot take a boolean"},
        RejectCase{"room_array", R"({"roomId":["a"]})", "roomId: cannot take an array"},
        RejectCase{"room_object", R"({"roomId":{"roomId":"a"}})", "roomId: cannot take an object"},
        RejectCase{"backend_string", R"({"isBackend":"true"})", "isBackend: cannot take a string"},
        RejectCase{"backend_number", R"({"isBackend":1})", "isBackend: cannot take a number"},
        RejectCase{"later_bad_duplicate", R"({"roomId":"a","roomId":5})", "roomId: "},
        RejectCase{"bad_then_good", R"({"isBackend":0,"isBackend":true})", "isBackend: "},
        RejectCase{"top_array", R"([{"roomId":"a"}])", "handshake: cannot take an array"},
        RejectCase{"top_string", R"("roomId")", "handshake: cannot take a string"},
        RejectCase{"top_number", "5", "handshake: cannot take a number"},
        RejectCase{"top_bool", "true", "handshake: cannot take a boolean"}),
    labelOf);

// With tokens configured, "token" is a member like "roomId": same name matching, the last value
// counts, null leaves it as it was, and any other type is the usual type error.
struct TokenCase {
    const char* label;
    std::string payload;
    std::optional<std::string> token;  // nullopt: the payload is refused
    const char* error = nullptr;       // start of the error text when refused
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.label;
}

class HandshakeToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(HandshakeToken, Decodes) {
    const TokenCase& c = GetParam();
    InitPayload out;
    // withToken turns on decoding of the token member; the second decode below omits it.
    auto err = decodeInitPayload(c.payload, out, /*withToken=*/true);
    // A refused row checks only the error prefix and returns, so the plain decode below runs only
    // for rows that decode with tokens.
    if (!c.token) {
        ASSERT_TRUE(err.has_value()) << "decoded token " << out.Token;
        EXPECT_EQ(err->rfind(c.error, 0), 0u) << *err;
        return;
    }
    ASSERT_FALSE(err.has_value()) << *err;
    EXPECT_EQ(out.Token, *c.token);
    // Every accepted row carries roomId r, so this confirms the other members still decode
    // alongside the token.
    EXPECT_EQ(out.RoomID, "r");
    // Without tokens configured the member is ignored, whatever it holds.
    InitPayload plain;
    // The same payload with token decoding off must still succeed, leave Token empty and give
    // RoomID r, so the token member is passed over like any unknown member.
    ASSERT_FALSE(decodeInitPayload(c.payload, plain).has_value());
    EXPECT_EQ(plain.Token, "");
    EXPECT_EQ(plain.RoomID, "r");
}

// Accepted rows show the token follows the roomId rules: case-insensitive and escaped names, last
// value wins, null keeps the earlier value, position against roomId does not matter, and a token
// inside a nested object is not read. Each refused row expects the full type-error wording,
// including the wanted type.
INSTANTIATE_TEST_SUITE_P(
    Token, HandshakeToken,
    ::testing::Values(
        TokenCase{"plain", R"({"roomId":"r","token":"a.b.c"})", "a.b.c"},
        TokenCase{"absent", R"({"roomId":"r"})", ""},
        TokenCase{"null", R"({"roomId":"r","token":null})", ""},
        TokenCase{"upper_case", R"({"roomId":"r","TOKEN":"a.b.c"})", "a.b.c"},
        TokenCase{"escaped_name_and_value", R"({"roomId":"r","to\u006Ben":"a\u002eb.c"})", "a.b.c"},
        TokenCase{"kelvin_sign",
                  "{\"roomId\":\"r\",\"to\xE2\x84\xAA"
                  "en\":\"t\"}",
                  "t"},
        TokenCase{"last_wins", R"({"token":"first.long.one","roomId":"r","Token":"x.y.z"})",
                  "x.y.z"},
        TokenCase{"null_keeps_earlier", R"({"token":"a.b.c","roomId":"r","token":null})", "a.b.c"},
        TokenCase{"room_after_token", R"({"token":"a.b.c","roomId":"r"})", "a.b.c"},
        TokenCase{"nested_ignored", R"({"x":{"token":"n.n.n"},"roomId":"r"})", ""},
        TokenCase{"number", R"({"roomId":"r","token":5})", std::nullopt,
                  "token: cannot take a number, want a string"},
        TokenCase{"array", R"({"roomId":"r","token":["a.b.c"]})", std::nullopt,
                  "token: cannot take an array, want a string"},
        TokenCase{"object", R"({"roomId":"r","token":{}})", std::nullopt,
                  "token: cannot take an object, want a string"},
        TokenCase{"bool", R"({"roomId":"r","token":true})", std::nullopt,
                  "token: cannot take a boolean, want a string"}),
    labelOf);

// The logged form of a handshake while tokens are configured.
struct RedactCase {
    const char* label;
    std::string payload;
    std::optional<std::string> shown;  // nullopt: shown as it is
};

void PrintTo(const RedactCase& c, std::ostream* os) {
    *os << c.label;
}

class HandshakeRedact : public ::testing::TestWithParam<RedactCase> {};

// redactTokens returns nullopt when it replaced nothing, so rows such as none and literals_kept
// compare against an empty optional rather than the payload.
TEST_P(HandshakeRedact, HidesEveryToken) {
    EXPECT_EQ(redactTokens(GetParam().payload), GetParam().shown);
}

// Only values of members whose name matches token, at any depth and however cased or escaped, are
// replaced; the same word as a value or inside an escaped quote is left alone. A string keeps its
// quotes around [redacted], an array or bare word is replaced whole without quotes, and null,
// numbers and booleans are kept. A cut-off string is replaced through the end of the input with no
// closing quote added, while a key with no value or non-JSON text is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Redact, HandshakeRedact,
    ::testing::Values(
        RedactCase{"none", R"({"roomId":"r","isBackend":true})", std::nullopt},
        RedactCase{"not_json", "token", std::nullopt},
        RedactCase{"token_as_a_value", R"({"roomId":"token","x":["token"]})", std::nullopt},
        RedactCase{"escaped_quote_before", R"({"roomId":"a\"token\":\"b"})", std::nullopt},
        RedactCase{"plain", R"({"roomId":"r","token":"a.b.c"})",
                   R"({"roomId":"r","token":"[redacted]"})"},
        RedactCase{"space_around_colon", "{\"token\" \t:\n \"a.b.c\" }",
                   "{\"token\" \t:\n \"[redacted]\" }"},
        RedactCase{"escapes_in_value", R"({"token":"a\u002eb\"c\\"})", R"({"token":"[redacted]"})"},
        RedactCase{
            "escaped_and_folded_names",
            R"({"to\u006Ben":"a","TOKEN":"b","to\u212Aen":"c","tokens":"d"})",
            R"({"to\u006Ben":"[redacted]","TOKEN":"[redacted]","to\u212Aen":"[redacted]","tokens":"d"})"},
        RedactCase{"nested", R"({"x":{"token":"a"},"y":[{"token":"b"}]})",
                   R"({"x":{"token":"[redacted]"},"y":[{"token":"[redacted]"}]})"},
        RedactCase{"cut_off_value", R"({"token":"a.b)", R"({"token":"[redacted])"},
        RedactCase{"cut_off_escape", R"({"token":"a.b\)", R"({"token":"[redacted])"},
        RedactCase{"array_value", R"({"token":["a",{"b":"]"}],"roomId":"r"})",
                   R"({"token":[redacted],"roomId":"r"})"},
        RedactCase{"bare_word", R"({"token":a.b.c,"roomId":"r"})",
                   R"({"token":[redacted],"roomId":"r"})"},
        RedactCase{"literals_kept", R"({"token":null,"TOKEN":5,"Token":false})", std::nullopt},
        RedactCase{"key_without_value", R"({"token":)", std::nullopt},
        RedactCase{"long_name_no_match", "{\"" + std::string(100, 't') + "\":\"a\"}",
                   std::nullopt}),
    labelOf);

}  // namespace
}  // namespace quelvant
