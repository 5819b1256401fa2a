// config.json reading: parseConfig on in-memory text (tables of inputs and ports or failures),
// and LoadConfig's fatal lines on real files in a scratch directory.
#include "config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "case_names.hpp"

namespace quelvant {
namespace {

using qtest::labelOf;

// Wraps `inner` in `depth` opening and `depth` closing square brackets, so nested(2, "x") gives
// "[[x]]". The depth cases embed it as an object member's value: 9999 arrays inside the top object
// must parse, 10000 must fail with "nesting deeper", so the parser's nesting limit lies between
// those two totals.
std::string nested(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// One accepting case: a config text and the port parseConfig must read from it; `label` becomes
// the instantiated test's name through labelOf.
struct PortCase {
    const char* label;
    std::string text;
    // Signed 64-bit because the accepted texts keep negatives, values above the TCP range and both
    // int64 extremes unchanged, with no range check at this level.
    std::int64_t port;
};

// Makes gtest print only the label when a case fails, rather than the text, which can hold raw
// invalid bytes or thousands of brackets.
void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.label;
}

class ConfigAccepts : public ::testing::TestWithParam<PortCase> {};

// Parses each accepting text and checks that no error comes back and that the port is the table's
// value.
TEST_P(ConfigAccepts, ReadsPort) {
    Config cfg;
    // The cases that expect 0, such as "empty_object", "top_level_null" and "near_names_ignored",
    // are what catch a kept 12345.
    cfg.Port = 12345;  // parseConfig must fill a fresh value, not keep what `out` held
    auto err = parseConfig(GetParam().text, cfg);
    // The streamed `*err` is evaluated only when the assertion fails, that is only when err holds
    // a message.
    ASSERT_FALSE(err.has_value()) << *err;
    EXPECT_EQ(cfg.Port, GetParam().port);
}

// Rules the accepted texts pin down: the name "port" matches in any letter case; a later match
// replaces an earlier one even when the earlier is spelled exactly; null leaves the earlier value;
// "port" inside nested objects or arrays is ignored; only the first JSON value is read, so garbage
// or a second object after it goes unseen; lone surrogates, huge exponents and invalid UTF-8
// elsewhere in the text must not stop the port from being read.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigAccepts,
    ::testing::Values(
        PortCase{"plain", R"({"port": 8080})", 8080},
        PortCase{"others_ignored",
                 R"({"name":"x","port":8080,"extra":{"port":"no"},"list":[1,"a",{"port":true}]})",
                 8080},
        PortCase{"upper_case_name", R"({"PORT": 9000})", 9000},
        PortCase{"mixed_case_name", R"({"pOrT": 9001})", 9001},
        PortCase{"later_match_wins", R"({"port": 1, "Port": 2})", 2},
        PortCase{"later_match_wins_over_exact", R"({"Port": 2, "port": 1})", 1},
        PortCase{"null_keeps_earlier", R"({"port": 5, "port": null})", 5},
        PortCase{"escaped_name", R"({"p\u006Frt": 7})", 7},
        PortCase{"near_names_ignored", "{\"port \":1,\"porta\":2,\"p\xCE\xBFrt\":3,\"ports\":4}",
                 0},
        PortCase{"empty_object", "{}", 0}, PortCase{"top_level_null", "null", 0},
        PortCase{"null_port", R"({"port": null})", 0},
        PortCase{"negative_kept", R"({"port": -1})", -1},
        PortCase{"above_tcp_range_kept", R"({"port": 70000})", 70000},
        PortCase{"int64_max", R"({"port": 9223372036854775807})", INT64_MAX},
        PortCase{"int64_min", R"({"port": -9223372036854775808})", INT64_MIN},
        PortCase{"negative_zero", R"({"port": -0})", 0},
        PortCase{"leading_white_space", " \t\r\n{\"port\":80}", 80},
        PortCase{"garbage_after_value", "{\"port\":80} garbage \xFF\x01 {", 80},
        PortCase{"second_value_unread", R"({"port":80}{"port":90})", 80},
        PortCase{"null_then_garbage", "null]]", 0},
        // Valid JSON that the underlying parser refuses unless rewritten first.
        PortCase{"lone_surrogate_elsewhere", R"({"x":"\uD800","y":"\uDC00\uD800x","port":3})", 3},
        PortCase{"huge_exponent_elsewhere", R"({"x":1e999999999999,"port":3})", 3},
        PortCase{"invalid_utf8_in_strings", "{\"x\":\"\xFF\xC0\x80\",\"\xFE\":1,\"port\":3}", 3},
        PortCase{"deep_but_within_limit", "{\"x\":" + nested(9999, "") + ",\"port\":4}", 4}),
    labelOf);

// One rejecting case; either `exact` or `prefix` may be null, and the test checks only those that
// are set, so a case can fix the whole message, its start, or both.
struct FailCase {
    const char* label;
    std::string text;
    const char* exact;   // the whole error text, or nullptr
    const char* prefix;  // the start of the error text, or nullptr
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.label;
}

// Shared by the end-of-input, type, syntax and section error tables below, each instantiated under
// its own prefix.
class ConfigRejects : public ::testing::TestWithParam<FailCase> {};

TEST_P(ConfigRejects, ReportsError) {
    Config cfg;
    auto err = parseConfig(GetParam().text, cfg);
    // On an unexpected success the failure message shows the port that was read, which tells which
    // member the parser took.
    ASSERT_TRUE(err.has_value()) << "parsed port " << cfg.Port;
    if (GetParam().exact) {
        EXPECT_EQ(*err, GetParam().exact);
    }
    if (GetParam().prefix) {
        // rfind searching back from position 0 can only find the prefix at 0, so a result of 0
        // means the message starts with it; any other placement or none gives npos.
        EXPECT_EQ(err->rfind(GetParam().prefix, 0), 0u) << *err;
    }
}

// Only input that holds nothing but white space gives the bare "EOF"; once any value has begun, a
// cut gives "unexpected EOF", and that wins over a type error already found in the same text, as
// the last two cases show.
INSTANTIATE_TEST_SUITE_P(
    EndOfInput, ConfigRejects,
    ::testing::Values(
        FailCase{"empty", "", "EOF", nullptr},
        FailCase{"white_space_only", " \n\t\r ", "EOF", nullptr},
        FailCase{"cut_in_object", R"({"port": 80)", "unexpected EOF", nullptr},
        FailCase{"cut_after_brace", "  {", "unexpected EOF", nullptr},
        FailCase{"cut_in_number", R"({"port": 8)", "unexpected EOF", nullptr},
        FailCase{"cut_after_point", "1.", "unexpected EOF", nullptr},
        FailCase{"cut_in_literal", "nul", "unexpected EOF", nullptr},
        FailCase{"cut_after_minus", "-", "unexpected EOF", nullptr},
        FailCase{"cut_in_string", R"("abc)", "unexpected EOF", nullptr},
        FailCase{"cut_in_escape", R"({"port":"\uD8)", "unexpected EOF", nullptr},
        FailCase{"cut_after_lone_surrogate", R"({"x":"\uD800")", "unexpected EOF", nullptr},
        FailCase{"cut_after_huge_exponent", R"({"x":1e999999999999)", "unexpected EOF", nullptr},
        // End of input inside the value outranks a type error found before it.
        FailCase{"cut_after_type_error", R"({"port": "8080", )", "unexpected EOF", nullptr},
        FailCase{"cut_in_array_after_type_error", "[1,", "unexpected EOF", nullptr}),
    labelOf);

// Type errors name where they were found: "port:" for the member, "config:" when the top-level
// value is not an object. Fraction and exponent forms are echoed as written ("8080.0", "8e3"),
// whole numbers outside int64 fail even though they are integers, and with repeated members the
// first bad one is reported although a later one would be valid.
INSTANTIATE_TEST_SUITE_P(
    TypeErrors, ConfigRejects,
    ::testing::Values(
        FailCase{"port_string", R"({"port": "8080"})",
                 "port: cannot take a string, want an integer", nullptr},
        FailCase{"port_fraction", R"({"port": 8080.0})",
                 "port: cannot take 8080.0, want an integer", nullptr},
        FailCase{"port_exponent", R"({"port": 8e3})", "port: cannot take 8e3, want an integer",
                 nullptr},
        FailCase{"port_huge_exponent", R"({"port": 1E999999999999})", nullptr, "port: "},
        FailCase{"port_above_int64", R"({"port": 9223372036854775808})", nullptr, "port: "},
        FailCase{"port_below_int64", R"({"port": -9223372036854775809})", nullptr, "port: "},
        FailCase{"port_above_uint64", R"({"port": 99999999999999999999})", nullptr, "port: "},
        FailCase{"port_bool", R"({"Port": true})", nullptr, "port: "},
        FailCase{"port_array", R"({"port": [80]})", nullptr, "port: "},
        FailCase{"port_object", R"({"port": {"port": 80}})", nullptr, "port: "},
        FailCase{"first_type_error_reported", R"({"port": "a", "port": true, "port": 80})",
                 "port: cannot take a string, want an integer", nullptr},
        FailCase{"top_number", "8080", "config: cannot take a number, want an object", nullptr},
        FailCase{"top_number_then_garbage", "8080 garbage", nullptr, "config: "},
        FailCase{"top_string", R"("port")", nullptr, "config: "},
        FailCase{"top_array", R"([{"port": 80}])", nullptr, "config: "},
        FailCase{"top_bool", "true", nullptr, "config: "}),
    labelOf);

// Offsets count bytes from the start of the text, so "  port" reports offset 2 and a leading byte
// order mark is refused as an invalid byte at offset 0. A syntax error later in the text wins over
// a type error met before it, and 10000 arrays inside the object exceed the nesting limit.
INSTANTIATE_TEST_SUITE_P(
    SyntaxErrors, ConfigRejects,
    ::testing::Values(
        FailCase{"byte_order_mark", "\xEF\xBB\xBF{\"port\": 80}", "invalid byte 0xEF at offset 0",
                 nullptr},
        FailCase{"bare_word", "  port", "invalid character 'p' at offset 2", nullptr},
        FailCase{"single_quotes", "{'port': 80}", nullptr, "invalid character '\\'' at offset 1"},
        FailCase{"trailing_comma", R"({"port": 80,})", nullptr, "invalid character '}'"},
        FailCase{"comment", "/* c */ {}", nullptr, "invalid character '/'"},
        FailCase{"leading_zero", R"({"port": 080})", nullptr, "invalid character '8'"},
        FailCase{"control_in_string", "{\"x\":\"a\x01\"}", nullptr, "invalid character '\\x01'"},
        FailCase{"bad_escape", R"({"x":"\q"})", nullptr, "invalid character 'q'"},
        // A syntax error outranks a type error found before it.
        FailCase{"after_type_error", R"({"port": "8080",})", nullptr, "invalid character '}'"},
        FailCase{"too_deep", "{\"x\":" + nested(10000, "") + "}", nullptr, "nesting deeper"}),
    labelOf);

// The optional sections: a table of texts and the whole Config each one gives (every section
// absent unless written), then their errors in the ConfigRejects table.
using namespace std::chrono_literals;

// Reads the machine's host name into a zeroed buffer and passes one byte less than its size, so
// the last byte stays NUL and the result is terminated even if the name is cut. The cluster cases
// expect this as the default nodeId; EXPECT_EQ records a failed call without stopping the case.
std::string hostName() {
    char buf[256] = {};
    EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    return buf;
}

// Renders every field of a Config on one line for the failure message of ReadsSections; each
// optional section appears only when present, the algorithm as its enum's integer and durations by
// their count().
std::string show(const Config& c) {
    std::ostringstream os;
    os << "port " << c.Port;
    if (c.admin) os << "; admin " << c.admin->port << " " << c.admin->address;
    if (c.shutdown) os << "; shutdown " << c.shutdown->drain.count();
    if (auto& l = c.limits) {
        os << "; limits " << l->handshakeTimeout.count() << " " << l->maxHeaderBytes << " "
           << l->pingInterval.count() << " " << l->maxConnections << " " << l->maxConnectionsPerIp
           << " " << l->maxRoomIdBytes << " " << l->closeDroppedMembers;
    }
    if (auto& a = c.auth) {
        os << "; auth " << static_cast<int>(a->algorithm) << " [" << a->secret << "] ["
           << a->publicKeyFile << "] " << a->clients << " " << a->leeway.count();
    }
    if (auto& k = c.cluster) {
        os << "; cluster " << k->redisHost << " " << k->redisPort << " " << k->nodeId << " "
           << k->leaseTtl.count() << " " << k->renew.count() << " " << k->sweep.count() << " "
           << k->partitions << " " << k->publishQueueBytes;
    }
    return os.str();
}

// One section case: a text and the whole Config it must produce, with every section left absent
// unless the text writes it.
struct SectionCase {
    const char* label;
    std::string text;
    Config want;
};

void PrintTo(const SectionCase& c, std::ostream* os) {
    *os << c.label;
}

class ConfigSections : public ::testing::TestWithParam<SectionCase> {};

// Parses the text and compares the whole result with the table's Config, so a stray field in any
// section fails the case.
TEST_P(ConfigSections, ReadsSections) {
    Config cfg;
    // The cases that expect no admin section, such as "none" and "null_is_absent", fail if this
    // placeholder survives the parse.
    cfg.admin = AdminConfig{.port = 1};  // parseConfig must not keep what `out` held
    auto err = parseConfig(GetParam().text, cfg);
    ASSERT_FALSE(err.has_value()) << *err;
    // Compared with == inside EXPECT_TRUE, so the readable form of both sides comes from show()
    // rather than from gtest's own printing of Config.
    EXPECT_TRUE(cfg == GetParam().want)
        << "got  " << show(cfg) << "\nwant " << show(GetParam().want);
}

const ClusterConfig kRedisOnly{.redisHost = "127.0.0.1", .redisPort = 6379, .nodeId = hostName()};

// Sections are read only at the top level, and null or "enabled": false leaves one absent, even
// over an earlier enabled section. A later section replaces the earlier one whole, so "address"
// drops back to its default. Names match in any case: "cluſter" counts as "cluster" because
// Unicode case folding maps the long s to s, while the Greek omicron in the port table does not
// become o. "renew_just_under_half" passes since 5000 < 10001 / 2 = 5000.5; in "upper_bounds"
// 1073741823 < 2147483647 / 2 = 1073741823.5. A lone surrogate in the secret is stored as U+FFFD,
// the bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigSections,
    ::testing::Values(
        SectionCase{"none", R"({"port": 8080})", Config{.Port = 8080}},
        SectionCase{"none_null", "null", Config{}},
        SectionCase{"only_at_top_level", R"({"x": {"admin": {"port": 1}}, "y": [{"auth": 5}]})",
                    Config{}},
        SectionCase{"near_names_ignored", R"({"admins": 5, "admin ": [], "limit": "x"})", Config{}},
        SectionCase{"null_is_absent",
                    R"({"admin": null, "shutdown": null, "limits": null, "auth": null,
                        "cluster": null})",
                    Config{}},
        SectionCase{"defaults_filled",
                    R"({"admin": {"port": 0}, "shutdown": {}, "limits": {},
                        "auth": {"algorithm": "HS256", "secret": "s"},
                        "cluster": {"redis": "127.0.0.1:6379"}})",
                    Config{.admin = AdminConfig{},
                           .shutdown = ShutdownConfig{},
                           .limits = LimitsConfig{},
                           .auth = AuthConfig{.secret = "s"},
                           .cluster = kRedisOnly}},
        SectionCase{"every_member",
                    R"({"port": 8080,
                        "admin": {"port": 9090, "address": "::1"},
                        "shutdown": {"drainMs": 0},
                        "limits": {"handshakeTimeoutMs": 10000, "maxHeaderBytes": 16384,
                                   "pingIntervalMs": 25000, "maxConnections": 50000,
                                   "maxConnectionsPerIp": 200, "maxRoomIdBytes": 256,
                                   "closeDroppedMembers": true},
                        "auth": {"algorithm": "ES256", "publicKeyFile": "/etc/q/jwt.pem",
                                 "clients": true, "leewayMs": 1500},
                        "cluster": {"redis": "redis.internal:6380", "nodeId": "node-a",
                                    "enabled": true, "leaseTtlMs": 20000, "renewMs": 9999,
                                    "sweepMs": 500, "partitions": 16,
                                    "publishQueueBytes": 1024}})",
                    Config{.Port = 8080,
                           .admin = AdminConfig{.port = 9090, .address = "::1"},
                           .shutdown = ShutdownConfig{.drain = 0ms},
                           .limits = LimitsConfig{.handshakeTimeout = 10s,
                                                  .maxHeaderBytes = 16384,
                                                  .pingInterval = 25s,
                                                  .maxConnections = 50000,
                                                  .maxConnectionsPerIp = 200,
                                                  .maxRoomIdBytes = 256,
                                                  .closeDroppedMembers = true},
                           .auth = AuthConfig{.algorithm = AuthConfig::Algorithm::ES256,
                                              .publicKeyFile = "/etc/q/jwt.pem",
                                              .clients = true,
                                              .leeway = 1500ms},
                           .cluster = ClusterConfig{.redisHost = "redis.internal",
                                                    .redisPort = 6380,
                                                    .nodeId = "node-a",
                                                    .leaseTtl = 20s,
                                                    .renew = 9999ms,
                                                    .sweep = 500ms,
                                                    .partitions = 16,
                                                    .publishQueueBytes = 1024}}},
        SectionCase{"rs256", R"({"auth": {"algorithm": "RS256", "publicKeyFile": "k.pem"}})",
                    Config{.auth = AuthConfig{.algorithm = AuthConfig::Algorithm::RS256,
                                              .publicKeyFile = "k.pem"}}},
        SectionCase{
            "names_regardless_of_case",
            "{\"ADMIN\": {\"PORT\": 1, \"Address\": \"10.0.0.1\"},"
            " \"Limits\": {\"MAXCONNECTIONSPERIP\": 3, \"closedroppedmembers\": true},"
            " \"cluſter\": {\"redis\": \"127.0.0.1:6379\"}}",
            Config{.admin = AdminConfig{.port = 1, .address = "10.0.0.1"},
                   .limits = LimitsConfig{.maxConnectionsPerIp = 3, .closeDroppedMembers = true},
                   .cluster = kRedisOnly}},
        SectionCase{"later_member_wins", R"({"admin": {"port": 1, "Port": 2, "port": 3}})",
                    Config{.admin = AdminConfig{.port = 3}}},
        SectionCase{"null_member_keeps_earlier", R"({"admin": {"port": 5, "port": null}})",
                    Config{.admin = AdminConfig{.port = 5}}},
        SectionCase{"null_member_is_default", R"({"shutdown": {"drainMs": null}})",
                    Config{.shutdown = ShutdownConfig{}}},
        SectionCase{"later_section_replaces_whole",
                    R"({"admin": {"port": 1, "address": "::1"}, "Admin": {"port": 2}})",
                    Config{.admin = AdminConfig{.port = 2}}},
        SectionCase{"null_section_keeps_earlier", R"({"admin": {"port": 1}, "admin": null})",
                    Config{.admin = AdminConfig{.port = 1}}},
        SectionCase{"cluster_switched_off", R"({"cluster": {"enabled": false}})", Config{}},
        SectionCase{"cluster_switched_off_later",
                    R"({"cluster": {"redis": "127.0.0.1:6379"}, "CLUSTER": {"enabled": false}})",
                    Config{}},
        SectionCase{"cluster_redis_ipv6", R"({"cluster": {"redis": "[::1]:6379"}})",
                    Config{.cluster = ClusterConfig{.redisHost = "::1",
                                                    .redisPort = 6379,
                                                    .nodeId = hostName()}}},
        SectionCase{"upper_bounds",
                    R"({"admin": {"port": 65535}, "shutdown": {"drainMs": 2147483647},
                        "cluster": {"redis": "h:65535", "leaseTtlMs": 2147483647,
                                    "renewMs": 1073741823, "partitions": 65536,
                                    "publishQueueBytes": 9223372036854775807}})",
                    Config{.admin = AdminConfig{.port = 65535},
                           .shutdown = ShutdownConfig{.drain = 2147483647ms},
                           .cluster = ClusterConfig{.redisHost = "h",
                                                    .redisPort = 65535,
                                                    .nodeId = hostName(),
                                                    .leaseTtl = 2147483647ms,
                                                    .renew = 1073741823ms,
                                                    .partitions = 65536,
                                                    .publishQueueBytes = INT64_MAX}}},
        SectionCase{"renew_just_under_half",
                    R"({"cluster": {"redis": "h:1", "leaseTtlMs": 10001, "renewMs": 5000}})",
                    Config{.cluster = ClusterConfig{.redisHost = "h",
                                                    .redisPort = 1,
                                                    .nodeId = hostName(),
                                                    .leaseTtl = 10001ms,
                                                    .renew = 5000ms}}},
        // Valid JSON that the underlying parser refuses unless rewritten first.
        SectionCase{"lone_surrogate_in_secret",
                    R"({"auth": {"algorithm": "HS256", "secret": "a\uD800"}})",
                    Config{.auth = AuthConfig{.secret = "a\xEF\xBF\xBD"}}}),
    labelOf);

// A long unknown name is shown cut at 64 bytes.
const std::string kLongNameCut = "shutdown: unknown member \"" + std::string(64, 'x') + "\"...";

// Errors carry the section or "section.member" path and the allowed range. A bad value is fatal
// even when a later member would replace it, and the first error in the text is the one reported,
// except that syntax errors and a cut-off text win over it.
// "cluster_renew_default_against_short_lease" shows the default renew period is not below 3000 ms,
// half of the 6000 ms lease. A cluster switched off still has its members checked, and names are
// quoted with escapes, a long one cut at 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    SectionErrors, ConfigRejects,
    ::testing::Values(
        FailCase{"not_object_number", R"({"admin": 9090})", "admin: expected object", nullptr},
        FailCase{"not_object_array", R"({"limits": [1]})", "limits: expected object", nullptr},
        FailCase{"not_object_string", R"({"Auth": "HS256"})", "auth: expected object", nullptr},
        FailCase{"not_object_bool", R"({"cluster": true})", "cluster: expected object", nullptr},
        FailCase{"unknown_member", R"({"limits": {"foo": 1}})", R"(limits: unknown member "foo")",
                 nullptr},
        FailCase{"unknown_member_quoted", R"({"admin": {"port": 1, "a\n\"b": {"c": []}}})",
                 R"(admin: unknown member "a\n\"b")", nullptr},
        FailCase{"unknown_member_long", "{\"shutdown\": {\"" + std::string(100, 'x') + "\": 1}}",
                 kLongNameCut.c_str(), nullptr},
        FailCase{"integer_string", R"({"admin": {"port": "9090"}})", "admin.port: expected integer",
                 nullptr},
        FailCase{"integer_fraction", R"({"limits": {"pingIntervalMs": 1.5}})",
                 "limits.pingIntervalMs: expected integer", nullptr},
        FailCase{"integer_exponent", R"({"cluster": {"redis": "h:1", "leaseTtlMs": 1e4}})",
                 "cluster.leaseTtlMs: expected integer", nullptr},
        FailCase{"integer_huge_exponent", R"({"cluster": {"leaseTtlMs": 1e999999999999}})",
                 "cluster.leaseTtlMs: expected integer", nullptr},
        FailCase{"integer_bool", R"({"shutdown": {"drainMs": true}})",
                 "shutdown.drainMs: expected integer", nullptr},
        FailCase{"integer_object", R"({"admin": {"port": {"port": 1}}})",
                 "admin.port: expected integer", nullptr},
        FailCase{"integer_array", R"({"admin": {"port": [1]}})", "admin.port: expected integer",
                 nullptr},
        FailCase{"boolean_number", R"({"limits": {"closeDroppedMembers": 1}})",
                 "limits.closeDroppedMembers: expected boolean", nullptr},
        FailCase{"boolean_string", R"({"cluster": {"enabled": "false"}})",
                 "cluster.enabled: expected boolean", nullptr},
        FailCase{"string_number", R"({"auth": {"algorithm": 256}})",
                 "auth.algorithm: expected string", nullptr},
        FailCase{"port_above", R"({"admin": {"port": 65536}})",
                 "admin.port: out of range (0-65535)", nullptr},
        FailCase{"port_negative", R"({"admin": {"port": -1}})",
                 "admin.port: out of range (0-65535)", nullptr},
        FailCase{"duration_above", R"({"shutdown": {"drainMs": 2147483648}})",
                 "shutdown.drainMs: out of range (0-2147483647)", nullptr},
        FailCase{"count_negative", R"({"limits": {"maxConnections": -1}})",
                 "limits.maxConnections: out of range (0-9223372036854775807)", nullptr},
        FailCase{"count_above_int64", R"({"limits": {"maxHeaderBytes": 9223372036854775808}})",
                 "limits.maxHeaderBytes: out of range (0-9223372036854775807)", nullptr},
        FailCase{"count_above_uint64", R"({"limits": {"maxRoomIdBytes": 99999999999999999999}})",
                 "limits.maxRoomIdBytes: out of range (0-9223372036854775807)", nullptr},
        FailCase{"positive_zero", R"({"cluster": {"sweepMs": 0}})",
                 "cluster.sweepMs: out of range (1-2147483647)", nullptr},
        FailCase{"partitions_above", R"({"cluster": {"partitions": 65537}})",
                 "cluster.partitions: out of range (1-65536)", nullptr},
        FailCase{"admin_port_required", R"({"admin": {"address": "127.0.0.1"}})",
                 "admin.port: required", nullptr},
        FailCase{"admin_port_null_is_missing", R"({"admin": {"port": null}})",
                 "admin.port: required", nullptr},
        FailCase{"admin_address_name", R"({"admin": {"port": 1, "address": "localhost"}})",
                 "admin.address: expected IPv4 or IPv6 address", nullptr},
        FailCase{"admin_address_short_ipv4", R"({"admin": {"port": 1, "address": "127.1"}})",
                 "admin.address: expected IPv4 or IPv6 address", nullptr},
        FailCase{"admin_address_nul", R"({"admin": {"port": 1, "address": "::1\u0000x"}})",
                 "admin.address: expected IPv4 or IPv6 address", nullptr},
        FailCase{"auth_algorithm_required", R"({"auth": {"secret": "s"}})",
                 "auth.algorithm: required", nullptr},
        FailCase{"auth_algorithm_case", R"({"auth": {"algorithm": "hs256", "secret": "s"}})",
                 "auth.algorithm: expected one of HS256, RS256, ES256", nullptr},
        FailCase{"auth_algorithm_none", R"({"auth": {"algorithm": "none"}})",
                 "auth.algorithm: expected one of HS256, RS256, ES256", nullptr},
        FailCase{"auth_secret_required", R"({"auth": {"algorithm": "HS256"}})",
                 "auth.secret: required with HS256", nullptr},
        FailCase{"auth_secret_empty", R"({"auth": {"algorithm": "HS256", "secret": ""}})",
                 "auth.secret: must not be empty", nullptr},
        FailCase{"auth_key_file_with_hs256",
                 R"({"auth": {"algorithm": "HS256", "secret": "Tr0ub4dor", "publicKeyFile": "k"}})",
                 "auth.publicKeyFile: not allowed with HS256", nullptr},
        FailCase{"auth_key_file_required", R"({"auth": {"algorithm": "ES256"}})",
                 "auth.publicKeyFile: required with ES256", nullptr},
        FailCase{"auth_secret_with_rs256",
                 R"({"auth": {"algorithm": "RS256", "publicKeyFile": "k", "secret": "Tr0ub4dor"}})",
                 "auth.secret: not allowed with RS256", nullptr},
        FailCase{"auth_secret_where_algorithm_goes",
                 R"({"auth": {"algorithm": "Tr0ub4dor", "secret": "Tr0ub4dor"}})",
                 "auth.algorithm: expected one of HS256, RS256, ES256", nullptr},
        FailCase{"auth_key_file_empty", R"({"auth": {"algorithm": "RS256", "publicKeyFile": ""}})",
                 "auth.publicKeyFile: must not be empty", nullptr},
        FailCase{"auth_key_file_nul",
                 R"({"auth": {"algorithm": "RS256", "publicKeyFile": "k\u0000.pem"}})",
                 "auth.publicKeyFile: must not contain a NUL byte", nullptr},
        FailCase{"auth_leeway_negative",
                 R"({"auth": {"algorithm": "HS256", "secret": "s", "leewayMs": -1}})",
                 "auth.leewayMs: out of range (0-2147483647)", nullptr},
        FailCase{"cluster_redis_required", R"({"cluster": {"nodeId": "a"}})",
                 "cluster.redis: required", nullptr},
        FailCase{"cluster_redis_no_port", R"({"cluster": {"redis": "localhost"}})",
                 "cluster.redis: expected host:port", nullptr},
        FailCase{"cluster_redis_url", R"({"cluster": {"redis": "redis://h:6379"}})",
                 "cluster.redis: expected host:port", nullptr},
        FailCase{"cluster_redis_bare_ipv6", R"({"cluster": {"redis": "::1:6379"}})",
                 "cluster.redis: expected host:port", nullptr},
        FailCase{"cluster_redis_bad_ipv6", R"({"cluster": {"redis": "[::x]:6379"}})",
                 "cluster.redis: expected host:port", nullptr},
        FailCase{"cluster_redis_empty_host", R"({"cluster": {"redis": ":6379"}})",
                 "cluster.redis: expected host:port", nullptr},
        FailCase{"cluster_redis_port_word", R"({"cluster": {"redis": "h:redis"}})",
                 "cluster.redis: expected host:port", nullptr},
        FailCase{"cluster_redis_port_zero", R"({"cluster": {"redis": "h:0"}})",
                 "cluster.redis: port out of range (1-65535)", nullptr},
        FailCase{"cluster_redis_port_above", R"({"cluster": {"redis": "h:65536"}})",
                 "cluster.redis: port out of range (1-65535)", nullptr},
        FailCase{"cluster_node_id_empty", R"({"cluster": {"redis": "h:1", "nodeId": ""}})",
                 "cluster.nodeId: expected 1-255 printable ASCII characters without spaces",
                 nullptr},
        FailCase{"cluster_node_id_space", R"({"cluster": {"redis": "h:1", "nodeId": "a b"}})",
                 "cluster.nodeId: expected 1-255 printable ASCII characters without spaces",
                 nullptr},
        FailCase{"cluster_renew_half",
                 R"({"cluster": {"redis": "h:1", "leaseTtlMs": 10000, "renewMs": 5000}})",
                 "cluster.renewMs: must be less than half of cluster.leaseTtlMs", nullptr},
        FailCase{"cluster_renew_default_against_short_lease",
                 R"({"cluster": {"redis": "h:1", "leaseTtlMs": 6000}})",
                 "cluster.renewMs: must be less than half of cluster.leaseTtlMs", nullptr},
        // Switched off, the section's members are still checked.
        FailCase{"cluster_off_still_checked", R"({"cluster": {"enabled": false, "renewMs": "x"}})",
                 "cluster.renewMs: expected integer", nullptr},
        FailCase{"cluster_off_unknown_member", R"({"cluster": {"enabled": false, "redis_": 1}})",
                 R"(cluster: unknown member "redis_")", nullptr},
        // A bad value is fatal even where a later one would replace it; the first error counts.
        FailCase{"bad_then_good", R"({"admin": {"port": "x", "port": 1}})",
                 "admin.port: expected integer", nullptr},
        FailCase{"bad_section_then_good", R"({"admin": {}, "admin": {"port": 1}})",
                 "admin.port: required", nullptr},
        FailCase{"section_error_before_port_error", R"({"admin": 1, "port": "x"})",
                 "admin: expected object", nullptr},
        FailCase{"port_error_before_section_error", R"({"port": "x", "admin": 1})",
                 "port: cannot take a string, want an integer", nullptr},
        FailCase{"syntax_error_outranks", R"({"admin": {"port": "x"},})", nullptr,
                 "invalid character '}'"},
        FailCase{"cut_off_outranks", R"({"admin": {"port": "x"})", "unexpected EOF", nullptr}),
    labelOf);

// LoadConfig on real files; its failures end the process, so they run as death tests.
class LoadConfigFile : public ::testing::Test {
  protected:
    // mkdtemp rewrites the trailing XXXXXX in place and creates the directory, so the template
    // must be a writable array; ASSERT_NE ends SetUp and the test when creation fails.
    void SetUp() override {
        char tmpl[] = "/tmp/config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Deletes the scratch directory and everything written into it, whatever the test did.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes `content` byte for byte in binary mode. The ofstream is a temporary, so it is flushed
    // and closed at the end of the statement, before the path is returned and handed to
    // LoadConfig.
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The scratch directory's path, filled by SetUp; ReadErrorIsParseFailure also passes it to
    // LoadConfig as the path itself.
    std::string dir_;
};

// The one success path: LoadConfig returns the parsed Config when the file reads and parses.
TEST_F(LoadConfigFile, ReadsPortFromFile) {
    EXPECT_EQ(LoadConfig(write("config.json", "{\"port\": 8080}\n")).Port, 8080);
}

using LoadConfigFileDeathTest = LoadConfigFile;

// Suites whose names end in DeathTest are run by gtest before the others; EXPECT_EXIT runs
// LoadConfig in a child process and matches its stderr against the given regular expression. The
// file is never written, so opening it fails.
TEST_F(LoadConfigFileDeathTest, MissingFileIsOpenFailure) {
    const std::string path = dir_ + "/config.json";
    EXPECT_EXIT(LoadConfig(path), ::testing::ExitedWithCode(1),
                "Failed to open config file: open " + path + ": no such file or directory\n");
}

// The pattern needs a digit and a space just before the message, and the trailing $ requires the
// message to end the output; an empty file gives the bare "EOF", as parseConfig does for empty
// text.
TEST_F(LoadConfigFileDeathTest, EmptyFileIsParseFailureEof) {
    const std::string path = write("config.json", "");
    EXPECT_EXIT(LoadConfig(path), ::testing::ExitedWithCode(1),
                "[0-9] Failed to parse config file: EOF\n$");
}

// A file cut inside the object reports "unexpected EOF", matching the end-of-input table, here
// through the file path.
TEST_F(LoadConfigFileDeathTest, CutFileIsParseFailureUnexpectedEof) {
    const std::string path = write("config.json", "{\"port\": 80");
    EXPECT_EXIT(LoadConfig(path), ::testing::ExitedWithCode(1),
                "Failed to parse config file: unexpected EOF\n$");
}

// The pattern expects a read failure to be reported as a parse failure, naming the path with the
// "read" prefix, and not as an open failure.
TEST_F(LoadConfigFileDeathTest, ReadErrorIsParseFailure) {
    // Opening a directory read-only succeeds; reading it fails.
    EXPECT_EXIT(LoadConfig(dir_), ::testing::ExitedWithCode(1),
                "Failed to parse config file: read " + dir_ + ": is a directory\n");
}

}  // namespace
}  // namespace quelvant
