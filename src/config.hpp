// config.json -> Config. Read once at start-up by the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvant {

// The optional sections: each is absent (the feature is off) unless config.json has it. Durations
// are whole milliseconds, written "...Ms" in the file. Members without a default of their own
// carry {} so that designated initializers may leave them out.

// "admin": a second listener for the operator.
struct AdminConfig {
    std::uint16_t port = 0;             // "port", required; 0 lets the system choose
    std::string address = "127.0.0.1";  // "address", an IPv4 or IPv6 literal

    bool operator==(const AdminConfig&) const = default;
};

// "shutdown": how a stop is carried out.
struct ShutdownConfig {
    std::chrono::milliseconds drain{30000};  // "drainMs"

    bool operator==(const ShutdownConfig&) const = default;
};

// "limits": each limit is off when 0, as when not written.
struct LimitsConfig {
    std::chrono::milliseconds handshakeTimeout{0};  // "handshakeTimeoutMs"
    std::uint64_t maxHeaderBytes = 0;
    std::chrono::milliseconds pingInterval{0};  // "pingIntervalMs"
    std::uint64_t maxConnections = 0;
    std::uint64_t maxConnectionsPerIp = 0;
    std::uint64_t maxRoomIdBytes = 0;
    bool closeDroppedMembers = false;

    bool operator==(const LimitsConfig&) const = default;
};

// "auth": signed tokens on the upgrade.
struct AuthConfig {
    enum class Algorithm { HS256, RS256, ES256 };
    Algorithm algorithm = Algorithm::HS256;
    std::string secret{};         // HS256 only, never empty then; never to be logged
    std::string publicKeyFile{};  // RS256 and ES256 only, never empty then; read elsewhere
    bool clients = false;
    std::chrono::milliseconds leeway{0};  // "leewayMs"

    bool operator==(const AuthConfig&) const = default;
};

// "cluster": rooms shared between nodes through a Redis server.
struct ClusterConfig {
    std::string redisHost{};  // from "redis": "host:port"; an IPv6 address without its brackets
    std::uint16_t redisPort = 0;
    std::string nodeId{};                       // the host name unless written
    std::chrono::milliseconds leaseTtl{10000};  // "leaseTtlMs"
    std::chrono::milliseconds renew{3000};      // "renewMs", less than half of leaseTtl
    std::chrono::milliseconds sweep{2000};      // "sweepMs"
    std::uint32_t partitions = 128;
    std::uint64_t publishQueueBytes = 8388608;

    bool operator==(const ClusterConfig&) const = default;
};

struct Config {
    std::int64_t Port = 0;  // JSON key "port"; 0 lets the system choose
    std::optional<AdminConfig> admin{};
    std::optional<ShutdownConfig> shutdown{};
    std::optional<LimitsConfig> limits{};
    std::optional<AuthConfig> auth{};
    std::optional<ClusterConfig> cluster{};  // also absent when written with "enabled": false

    bool operator==(const Config&) const = default;
};

// Reads the first JSON value of `text` into `out` (rules in README.md,
// Configuration: first value only, object or null, "port" matched exactly then
// case-insensitively, last match wins, integer in the signed 64-bit range; the
// sections' members likewise, each section checked in full).
// Returns the error text on failure ("EOF", "unexpected EOF", a syntax or type
// error, or a section's error naming the member, e.g. "admin.port: required");
// `out` is then unspecified. No error text quotes a string value.
std::optional<std::string> parseConfig(std::string_view text, Config& out);

// Opens and parses `path`. On failure writes the fatal line
// "Failed to open config file: %v" or "Failed to parse config file: %v" and exits 1.
Config LoadConfig(const std::string& path);

}  // namespace quelvant
