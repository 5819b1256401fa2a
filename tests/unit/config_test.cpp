// config.json reading: parseConfig on in-memory text (tables of inputs and ports or failures),
// and LoadConfig's fatal lines on real files in a scratch directory.
#include "config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace quelvant {
namespace {

// Names each instantiated case after its label.
struct {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& c) const {
        return c.param.label;
    }
} labelOf;

std::string nested(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

struct PortCase {
    const char* label;
    std::string text;
    std::int64_t port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.label; }

class ConfigAccepts : public ::testing::TestWithParam<PortCase> {};

TEST_P(ConfigAccepts, ReadsPort) {
    Config cfg;
    cfg.Port = 12345;  // parseConfig must fill a fresh value, not keep what `out` held
    auto err = parseConfig(GetParam().text, cfg);
    ASSERT_FALSE(err.has_value()) << *err;
    EXPECT_EQ(cfg.Port, GetParam().port);
}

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
        PortCase{"near_names_ignored",
                 "{\"port \":1,\"porta\":2,\"p\xCE\xBFrt\":3,\"ports\":4}", 0},
        PortCase{"empty_object", "{}", 0},
        PortCase{"top_level_null", "null", 0},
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

struct FailCase {
    const char* label;
    std::string text;
    const char* exact;   // the whole error text, or nullptr
    const char* prefix;  // the start of the error text, or nullptr
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class ConfigRejects : public ::testing::TestWithParam<FailCase> {};

TEST_P(ConfigRejects, ReportsError) {
    Config cfg;
    auto err = parseConfig(GetParam().text, cfg);
    ASSERT_TRUE(err.has_value()) << "parsed port " << cfg.Port;
    if (GetParam().exact) {
        EXPECT_EQ(*err, GetParam().exact);
    }
    if (GetParam().prefix) {
        EXPECT_EQ(err->rfind(GetParam().prefix, 0), 0u) << *err;
    }
}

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

// LoadConfig on real files; its failures end the process, so they run as death tests.
class LoadConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

TEST_F(LoadConfigFile, ReadsPortFromFile) {
    EXPECT_EQ(LoadConfig(write("config.json", "{\"port\": 8080}\n")).Port, 8080);
}

using LoadConfigFileDeathTest = LoadConfigFile;

TEST_F(LoadConfigFileDeathTest, MissingFileIsOpenFailure) {
    const std::string path = dir_ + "/config.json";
    EXPECT_EXIT(LoadConfig(path), ::testing::ExitedWithCode(1),
                "Failed to open config file: open " + path + ": no such file or directory\n");
}

TEST_F(LoadConfigFileDeathTest, EmptyFileIsParseFailureEof) {
    const std::string path = write("config.json", "");
    EXPECT_EXIT(LoadConfig(path), ::testing::ExitedWithCode(1),
                "[0-9] Failed to parse config file: EOF\n$");
}

TEST_F(LoadConfigFileDeathTest, CutFileIsParseFailureUnexpectedEof) {
    const std::string path = write("config.json", "{\"port\": 80");
    EXPECT_EXIT(LoadConfig(path), ::testing::ExitedWithCode(1),
                "Failed to parse config file: unexpected EOF\n$");
}

TEST_F(LoadConfigFileDeathTest, ReadErrorIsParseFailure) {
    // Opening a directory read-only succeeds; reading it fails.
    EXPECT_EXIT(LoadConfig(dir_), ::testing::ExitedWithCode(1),
                "Failed to parse config file: read " + dir_ + ": is a directory\n");
}

}  // namespace
}  // namespace quelvant
