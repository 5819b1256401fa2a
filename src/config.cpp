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
class ConfigHandler : public jsonutil::IgnoringHandler {
public:
    // `parsed` is the buffer the parser reads: `original` or its same-length rewrite.
    ConfigHandler(std::string_view parsed, std::string_view original)
        : parsed_(parsed), original_(original) {}

    std::int64_t port() const { return port_; }
    const std::optional<std::string>& typeError() const { return typeError_; }

    bool on_object_begin(error_code&) {
        if (depth_ == 1) takeValue("an object");
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code&) {
        takeValue("an array");
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_key_part(string_view part, std::size_t, error_code&) {
        if (depth_ == 1) name_.append(part);
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        if (depth_ == 1) {
            name_.append(part);
            atPort_ = name_.matches("port");
            name_.clear();
        }
        return true;
    }
    bool on_string(string_view, std::size_t, error_code&) {
        takeValue("a string");
        return true;
    }
    bool on_number_part(string_view part, error_code&) {
        noteNumberStart(part);
        return true;
    }
    bool on_int64(std::int64_t v, string_view part, error_code&) {
        noteNumberStart(part);
        if (depth_ == 1 && atPort_) {
            port_ = v;
            atPort_ = false;
        } else {
            takeValue("a number");
        }
        numberStart_.reset();
        return true;
    }
    bool on_uint64(std::uint64_t, string_view part, error_code&) {
        noteNumberStart(part);
        takeNumber("out of the 64-bit integer range");
        return true;
    }
    bool on_double(double, string_view part, error_code&) {
        noteNumberStart(part);
        // The parser reports integers beyond 64 bits here too.
        const std::string text = numberText();
        const bool integral = text.find_first_of(".eE") == std::string::npos;
        takeNumber(integral ? "out of the 64-bit integer range" : "want an integer");
        return true;
    }
    bool on_bool(bool, error_code&) {
        takeValue("a boolean");
        return true;
    }
    bool on_null(error_code&) {
        atPort_ = false;  // null leaves the port as it was; a top-level null is an empty file
        return true;
    }

private:
    // The value `what` arrives where a field may stand; anything there but an integer or null
    // is a type error. Values nested deeper belong to ignored members.
    void takeValue(const char* what) {
        if (depth_ == 0) {
            fail(std::string("config: cannot take ") + what + ", want an object");
        } else if (depth_ == 1 && atPort_) {
            fail(std::string("port: cannot take ") + what + ", want an integer");
        }
        atPort_ = false;
    }
    void takeNumber(const char* why) {
        if (depth_ == 1 && atPort_) {
            fail("port: cannot take " + numberText() + ", " + why);
            atPort_ = false;
        } else {
            takeValue("a number");
        }
        numberStart_.reset();
    }
    void fail(std::string text) {
        if (!typeError_) typeError_ = std::move(text);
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
    int depth_ = 0;
    bool atPort_ = false;
    std::int64_t port_ = 0;
    jsonutil::NameBuffer name_;
    std::optional<std::size_t> numberStart_;
    std::optional<std::string> typeError_;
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
        Config cfg;
        bool syntaxError = false;
        auto err = readFirstValue(text, text, cfg, syntaxError);
        if (err && syntaxError) {
            // Lone surrogate escapes and huge exponents are valid JSON the parser refuses.
            if (auto rewritten = jsonutil::rewriteForParser(text)) {
                err = readFirstValue(*rewritten, text, cfg, syntaxError);
            }
        }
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
