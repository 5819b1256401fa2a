// config.json -> Config. Read once at start-up by the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvant {

struct Config {
    std::int64_t Port = 0;  // JSON key "port"; 0 lets the system choose
};

// Reads the first JSON value of `text` into `out` (rules in README.md,
// Configuration: first value only, object or null, "port" matched exactly then
// case-insensitively, last match wins, integer in the signed 64-bit range).
// Returns the error text on failure ("EOF", "unexpected EOF", a syntax or type
// error); `out` is then unspecified.
std::optional<std::string> parseConfig(std::string_view text, Config& out);

// Opens and parses `path`. On failure writes the fatal line
// "Failed to open config file: %v" or "Failed to parse config file: %v" and exits 1.
Config LoadConfig(const std::string& path);

}  // namespace quelvant
