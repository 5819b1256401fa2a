// The HTTP side as pure functions: raw request texts go through Beast's parser,
// as on the wire, then into the upgrade checks, the server's own answers and
// the serializer.
#include "connection/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <string_view>

namespace quelvant::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Exercises the pure HTTP helpers checkUpgrade, switchingProtocols, checkRequestLine,
// serverAnswer, cleanPath and serialize. A request is written as raw text by request or withKey,
// turned into a Beast request header by parseRequest, and that header goes to the function under
// test; serialized responses are read back by parseResponse into a Parsed record. Most checks are
// tables of case structs instantiated with gtest and named by their name field. parseRequest
// reports a parse error or an unfinished header through non-fatal expectations and still returns
// what the parser holds, so a bad raw text fails its own case.
bhttp::request_header<> parseRequest(std::string_view raw) {
    bhttp::request_parser<bhttp::empty_body> parser;
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    EXPECT_FALSE(ec) << ec.message() << " in:\n" << raw;
    EXPECT_TRUE(parser.is_header_done()) << raw;
    return parser.get().base();
}

// A request with the given start line and header lines (each ending in CRLF).
std::string request(std::string_view startLine, std::string_view headers) {
    // Header lines already end in CRLF, so the added CRLF is the blank line that ends the header
    // block; with no headers the text is the start line followed by two CRLFs.
    return std::string(startLine) + "\r\n" + std::string(headers) + "\r\n";
}

// Every accepted row built with this key expects kRfcAccept, and switchingProtocols is tested with
// the same accept value.
constexpr std::string_view kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // RFC 6455 1.3

// The Host line is the first nine bytes of kUpgrade and so of kValid, which is why the NoHost row
// uses kValid.substr(9).
const std::string kUpgrade = "Host: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
const std::string kVersion = "Sec-WebSocket-Version: 13\r\n";
const std::string kKey = "Sec-WebSocket-Key: " + std::string(kRfcKey) + "\r\n";
// kValid passes every upgrade check; refusal and acceptance rows build on it or on its parts.
const std::string kValid = kUpgrade + kVersion + kKey;

// ---- checkUpgrade: refusals ------------------------------------------------

struct RefusalCase {
    const char* name;
    std::string raw;
    // Expected response status; the text is also the expected log text, and the body is the text
    // plus a newline.
    unsigned status;
    std::string text;
    Headers extra;  // besides Content-Type and X-Content-Type-Options
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// The extra headers of the 426 answers to a missing Connection or Upgrade token; the 426 for an
// HTTP/1.0 request carries none.
const Headers kUpgradeHeaders = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
// A check-8 text is kBadKey, then the key in quotes, then kKeyRule.
const std::string kBadKey = "WebSocket protocol violation: invalid Sec-WebSocket-Key ";
const std::string kKeyRule = ", must be a 16 byte base64 encoded string";

// A request that passes checks 1 to 5, with this Sec-WebSocket-Key line.
std::string withKey(std::string_view key, std::string_view more = "") {
    // Connection, Upgrade and version lines come before the key, so only the key decides among the
    // checks up to 8; more follows the key line, which lets TwoValidKeys add a second key line and
    // KeyBeforeOrigin add an Origin line that check 9 would refuse.
    return request("GET / HTTP/1.1", kUpgrade + kVersion + "Sec-WebSocket-Key: " +
                                         std::string(key) + "\r\n" + std::string(more));
}

// The check-8 text for a key of printable ASCII without quote or backslash.
std::string badKeyText(std::string_view key) {
    // The key is quoted as is, which holds only for such keys; KeyBytesQuoted shows a byte that is
    // not valid UTF-8 written as \xff and a quote escaped, while a valid two-byte UTF-8 sequence
    // stays raw.
    return kBadKey + "\"" + std::string(key) + "\"" + kKeyRule;
}

// clang-format off
const RefusalCase kRefusals[] = {
    // 1: version
    {"Http10", request("GET / HTTP/1.0", kValid), 426,
     R"(WebSocket protocol violation: handshake request must be at least HTTP/1.1: "HTTP/1.0")",
     {}},
    {"Http10DecidesBeforeAllElse", request("POST / HTTP/1.0", ""), 426,
     R"(WebSocket protocol violation: handshake request must be at least HTTP/1.1: "HTTP/1.0")",
     {}},
    // 2: Connection
    {"NoConnection", request("GET / HTTP/1.1", "Upgrade: websocket\r\n" + kVersion + kKey), 426,
     R"(WebSocket protocol violation: Connection header "" does not contain Upgrade)",
     kUpgradeHeaders},
    {"ConnectionKeepAliveOnly",
     request("GET / HTTP/1.1", "Connection: keep-alive\r\nUpgrade: websocket\r\n" + kKey), 426,
     R"(WebSocket protocol violation: Connection header "keep-alive" does not contain Upgrade)",
     kUpgradeHeaders},
    {"ConnectionTokenNotSubstring",
     request("GET / HTTP/1.1", "Connection: Upgrades, x-Upgrade\r\nUpgrade: websocket\r\n"), 426,
     R"(WebSocket protocol violation: Connection header "Upgrades, x-Upgrade" does not contain )"
     "Upgrade",
     kUpgradeHeaders},
    {"ConnectionTextIsFirstLine",
     request("GET / HTTP/1.1", "Connection: close\r\nConnection: keep-alive\r\n"), 426,
     R"(WebSocket protocol violation: Connection header "close" does not contain Upgrade)",
     kUpgradeHeaders},
    // 3: Upgrade
    {"NoUpgrade", request("GET / HTTP/1.1", "Connection: Upgrade\r\n" + kVersion + kKey), 426,
     R"(WebSocket protocol violation: Upgrade header "" does not contain websocket)",
     kUpgradeHeaders},
    {"UpgradeOtherProtocol",
     request("GET / HTTP/1.1", "Connection: Upgrade\r\nUpgrade: h2c, websockets\r\n"), 426,
     R"(WebSocket protocol violation: Upgrade header "h2c, websockets" does not contain )"
     "websocket",
     kUpgradeHeaders},
    // 4: method
    {"Post", request("POST / HTTP/1.1", kValid), 405,
     R"(WebSocket protocol violation: handshake request method is not GET but "POST")", {}},
    {"LowerCaseGet", request("get / HTTP/1.1", kValid), 405,
     R"(WebSocket protocol violation: handshake request method is not GET but "get")", {}},
    {"MethodBeforeVersion", request("PUT / HTTP/1.1", kUpgrade), 405,
     R"(WebSocket protocol violation: handshake request method is not GET but "PUT")", {}},
    // 5: Sec-WebSocket-Version
    {"Version8", request("GET / HTTP/1.1", kUpgrade + "Sec-WebSocket-Version: 8\r\n" + kKey), 400,
     R"(unsupported WebSocket protocol version (only 13 is supported): "8")",
     {{"Sec-WebSocket-Version", "13"}}},
    {"NoVersionBeforeNoKey", request("GET / HTTP/1.1", kUpgrade), 400,
     R"(unsupported WebSocket protocol version (only 13 is supported): "")",
     {{"Sec-WebSocket-Version", "13"}}},
    {"VersionListIsNotExactly13",
     request("GET / HTTP/1.1", kUpgrade + "Sec-WebSocket-Version: 13, 8\r\n" + kKey), 400,
     R"(unsupported WebSocket protocol version (only 13 is supported): "13, 8")",
     {{"Sec-WebSocket-Version", "13"}}},
    {"VersionFirstLineDecides",
     request("GET / HTTP/1.1",
             kUpgrade + "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Version: 13\r\n" + kKey),
     400, R"(unsupported WebSocket protocol version (only 13 is supported): "8")",
     {{"Sec-WebSocket-Version", "13"}}},
    // 6, 7: Sec-WebSocket-Key present, once
    {"NoKey", request("GET / HTTP/1.1", kUpgrade + kVersion + "Origin: http://[::1\r\n"), 400,
     "WebSocket protocol violation: missing Sec-WebSocket-Key", {}},
    {"TwoValidKeys", withKey("AAAAAAAAAAAAAAAAAAAAAA==", kKey), 400,
     "WebSocket protocol violation: multiple Sec-WebSocket-Key headers", {}},
    // 8: the key's form
    {"KeyTooShort", withKey("abc"), 400, badKeyText("abc"), {}},
    {"KeyEmpty", withKey(""), 400, badKeyText(""), {}},
    {"KeyOfSeventeenBytes", withKey("AAAAAAAAAAAAAAAAAAAAAAA="), 400,
     badKeyText("AAAAAAAAAAAAAAAAAAAAAAA="), {}},
    {"KeyOfEighteenBytesUnpadded", withKey("AAAAAAAAAAAAAAAAAAAAAAAA"), 400,
     badKeyText("AAAAAAAAAAAAAAAAAAAAAAAA"), {}},
    {"KeyWithoutPadding", withKey("dGhlIHNhbXBsZSBub25jZQ"), 400,
     badKeyText("dGhlIHNhbXBsZSBub25jZQ"), {}},
    {"KeyOfTwentyBytes", withKey("AAAAAAAAAAAAAAAAAAAAAAAAAAA="), 400,
     badKeyText("AAAAAAAAAAAAAAAAAAAAAAAAAAA="), {}},
    {"KeyUrlAlphabet", withKey("-GhlIHNhbXBsZSBub25jZ_=="), 400,
     badKeyText("-GhlIHNhbXBsZSBub25jZ_=="), {}},
    {"KeyPaddingInside", withKey("dGhlIHNhbXBs=ZSBub25jZQ="), 400,
     badKeyText("dGhlIHNhbXBs=ZSBub25jZQ="), {}},
    {"KeyInnerBlank", withKey("dGhlIHNhbXBs ZSBub25jZQ=="), 400,
     badKeyText("dGhlIHNhbXBs ZSBub25jZQ=="), {}},
    {"KeyBytesQuoted", withKey("\xff\"x\xc3\xa9"), 400,
     kBadKey + "\"\\xff\\\"x\xc3\xa9\"" + kKeyRule, {}},
    {"KeyBeforeOrigin", withKey("abc", "Origin: http://[::1\r\n"), 400, badKeyText("abc"), {}},
    // 9: Origin; the text after the colon is Boost.URL's description
    {"OriginUnclosedBracket", request("GET / HTTP/1.1", kValid + "Origin: http://[::1\r\n"), 403,
     R"(failed to parse Origin header "http://[::1": mismatch)", {}},
    {"OriginWithBlank", request("GET / HTTP/1.1", kValid + "Origin: http://a b\r\n"), 403,
     R"(failed to parse Origin header "http://a b": leftover)", {}},
    {"OriginFirstLineDecides",
     request("GET / HTTP/1.1", kValid + "Origin: %zz\r\nOrigin: http://ok.example\r\n"), 403,
     R"(failed to parse Origin header "%zz": mismatch)", {}},
};
// clang-format on

class UpgradeRefusal : public testing::TestWithParam<RefusalCase> {};

// Rows are grouped by check number, and a request that fails several checks gets the answer of the
// lowest: MethodBeforeVersion is a PUT that also lacks the version and key lines yet gets 405, and
// KeyBeforeOrigin gets the key refusal despite a bad Origin.
TEST_P(UpgradeRefusal, AnswersWithStatusTextAndHeaders) {
    const RefusalCase& c = GetParam();
    const auto result = checkUpgrade(parseRequest(c.raw));
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    const Refusal& refusal = std::get<Refusal>(result);
    EXPECT_EQ(refusal.text, c.text);
    EXPECT_EQ(refusal.logText, c.text);  // no value here is long enough to be cut
    EXPECT_EQ(refusal.response.status, c.status);
    EXPECT_EQ(refusal.response.body, c.text + "\n");
    // The headers are compared as a vector, so order matters: the two content headers come first
    // and a row's extra headers follow in the given order.
    Headers expected = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"X-Content-Type-Options", "nosniff"}};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(refusal.response.headers, expected);
    EXPECT_FALSE(refusal.response.close);  // stays an HTTP connection
}

// Each instance is named by the row's name field; gtest allows only letters, digits and
// underscores there, which the CamelCase names keep.
INSTANTIATE_TEST_SUITE_P(Table, UpgradeRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// A peer's long value in each refusal that quotes one: the answer shows all of
// it; the log text at most 256 bytes of its quoting, and its full length.
struct LongValueCase {
    const char* name;
    // The peer's text as the refusal quotes it; raw is the request that makes that check fail with
    // it.
    std::string value;
    std::string raw;
};
void PrintTo(const LongValueCase& c, std::ostream* os) {
    *os << c.name;
}

// 2000 bytes, well past the 256 that the log text keeps of a quoted value.
const std::string kLongX = std::string(2000, 'x');
const std::string kLongOrigin = "http://[" + std::string(4000, 'a');  // the parser here takes 8 KiB

// clang-format off
const LongValueCase kLongValues[] = {
    {"Connection", kLongX, request("GET / HTTP/1.1", "Host: h\r\nConnection: " + kLongX + "\r\n")},
    {"Upgrade", kLongX,
     request("GET / HTTP/1.1", "Host: h\r\nConnection: Upgrade\r\nUpgrade: " + kLongX + "\r\n")},
    {"Method", std::string(2000, 'X'), request(std::string(2000, 'X') + " / HTTP/1.1", kUpgrade)},
    {"Version", kLongX,
     request("GET / HTTP/1.1", kUpgrade + "Sec-WebSocket-Version: " + kLongX + "\r\n")},
    {"Key", kLongX, withKey(kLongX)},
    {"Origin", kLongOrigin, request("GET / HTTP/1.1", kValid + "Origin: " + kLongOrigin + "\r\n")},
};
// clang-format on

class UpgradeRefusalLongValue : public testing::TestWithParam<LongValueCase> {};

// Every row is refused with its long value quoted whole in text and body; only logText cuts it.
TEST_P(UpgradeRefusalLongValue, IsCutInTheLogTextOnly) {
    const LongValueCase& c = GetParam();
    const auto result = checkUpgrade(parseRequest(c.raw));
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    const Refusal& refusal = std::get<Refusal>(result);
    const std::string whole = '"' + c.value + '"';
    const auto at = refusal.text.find(whole);
    // The quoted value must appear whole; printing just the first 100 bytes keeps a failure
    // message readable.
    ASSERT_NE(at, std::string::npos) << refusal.text.substr(0, 100);
    EXPECT_EQ(refusal.response.body, refusal.text + "\n");
    // The same text, with the quoted value cut.
    const std::string cut =
        '"' + c.value.substr(0, 256) + "\"...(" + std::to_string(c.value.size()) + " bytes)";
    // Everything before and after the quoted value is the same in logText as in text.
    EXPECT_EQ(refusal.logText,
              refusal.text.substr(0, at) + cut + refusal.text.substr(at + whole.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeRefusalLongValue, testing::ValuesIn(kLongValues),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- checkUpgrade: accepted requests -----------------------------------------

struct AcceptCase {
    const char* name;
    std::string raw;
    // Expected Sec-WebSocket-Accept value computed from the row's key.
    std::string_view accept;
};
void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const AcceptCase kAccepted[] = {
    {"Minimal", request("GET /any/path?q=1 HTTP/1.1", kValid), kRfcAccept},
    {"NoHost", request("GET / HTTP/1.1", kValid.substr(9)), kRfcAccept},
    {"OriginEmpty", request("GET / HTTP/1.1", kValid + "Origin:\r\n"), kRfcAccept},
    {"OriginNull", request("GET / HTTP/1.1", kValid + "Origin: null\r\n"), kRfcAccept},
    {"OriginAnyHost", request("GET / HTTP/1.1", kValid + "Origin: https://evil.example:8443\r\n"),
     kRfcAccept},
    {"OriginOnlyFirstLine",
     request("GET / HTTP/1.1", kValid + "Origin: null\r\nOrigin: http://[::1\r\n"), kRfcAccept},
    {"TokensInListsAnyCase",
     request("GET / HTTP/1.1",
             "Connection: keep-alive, UPGRADE\r\nUpgrade: h2c ,  WebSocket\r\n" + kVersion + kKey),
     kRfcAccept},
    {"TokensOnLaterLines",
     request("GET / HTTP/1.1", "Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
                               "Upgrade: websocket\r\n" + kVersion + kKey),
     kRfcAccept},
    {"VersionFirstLineIs13",
     request("GET / HTTP/1.1", kUpgrade + kVersion + "Sec-WebSocket-Version: 8\r\n" + kKey),
     kRfcAccept},
    {"KeyBlanksTrimmed", withKey("\t" + std::string(kRfcKey) + " \t"), kRfcAccept},
    {"OffersIgnored",
     request("GET / HTTP/1.1", kValid + "Sec-WebSocket-Protocol: chat\r\n"
                                        "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
     kRfcAccept},
    {"OtherKey", withKey("AAAAAAAAAAAAAAAAAAAAAA=="), "ICX+Yqv66kxgM0FcWaLWlFLwTAI="},
    // The 4 spare bits of the last character change no decoded byte.
    {"KeySpareBitsSet", withKey("dGhlIHNhbXBsZSBub25jZR=="), "Zgw8jYXtqX5qJr7MJ1Q/MqzeSRI="},
};
// clang-format on

class UpgradeAccepted : public testing::TestWithParam<AcceptCase> {};

TEST_P(UpgradeAccepted, ReturnsAcceptValueOfTheKey) {
    const auto result = checkUpgrade(parseRequest(GetParam().raw));
    // The Refusal text is streamed only when the assertion fails, and then the variant does hold a
    // Refusal.
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<Refusal>(result).text;
    EXPECT_EQ(std::get<std::string>(result), GetParam().accept);
}

// Accepted rows show what the checks tolerate: no Host, an empty, null or any-host Origin, a
// broken Origin on a second line, Connection and Upgrade tokens in any case, in lists or on later
// lines, a later version line other than 13, blanks around the key, and subprotocol or extension
// offers. KeySpareBitsSet shows the accept value follows the key text as sent, since its decoded
// bytes equal kRfcKey's but its accept differs.
INSTANTIATE_TEST_SUITE_P(Table, UpgradeAccepted, testing::ValuesIn(kAccepted),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SwitchingProtocols, IsExactlyTheThreeHeaders) {
    // The 101 answer is exactly these bytes: status line, three headers and the blank line, with
    // no Date or Content-Length.
    EXPECT_EQ(switchingProtocols(kRfcAccept),
              "HTTP/1.1 101 Switching Protocols\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "\r\n");
}

// ---- checkRequestLine ----------------------------------------------------------

struct LineCase {
    std::string_view line;
    bool versionNotSupported;
};
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.line);
}

class RequestLine : public testing::TestWithParam<LineCase> {};

TEST_P(RequestLine, RefusesOnlyWellFormedUnknownVersions) {
    const auto answer = checkRequestLine(GetParam().line);
    // Only a line of method, target and HTTP/ with digits, a dot and digits naming a version other
    // than 1.0 or 1.1 gets an answer; other lines yield nullopt.
    ASSERT_EQ(answer.has_value(), GetParam().versionNotSupported);
    if (answer) {
        // A 505 answer always asks to close the connection.
        EXPECT_EQ(answer->status, 505u);
        EXPECT_TRUE(answer->close);
    }
}

// Version numbers of up to seven digits each count, so 1234567.7654321 is refused as unsupported
// while eight digits on either side make the line not well formed; a missing part, a sign, a
// lowercase or longer protocol name, a space in the target or a trailing space also leave the line
// unanswered.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestLine,
    testing::Values(LineCase{"GET / HTTP/1.1", false}, LineCase{"GET / HTTP/1.0", false},
                    LineCase{"GET / HTTP/2.0", true}, LineCase{"PRI * HTTP/2.0", true},
                    LineCase{"GET / HTTP/0.9", true}, LineCase{"GET / HTTP/1.2", true},
                    LineCase{"GET / HTTP/1234567.7654321", true},
                    LineCase{"GET / HTTP/12345678.1", false},
                    LineCase{"GET / HTTP/2.12345678", false}, LineCase{"GET / HTTP/01.1", false},
                    LineCase{"GET / HTTP/2", false}, LineCase{"GET / HTTP/2.", false},
                    LineCase{"GET / HTTP/.2", false}, LineCase{"GET / HTTP/2.0x", false},
                    LineCase{"GET / HTTP/+2.0", false}, LineCase{"GET / http/2.0", false},
                    LineCase{"GET / HTTPS/2.0", false}, LineCase{"GET /a b HTTP/2.0", false},
                    LineCase{"GET / HTTP/2.0 ", false}, LineCase{"GET /HTTP/2.0", false},
                    LineCase{"", false}));

// ---- serverAnswer --------------------------------------------------------------

struct AnswerCase {
    const char* name;
    std::string raw;
    std::optional<unsigned> status;  // nullopt: on to the handler
    // Whether the answer asks to close the connection.
    bool close = false;
    // Expected Location header, set only on redirect rows.
    std::optional<std::string> location = std::nullopt;
    std::optional<std::string> connection = std::nullopt;  // the Connection header
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const AnswerCase kAnswers[] = {
    {"CanonicalPath", request("GET / HTTP/1.1", "Host: h\r\n"), std::nullopt},
    {"CanonicalWithQuery", request("GET /x/y?z=1&w=/../ HTTP/1.1", "Host: h\r\n"), std::nullopt},
    {"TrailingSlash", request("GET /x/ HTTP/1.1", "Host: h\r\n"), std::nullopt},
    {"Http11WithoutHost", request("GET / HTTP/1.1", ""), 400, true},
    {"Http10WithoutHost", request("GET / HTTP/1.0", ""), std::nullopt},
    {"TwoHosts", request("GET / HTTP/1.1", "Host: a\r\nHost: b\r\n"), 400, true},
    {"HostCheckedFirst", request("OPTIONS * HTTP/1.1", ""), 400, true},
    {"OptionsStar", request("OPTIONS * HTTP/1.1", "Host: h\r\n"), 200},
    {"GetStar11", request("GET * HTTP/1.1", "Host: h\r\n"), 400, true, std::nullopt, "close"},
    {"GetStar10", request("GET * HTTP/1.0", ""), 400, false},
    {"DotDot", request("GET /a/../b HTTP/1.1", "Host: h\r\n"), 301, false, "/b"},
    {"DoubleSlash", request("GET //b HTTP/1.1", "Host: h\r\n"), 301, false, "/b"},
    {"DotKeepsTrailingSlashAndQuery", request("GET /a/./b/?q=1&r HTTP/1.1", "Host: h\r\n"), 301,
     false, "/a/b/?q=1&r"},
    {"EmptyQueryKept", request("GET /a//b? HTTP/1.1", "Host: h\r\n"), 301, false, "/a/b?"},
    {"AboveRoot", request("GET /.. HTTP/1.1", "Host: h\r\n"), 301, false, "/"},
    {"OptionsNotExempt", request("OPTIONS /a/./b HTTP/1.1", "Host: h\r\n"), 301, false, "/a/b"},
    {"PostNotExempt", request("POST /a/. HTTP/1.0", ""), 301, false, "/a"},
    {"AbsoluteForm", request("GET http://h/a/../b?x=1 HTTP/1.1", "Host: h\r\n"), 301, false,
     "/b?x=1"},
    {"AbsoluteFormEmptyPath", request("GET http://h HTTP/1.1", "Host: h\r\n"), 301, false, "/"},
    {"AbsoluteFormCanonical", request("GET http://h/ok?x HTTP/1.1", "Host: h\r\n"), std::nullopt},
    {"ConnectAuthority", request("CONNECT h:443 HTTP/1.1", "Host: h:443\r\n"), std::nullopt},
    {"ConnectExempt", request("CONNECT /a/../b HTTP/1.1", "Host: h\r\n"), std::nullopt},
    {"NoFormOfTarget", request("GET abc HTTP/1.1", "Host: h\r\n"), 400, true},
};
// clang-format on

class ServerAnswer : public testing::TestWithParam<AnswerCase> {};

// Returns the value of the first header whose name matches exactly, case included, or nullopt when
// none does.
std::optional<std::string> header(const Response& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Host comes first: an HTTP/1.1 request needs exactly one Host and otherwise gets 400 with close,
// even for OPTIONS *, which with a Host gets 200. A * target with any other method is 400, closing
// only for HTTP/1.1. A path that cleanPath would change gets a 301 to the cleaned path with the
// query kept unchanged, absolute-form targets are reduced to path and query, CONNECT is exempt,
// and a target of no known form is 400 with close.
TEST_P(ServerAnswer, DecidesBeforeTheHandler) {
    const AnswerCase& c = GetParam();
    const auto answer = serverAnswer(parseRequest(c.raw));
    // A status is expected exactly when serverAnswer answers itself; nullopt passes the request
    // on.
    ASSERT_EQ(answer.has_value(), c.status.has_value());
    if (!answer) return;
    EXPECT_EQ(answer->status, *c.status);
    EXPECT_EQ(answer->close, c.close);
    EXPECT_EQ(header(*answer, "Location"), c.location);
    EXPECT_EQ(header(*answer, "Connection"), c.connection);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerAnswer, testing::ValuesIn(kAnswers),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ServerAnswerBodies, OptionsStarIsEmpty) {
    const auto answer = serverAnswer(parseRequest(request("OPTIONS * HTTP/1.1", "Host: h\r\n")));
    ASSERT_TRUE(answer);
    // OPTIONS * answers 200 with nothing in the body.
    EXPECT_EQ(answer->body, "");
}

TEST(ServerAnswerBodies, RedirectLinksEscapedLocationExceptForHead) {
    // The target //<b>&"/ cleans to /<b>&"/, which goes raw into Location but HTML-escaped into
    // the body's link, with the quote as &#34;.
    const auto get = serverAnswer(parseRequest(request("GET //<b>&\"/ HTTP/1.1", "Host: h\r\n")));
    ASSERT_TRUE(get);
    EXPECT_EQ(header(*get, "Location"), "/<b>&\"/");
    EXPECT_NE(get->body.find(R"(href="/&lt;b&gt;&amp;&#34;/")"), std::string::npos) << get->body;
    EXPECT_TRUE(header(*get, "Content-Type"));

    // HEAD gets the same 301 with no body.
    const auto head = serverAnswer(parseRequest(request("HEAD //b HTTP/1.1", "Host: h\r\n")));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 301u);
    EXPECT_EQ(head->body, "");
}

// ---- cleanPath -------------------------------------------------------------------

class CleanPath : public testing::TestWithParam<std::pair<std::string_view, std::string_view>> {};

TEST_P(CleanPath, Canonicalizes) {
    EXPECT_EQ(cleanPath(GetParam().first), GetParam().second);
}

// Repeated slashes collapse, . and .. resolve, .. above the root stays at the root, and a trailing
// slash survives unless the path ends in a bare . or .., so /a/b/. gives /a/b but /a/b/../ gives
// /a/. An empty or relative path gains a leading slash, and names that merely start with dots are
// kept.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPath,
    testing::Values(std::pair{"", "/"}, std::pair{"/", "/"}, std::pair{"//", "/"},
                    std::pair{"/a", "/a"}, std::pair{"/a/", "/a/"}, std::pair{"//b", "/b"},
                    std::pair{"///a///b///", "/a/b/"}, std::pair{"/a/../b", "/b"},
                    std::pair{"/a/./b/", "/a/b/"}, std::pair{"/a/b/.", "/a/b"},
                    std::pair{"/a/b/..", "/a"}, std::pair{"/a/b/../", "/a/"}, std::pair{"/..", "/"},
                    std::pair{"/../../a", "/a"}, std::pair{"/./", "/"}, std::pair{"/../", "/"},
                    std::pair{"a/b", "/a/b"}, std::pair{"/a/.../b", "/a/.../b"},
                    std::pair{"/a/..b/.c", "/a/..b/.c"}));

// ---- serialize -------------------------------------------------------------------

struct Parsed {
    unsigned status = 0;
    std::string reason;
    std::string body;
    bool keepAlive = false;
    // Counts Connection lines while connection keeps the last one, so a duplicated header shows
    // up.
    std::size_t connectionLines = 0;
    std::string connection;  // the last Connection line
    std::string date;
    // Every header in wire order, names as written.
    Headers fields;
};

Parsed parseResponse(const std::string& bytes) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);  // header and body in one put
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_done());
    // Bytes left after the parsed message would mean serialize wrote more than its framing covers.
    EXPECT_EQ(used, bytes.size()) << "bytes behind the answer";
    const auto& msg = parser.get();
    Parsed p;
    p.status = msg.result_int();
    p.reason = std::string(msg.reason());
    p.body = msg.body();
    // Beast derives keep_alive from the response version and its Connection header.
    p.keepAlive = msg.keep_alive();
    for (const auto& f : msg) {
        if (f.name() == bhttp::field::connection) {
            ++p.connectionLines;
            p.connection = std::string(f.value());
        }
        if (f.name() == bhttp::field::date) p.date = std::string(f.value());
        p.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return p;
}

TEST(Serialize, RefusalKeepsConnectionAndItsHeaders) {
    // A GET with only Host fails check 2, so this serializes a 426 refusal whose headers include
    // its own Connection: Upgrade.
    const auto result = checkUpgrade(parseRequest(request("GET / HTTP/1.1", "Host: h\r\n")));
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    // The second argument is the request's HTTP version, 11 for 1.1 and 10 for 1.0 in these tests;
    // the status line reads HTTP/1.1 either way, as the next test shows.
    const std::string bytes = serialize(std::get<Refusal>(result).response, 11);
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), "HTTP/1.1 426 Upgrade Required");
    const Parsed p = parseResponse(bytes);
    EXPECT_EQ(p.body, std::get<Refusal>(result).text + "\n");
    EXPECT_EQ(p.connectionLines, 1u);  // its own "Connection: Upgrade", no "close" added
    EXPECT_TRUE(p.keepAlive);
    EXPECT_NE(bytes.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
}

TEST(Serialize, StatusLinesOfTheServerAnswers) {
    struct Row {
        Response response;
        std::string_view statusLine;
    };
    // Each canned answer, serialized for HTTP/1.0 and HTTP/1.1 requests, must keep an HTTP/1.1
    // status line with the standard reason phrase and its own body.
    const Row rows[] = {
        {badRequest(), "HTTP/1.1 400 Bad Request"},
        {headersTooLarge(), "HTTP/1.1 431 Request Header Fields Too Large"},
        {*checkRequestLine("GET / HTTP/2.0"), "HTTP/1.1 505 HTTP Version Not Supported"},
        {Response{}, "HTTP/1.1 200 OK"},
        {Response{301, {{"Location", "/b"}}, "", false}, "HTTP/1.1 301 Moved Permanently"},
    };
    for (const auto& row : rows) {
        for (const unsigned version : {10u, 11u}) {
            const std::string bytes = serialize(row.response, version);
            EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), row.statusLine);
            const Parsed p = parseResponse(bytes);
            EXPECT_EQ(p.body, row.response.body);
            // An HTTP/1.0 client keeps the connection only when told (RFC 7230 6.3).
            const std::string expected = row.response.close ? "close"
                                         : version == 10    ? "keep-alive"
                                                            : "";
            EXPECT_EQ(p.connection, expected) << row.statusLine << " " << version;
            // At most one Connection line, even when the response's own headers already hold one.
            EXPECT_LE(p.connectionLines, 1u);
        }
    }
}

TEST(Serialize, CloseAddsNoSecondConnectionHeader) {
    // This response already carries Connection: close and asks to close, so serialize must not add
    // a second line.
    const Response r{400, {{"Connection", "close"}}, "x", true};
    const Parsed p = parseResponse(serialize(r, 11));
    EXPECT_EQ(p.connectionLines, 1u);
    EXPECT_FALSE(p.keepAlive);
}

TEST(Serialize, ContentLengthFollowsTheBody) {
    const Response r{200, {{"Content-Type", "text/plain"}}, std::string(1000, 'x'), false};
    const std::string bytes = serialize(r, 11);
    // Content-Length is the body's size in bytes: 1000 here, and 0 for the empty default Response.
    EXPECT_NE(bytes.find("\r\nContent-Length: 1000\r\n"), std::string::npos);
    EXPECT_EQ(parseResponse(bytes).body, r.body);
    EXPECT_NE(serialize(Response{}, 11).find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

TEST(Serialize, DateIsCurrentImfFixdate) {
    // The Date header must match the fixed GMT format below and lie within one minute of now.
    const Parsed p = parseResponse(serialize(Response{}, 11));
    static const std::regex kImf(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
        R"(\d{4} \d\d:\d\d:\d\d GMT)");
    ASSERT_TRUE(std::regex_match(p.date, kImf)) << p.date;
    std::tm tm{};
    ASSERT_NE(strptime(p.date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
    // timegm reads the parsed fields as UTC, so the stamp compares directly with
    // system_clock::now().
    const auto stamped = std::chrono::system_clock::from_time_t(timegm(&tm));
    const auto skew = std::chrono::system_clock::now() - stamped;
    EXPECT_LT(std::chrono::abs(skew), std::chrono::minutes(1)) << p.date;
    // The weekday must agree with the date.
    std::tm check = tm;
    // timegm normalizes its argument and sets tm_wday from the date, 0 for Sunday, so the three
    // letters at tm_wday*3 of the string name the right weekday; tm_wday 3 picks offset 9, Wed.
    timegm(&check);
    EXPECT_EQ(p.date.substr(0, 3), std::string("SunMonTueWedThuFriSat")
                                       .substr(static_cast<std::size_t>(check.tm_wday) * 3, 3));
}

}  // namespace
}  // namespace quelvant::http
