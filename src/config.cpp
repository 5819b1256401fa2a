// config.json -> Config: reads the first JSON value of the file and takes its "port" member and
// the optional sections. Runs once on the main thread at start-up; a failure is the process's
// fatal line.
#include "config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <functional>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "connection/quote.hpp"
#include "json_util.hpp"
#include "log.hpp"

namespace quelvant {
namespace {

// ---- Sections -------------------------------------------------------------------------------
//
// Each section is a table of members, each of one kind with its bounds; a section object's
// values are collected into slots, one per member, and made into the section's config when the
// object ends. Every value written is checked as it comes, so a bad value is fatal even when a
// later one of the same name would replace it. Error texts name the member's path, never a
// string value: what stands in the wrong place may be a secret.

enum class Kind { Integer, Boolean, String };

struct Field {
    std::string_view name;
    Kind kind;
    std::int64_t min = 0;  // Integer: the bounds
    std::int64_t max = 0;
    // String: the error for a value of the wrong form, e.g. "expected host:port", or nullptr.
    const char* (*check)(std::string_view) = nullptr;
};

// What one section object wrote for one member; unset when not written, or written null.
struct Slot {
    bool set = false;
    std::int64_t integer = 0;
    bool boolean = false;
    std::string text;
};

constexpr std::size_t kMaxFields = 8;
using Slots = std::array<Slot, kMaxFields>;

struct Section {
    std::string_view name;
    std::span<const Field> fields;
    // Sets the section in `cfg` from one object's slots (or leaves it off); returns the error.
    std::optional<std::string> (*build)(const Slots&, Config& cfg);
};

// Durations stop at about 24.8 days, so that a deadline computed from one never overflows a clock.
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

bool hasNul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

bool isIpLiteral(int family, std::string_view s) {
    if (hasNul(s)) return false;
    unsigned char buf[16];
    return ::inet_pton(family, std::string(s).c_str(), buf) == 1;
}

const char* checkAddress(std::string_view s) {
    return isIpLiteral(AF_INET, s) || isIpLiteral(AF_INET6, s) ? nullptr
                                                               : "expected IPv4 or IPv6 address";
}

struct HostPort {
    std::string_view host;
    std::uint16_t port = 0;
};

// "host:port", the host a name, an IPv4 address or a bracketed IPv6 address; returns the error.
const char* splitHostPort(std::string_view s, HostPort& out) {
    constexpr const char* kForm = "expected host:port";
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return kForm;
    std::string_view host = s.substr(0, colon);
    const std::string_view port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!isIpLiteral(AF_INET6, host)) return kForm;
    } else {
        const auto nameChar = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_';
        };
        if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), nameChar)) {
            return kForm;
        }
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kForm;
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return "port out of range (1-65535)";
    out = {host, static_cast<std::uint16_t>(n)};
    return nullptr;
}

const char* checkHostPort(std::string_view s) {
    HostPort unused;
    return splitHostPort(s, unused);
}

// Node ids go into keys and log lines: printable ASCII without spaces.
const char* checkNodeId(std::string_view s) {
    const bool ok = !s.empty() && s.size() <= 255 &&
                    std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F; });
    return ok ? nullptr : "expected 1-255 printable ASCII characters without spaces";
}

constexpr std::string_view kAlgorithms[] = {"HS256", "RS256", "ES256"};

const char* checkAlgorithm(std::string_view s) {
    return std::find(std::begin(kAlgorithms), std::end(kAlgorithms), s) != std::end(kAlgorithms)
               ? nullptr
               : "expected one of HS256, RS256, ES256";
}

const char* checkSecret(std::string_view s) {
    return s.empty() ? "must not be empty" : nullptr;
}

const char* checkPath(std::string_view s) {
    if (s.empty()) return "must not be empty";
    return hasNul(s) ? "must not contain a NUL byte" : nullptr;
}

std::chrono::milliseconds msOr(const Slot& s, std::chrono::milliseconds fallback) {
    return s.set ? std::chrono::milliseconds(s.integer) : fallback;
}

std::uint64_t countOr(const Slot& s, std::uint64_t fallback) {
    return s.set ? static_cast<std::uint64_t>(s.integer) : fallback;
}

// admin
enum { kAdminPort, kAdminAddress };
constexpr Field kAdminFields[] = {
    {.name = "port", .kind = Kind::Integer, .max = 65535},
    {.name = "address", .kind = Kind::String, .check = checkAddress},
};

std::optional<std::string> buildAdmin(const Slots& s, Config& cfg) {
    if (!s[kAdminPort].set) return "admin.port: required";
    AdminConfig a;
    a.port = static_cast<std::uint16_t>(s[kAdminPort].integer);
    if (s[kAdminAddress].set) a.address = s[kAdminAddress].text;
    cfg.admin = std::move(a);
    return std::nullopt;
}

// shutdown
enum { kShutdownDrain };
constexpr Field kShutdownFields[] = {
    {.name = "drainMs", .kind = Kind::Integer, .max = kMaxMs},
};

std::optional<std::string> buildShutdown(const Slots& s, Config& cfg) {
    ShutdownConfig d;
    d.drain = msOr(s[kShutdownDrain], d.drain);
    cfg.shutdown = d;
    return std::nullopt;
}

// limits
enum {
    kLimitHandshake,
    kLimitHeader,
    kLimitPing,
    kLimitConnections,
    kLimitPerIp,
    kLimitRoomId,
    kLimitCloseDropped
};
constexpr Field kLimitsFields[] = {
    {.name = "handshakeTimeoutMs", .kind = Kind::Integer, .max = kMaxMs},
    {.name = "maxHeaderBytes", .kind = Kind::Integer, .max = kMaxCount},
    {.name = "pingIntervalMs", .kind = Kind::Integer, .max = kMaxMs},
    {.name = "maxConnections", .kind = Kind::Integer, .max = kMaxCount},
    {.name = "maxConnectionsPerIp", .kind = Kind::Integer, .max = kMaxCount},
    {.name = "maxRoomIdBytes", .kind = Kind::Integer, .max = kMaxCount},
    {.name = "closeDroppedMembers", .kind = Kind::Boolean},
};

std::optional<std::string> buildLimits(const Slots& s, Config& cfg) {
    LimitsConfig l;
    l.handshakeTimeout = msOr(s[kLimitHandshake], l.handshakeTimeout);
    l.maxHeaderBytes = countOr(s[kLimitHeader], l.maxHeaderBytes);
    l.pingInterval = msOr(s[kLimitPing], l.pingInterval);
    l.maxConnections = countOr(s[kLimitConnections], l.maxConnections);
    l.maxConnectionsPerIp = countOr(s[kLimitPerIp], l.maxConnectionsPerIp);
    l.maxRoomIdBytes = countOr(s[kLimitRoomId], l.maxRoomIdBytes);
    l.closeDroppedMembers = s[kLimitCloseDropped].set && s[kLimitCloseDropped].boolean;
    cfg.limits = l;
    return std::nullopt;
}

// auth
enum { kAuthAlgorithm, kAuthSecret, kAuthKeyFile, kAuthClients, kAuthLeeway };
constexpr Field kAuthFields[] = {
    {.name = "algorithm", .kind = Kind::String, .check = checkAlgorithm},
    {.name = "secret", .kind = Kind::String, .check = checkSecret},
    {.name = "publicKeyFile", .kind = Kind::String, .check = checkPath},
    {.name = "clients", .kind = Kind::Boolean},
    {.name = "leewayMs", .kind = Kind::Integer, .max = kMaxMs},
};

std::optional<std::string> buildAuth(const Slots& s, Config& cfg) {
    if (!s[kAuthAlgorithm].set) return "auth.algorithm: required";
    const std::string& name = s[kAuthAlgorithm].text;  // one of kAlgorithms, checked
    AuthConfig a;
    a.algorithm = name == "HS256"   ? AuthConfig::Algorithm::HS256
                  : name == "RS256" ? AuthConfig::Algorithm::RS256
                                    : AuthConfig::Algorithm::ES256;
    // An HMAC key and a public key file exclude each other, so that a half-changed file fails.
    const bool hmac = a.algorithm == AuthConfig::Algorithm::HS256;
    const auto& wanted = hmac ? s[kAuthSecret] : s[kAuthKeyFile];
    const auto& refused = hmac ? s[kAuthKeyFile] : s[kAuthSecret];
    const std::string wantedName = hmac ? "auth.secret" : "auth.publicKeyFile";
    const std::string refusedName = hmac ? "auth.publicKeyFile" : "auth.secret";
    if (!wanted.set) return wantedName + ": required with " + name;
    if (refused.set) return refusedName + ": not allowed with " + name;
    (hmac ? a.secret : a.publicKeyFile) = wanted.text;
    a.clients = s[kAuthClients].set && s[kAuthClients].boolean;
    a.leeway = msOr(s[kAuthLeeway], a.leeway);
    cfg.auth = std::move(a);
    return std::nullopt;
}

// cluster
enum {
    kClusterRedis,
    kClusterNodeId,
    kClusterEnabled,
    kClusterLeaseTtl,
    kClusterRenew,
    kClusterSweep,
    kClusterPartitions,
    kClusterQueue
};
constexpr Field kClusterFields[] = {
    {.name = "redis", .kind = Kind::String, .check = checkHostPort},
    {.name = "nodeId", .kind = Kind::String, .check = checkNodeId},
    {.name = "enabled", .kind = Kind::Boolean},
    {.name = "leaseTtlMs", .kind = Kind::Integer, .min = 1, .max = kMaxMs},
    {.name = "renewMs", .kind = Kind::Integer, .min = 1, .max = kMaxMs},
    {.name = "sweepMs", .kind = Kind::Integer, .min = 1, .max = kMaxMs},
    {.name = "partitions", .kind = Kind::Integer, .min = 1, .max = 65536},
    {.name = "publishQueueBytes", .kind = Kind::Integer, .min = 1, .max = kMaxCount},
};

std::optional<std::string> hostName() {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
    buf[sizeof buf - 1] = '\0';
    return std::string(buf);
}

std::optional<std::string> buildCluster(const Slots& s, Config& cfg) {
    // Switched off, the section's members are still checked one by one, but none is needed.
    if (s[kClusterEnabled].set && !s[kClusterEnabled].boolean) {
        cfg.cluster.reset();
        return std::nullopt;
    }
    if (!s[kClusterRedis].set) return "cluster.redis: required";
    ClusterConfig c;
    HostPort redis;
    splitHostPort(s[kClusterRedis].text, redis);  // checked when it was read
    c.redisHost = redis.host;
    c.redisPort = redis.port;
    if (s[kClusterNodeId].set) {
        c.nodeId = s[kClusterNodeId].text;
    } else {
        const auto host = hostName();
        if (!host || checkNodeId(*host)) {
            return "cluster.nodeId: not written, and the host name is not a valid node id";
        }
        c.nodeId = *host;
    }
    c.leaseTtl = msOr(s[kClusterLeaseTtl], c.leaseTtl);
    c.renew = msOr(s[kClusterRenew], c.renew);
    c.sweep = msOr(s[kClusterSweep], c.sweep);
    if (c.renew * 2 >= c.leaseTtl) {
        return "cluster.renewMs: must be less than half of cluster.leaseTtlMs";
    }
    c.partitions = static_cast<std::uint32_t>(countOr(s[kClusterPartitions], c.partitions));
    c.publishQueueBytes = countOr(s[kClusterQueue], c.publishQueueBytes);
    cfg.cluster = std::move(c);
    return std::nullopt;
}

constexpr Section kSections[] = {
    {"admin", kAdminFields, buildAdmin},       {"shutdown", kShutdownFields, buildShutdown},
    {"limits", kLimitsFields, buildLimits},    {"auth", kAuthFields, buildAuth},
    {"cluster", kClusterFields, buildCluster},
};

static_assert(std::size(kClusterFields) <= kMaxFields && std::size(kLimitsFields) <= kMaxFields);

// The member of `section` named `name`: matched exactly first, then regardless of case.
const Field* findField(const Section& section, std::string_view name) {
    for (const Field& f : section.fields) {
        if (name == f.name) return &f;
    }
    for (const Field& f : section.fields) {
        if (jsonutil::nameMatches(name, f.name)) return &f;
    }
    return nullptr;
}

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Integer:
            return "integer";
        case Kind::Boolean:
            return "boolean";
        case Kind::String:
            return "string";
    }
    return "value";
}

// Collects "port" and the sections from the events of the first value. A type error is
// remembered rather than raised, so the parser still checks the rest of the value: a syntax error
// or a cut-off file anywhere in it is the error that counts.
//
// The base class handles the top-level object and "port". A section's value never reaches it:
// the events from a section's name to the end of its value are handled here, and the base sees
// the section as a member it ignores.
class ConfigHandler : public jsonutil::TopLevelObjectHandler<ConfigHandler> {
    using Base = jsonutil::TopLevelObjectHandler<ConfigHandler>;

  public:
    static constexpr std::string_view kDocument = "config";

    // `parsed` is the buffer the parser reads: `original` or its same-length rewrite.
    ConfigHandler(std::string_view parsed, std::string_view original)
        : parsed_(parsed), original_(original) {}

    std::int64_t port() const { return port_; }
    // The sections read; Port is not set here.
    const Config& sections() const { return sections_; }

    bool on_object_begin(error_code& ec) {
        if (inner_ > 0) {
            refuseField();
            ++inner_;
        } else if (pending_) {
            open_ = pending_;
            pending_ = nullptr;
            slots_ = {};
            inner_ = 1;
        } else {
            return Base::on_object_begin(ec);
        }
        return true;
    }
    bool on_object_end(std::size_t n, error_code& ec) {
        if (inner_ == 0) return Base::on_object_end(n, ec);
        if (--inner_ == 0) closeSection();
        return true;
    }
    bool on_array_begin(error_code& ec) {
        if (inner_ == 0) {
            refuseSection();
            return Base::on_array_begin(ec);
        }
        refuseField();
        ++inner_;
        return true;
    }
    bool on_array_end(std::size_t n, error_code& ec) {
        if (inner_ == 0) return Base::on_array_end(n, ec);
        --inner_;  // the section itself is an object
        return true;
    }
    bool on_key_part(string_view part, std::size_t n, error_code& ec) {
        if (inner_ == 0) return Base::on_key_part(part, n, ec);
        if (inner_ == 1) appendKey(part);
        return true;
    }
    bool on_key(string_view part, std::size_t n, error_code& ec) {
        if (inner_ == 0) return Base::on_key(part, n, ec);
        if (inner_ == 1) {
            appendKey(part);
            chooseField();
        }
        return true;
    }
    bool on_string_part(string_view part, std::size_t n, error_code& ec) {
        if (inner_ == 0) return Base::on_string_part(part, n, ec);
        if (field_ && field_->kind == Kind::String) text_.append(part);
        return true;
    }
    bool on_string(string_view part, std::size_t n, error_code& ec) {
        if (inner_ == 0) {
            refuseSection();
            return Base::on_string(part, n, ec);
        }
        if (!field_) return true;
        if (field_->kind != Kind::String) return refuseField(), true;
        text_.append(part);
        if (const char* why = field_->check ? field_->check(text_) : nullptr) {
            failField(why);
        } else {
            slot().text = std::move(text_);
            slot().set = true;
        }
        text_.clear();
        field_ = nullptr;
        return true;
    }
    bool on_number_part(string_view part, error_code& ec) {
        if (inner_ == 0) return Base::on_number_part(part, ec);
        noteFraction(part);
        return true;
    }
    bool on_int64(std::int64_t v, string_view part, error_code& ec) {
        if (inner_ == 0) {
            refuseSection();
            return Base::on_int64(v, part, ec);
        }
        if (!field_) return true;
        if (field_->kind != Kind::Integer) return refuseField(), true;
        if (v < field_->min || v > field_->max) {
            refuseRange();
        } else {
            slot().integer = v;
            slot().set = true;
        }
        field_ = nullptr;
        return true;
    }
    bool on_uint64(std::uint64_t v, string_view part, error_code& ec) {
        if (inner_ == 0) {
            refuseSection();
            return Base::on_uint64(v, part, ec);
        }
        if (!field_) return true;
        if (field_->kind != Kind::Integer) return refuseField(), true;
        refuseRange();  // above the signed range, so above every bound
        field_ = nullptr;
        return true;
    }
    bool on_double(double v, string_view part, error_code& ec) {
        if (inner_ == 0) {
            refuseSection();
            return Base::on_double(v, part, ec);
        }
        noteFraction(part);
        if (!field_) return true;
        // The parser reports integers beyond 64 bits here too.
        if (field_->kind != Kind::Integer || fraction_) return refuseField(), true;
        refuseRange();
        field_ = nullptr;
        return true;
    }
    bool on_bool(bool b, error_code& ec) {
        if (inner_ == 0) {
            refuseSection();
            return Base::on_bool(b, ec);
        }
        if (!field_) return true;
        if (field_->kind != Kind::Boolean) return refuseField(), true;
        slot().boolean = b;
        slot().set = true;
        field_ = nullptr;
        return true;
    }
    bool on_null(error_code& ec) {
        // As for "port": null is as good as not written.
        pending_ = nullptr;
        if (inner_ == 0) return Base::on_null(ec);
        field_ = nullptr;
        return true;
    }

  private:
    friend TopLevelObjectHandler;

    static constexpr jsonutil::Member kPort{"port", "want an integer"};

    // "port" is the only member the base takes, so every take* hook below sees it. A section's
    // name is remembered for the value that follows.
    const jsonutil::Member* selectMember(const jsonutil::NameBuffer& name) {
        pending_ = nullptr;
        for (const Section& s : kSections) {
            if (name.matches(s.name)) pending_ = &s;
        }
        return name.matches(kPort.name) ? &kPort : nullptr;
    }
    void takeNumberPart(const jsonutil::Member&, string_view part) { noteNumberStart(part); }
    bool takeInt64(const jsonutil::Member&, std::int64_t v, string_view) {
        port_ = v;
        numberStart_.reset();
        return true;
    }
    bool takeUint64(const jsonutil::Member&, std::uint64_t, string_view part) {
        noteNumberStart(part);
        refuseNumber("out of the 64-bit integer range");
        return true;
    }
    bool takeDouble(const jsonutil::Member&, double, string_view part) {
        noteNumberStart(part);
        // The parser reports integers beyond 64 bits here too.
        const std::string text = numberText();
        const bool integral = text.find_first_of(".eE") == std::string::npos;
        refuseNumber(integral ? "out of the 64-bit integer range" : "want an integer");
        return true;
    }

    // Quotes the number itself, which says more than "a number" would.
    void refuseNumber(const char* why) {
        fail("port: cannot take " + numberText() + ", " + why);
        numberStart_.reset();
    }

    // Numbers arrive in pieces that point into the parsed buffer; the first one marks where
    // the number starts, so its text can be quoted from the original file.
    void noteNumberStart(string_view part) {
        if (numberStart_ || part.empty()) return;
        const char* base = parsed_.data();
        const std::less_equal<const char*> le;
        if (le(base, part.data()) && le(part.data(), base + parsed_.size())) {
            numberStart_ = static_cast<std::size_t>(part.data() - base);
        }
    }
    std::string numberText() const {
        if (!numberStart_) return "the number";
        std::size_t end = *numberStart_;
        while (end < original_.size() &&
               std::string_view("+-.0123456789eE").find(original_[end]) != std::string_view::npos) {
            ++end;
        }
        constexpr std::size_t kShown = 40;
        std::string text(original_.substr(*numberStart_, std::min(end - *numberStart_, kShown)));
        if (end - *numberStart_ > kShown) text += "...";
        return text;
    }

    // A section's value that is not an object.
    void refuseSection() {
        if (pending_) fail(std::string(pending_->name) + ": expected object");
        pending_ = nullptr;
    }

    std::string path() const { return std::string(open_->name) + "." + std::string(field_->name); }
    Slot& slot() { return slots_[static_cast<std::size_t>(field_ - open_->fields.data())]; }

    // Each refuse* ends the chosen member's value.
    void failField(const char* why) {
        fail(path() + ": " + why);
        field_ = nullptr;
    }
    void refuseField() {
        if (!field_) return;
        fail(path() + ": expected " + kindName(field_->kind));
        field_ = nullptr;
    }
    void refuseRange() {
        fail(path() + ": out of range (" + std::to_string(field_->min) + "-" +
             std::to_string(field_->max) + ")");
        field_ = nullptr;
    }

    void appendKey(std::string_view part) {
        if (key_.size() <= kKeyShown) key_.append(part.substr(0, kKeyShown + 1 - key_.size()));
    }
    void chooseField() {
        field_ = key_.size() > kKeyShown ? nullptr : findField(*open_, key_);
        if (!field_) {
            std::string shown = quote(key_.substr(0, std::min(key_.size(), kKeyShown)));
            if (key_.size() > kKeyShown) shown += "...";
            fail(std::string(open_->name) + ": unknown member " + shown);
        }
        key_.clear();
        text_.clear();
        fraction_ = false;
    }
    void noteFraction(std::string_view part) {
        if (part.find_first_of(".eE") != std::string_view::npos) fraction_ = true;
    }

    void closeSection() {
        if (auto err = open_->build(slots_, sections_)) fail(std::move(*err));
        open_ = nullptr;
    }

    std::string_view parsed_;
    std::string_view original_;
    std::int64_t port_ = 0;
    std::optional<std::size_t> numberStart_;

    // Longer member names match nothing and are shown cut.
    static constexpr std::size_t kKeyShown = 64;

    Config sections_;
    const Section* pending_ = nullptr;  // named by the last top-level key, its value not begun
    const Section* open_ = nullptr;     // the section whose object is being read
    int inner_ = 0;                     // nesting inside that object; 1 for its own members
    Slots slots_;
    const Field* field_ = nullptr;  // the member whose value comes next, at nesting 1
    std::string key_;               // a member name of the section, in pieces
    std::string text_;              // a string value, in pieces
    bool fraction_ = false;         // the number so far has a fraction or an exponent
};

// Reads the first value of `buffer`. The input is fed as not yet complete first, so every
// error then is a real syntax error; only what fails once the end is announced is a cut-off.
std::optional<std::string> readFirstValue(std::string_view buffer, std::string_view original,
                                          Config& out, bool& syntaxError) {
    boost::json::basic_parser<ConfigHandler> parser(jsonutil::parseOptions(), buffer, original);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(true, buffer.data(), buffer.size(), ec);
    syntaxError = static_cast<bool>(ec);
    if (ec) return jsonutil::syntaxErrorText(ec, original, used);
    if (!parser.done()) {
        parser.write_some(false, buffer.data() + buffer.size(), 0, ec);
        if (ec) return jsonutil::allSpace(original) ? "EOF" : "unexpected EOF";
    }
    if (parser.handler().typeError()) return parser.handler().typeError();
    out = parser.handler().sections();
    out.Port = parser.handler().port();
    return std::nullopt;
}

std::string systemReason(int err) {
    std::string reason = std::system_category().message(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    return reason;
}

}  // namespace

std::optional<std::string> parseConfig(std::string_view text, Config& out) {
    try {
        Config cfg;  // set only by a parse that succeeds
        auto err =
            jsonutil::parseWithRewrite(text, [&](std::string_view buffer, bool& syntaxError) {
                return readFirstValue(buffer, text, cfg, syntaxError);
            });
        if (err) return err;
        out = cfg;
        return std::nullopt;
    } catch (const std::exception& e) {  // allocation failure inside the parser
        return std::string("reading config: ") + e.what();
    }
}

Config LoadConfig(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        logFatal("Failed to open config file: open " + path + ": " + systemReason(errno));
    }

    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            logFatal("Failed to parse config file: read " + path + ": " + systemReason(err));
        }
    }
    ::close(fd);  // read-only: nothing to lose if closing fails

    Config cfg;
    if (auto err = parseConfig(text, cfg)) {
        logFatal("Failed to parse config file: " + *err);
    }
    return cfg;
}

}  // namespace quelvant
