// config.json -> Config: reads the first JSON value of the file and takes its "port" member.
// Runs once on the main thread at start-up; a failure is the process's fatal line.
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "json_util.hpp"
#include "log.hpp"

namespace quelvant {
namespace {

// Collects "port" from the events of the first value. A type error is remembered rather than
// raised, so the parser still checks the rest of the value: a syntax error or a cut-off file
// anywhere in it is the error that counts.
class ConfigHandler : public jsonutil::TopLevelObjectHandler<ConfigHandler> {
public:
    static constexpr std::string_view kDocument = "config";

    // `parsed` is the buffer the parser reads: `original` or its same-length rewrite.
    ConfigHandler(std::string_view parsed, std::string_view original)
        : parsed_(parsed), original_(original) {}

    std::int64_t port() const { return port_; }

private:
    friend TopLevelObjectHandler;

    static constexpr jsonutil::Member kPort{"port", "want an integer"};

    // "port" is the only member, so every hook below sees it.
    const jsonutil::Member* selectMember(const jsonutil::NameBuffer& name) const {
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

    std::string_view parsed_;
    std::string_view original_;
    std::int64_t port_ = 0;
    std::optional<std::size_t> numberStart_;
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
