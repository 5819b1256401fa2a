// Fuzz target for parseConfig, the reader of config.json. Besides sanitizer findings it
// compares the reader with Boost.JSON's DOM parser on files that are one whole JSON value: such
// a file is never a syntax error, and when "port" is named at most once the port is the DOM's
// integer (or the matching type error), unless a section's error came first. A section named
// once is on exactly when its value is an object and the file reads without error, and off when
// not named. A file whose first value is an object reads the same with anything behind it, since
// only the first value counts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "json_oracle.hpp"

namespace {

using quelvant::fuzz::show;

bool startsWith(const std::string& s, std::string_view p) {
    return s.rfind(p, 0) == 0;
}

// "port", then the sections in the order of Config's members.
constexpr std::array<std::string_view, 6> kNames{"port",   "admin", "shutdown",
                                                 "limits", "auth",  "cluster"};

// "admin: expected object", "admin.port: required", ...
bool sectionError(const std::string& err) {
    for (std::size_t i = 1; i < kNames.size(); ++i) {
        if (startsWith(err, std::string(kNames[i]) + ":") ||
            startsWith(err, std::string(kNames[i]) + ".")) {
            return true;
        }
    }
    return false;
}

std::array<bool, 5> sectionsOn(const quelvant::Config& c) {
    return {c.admin.has_value(), c.shutdown.has_value(), c.limits.has_value(), c.auth.has_value(),
            c.cluster.has_value()};
}

std::string outcome(const std::optional<std::string>& err, const quelvant::Config& cfg) {
    return err ? "error " + show(*err) : "port " + std::to_string(cfg.Port);
}

void compareWithDom(std::string_view text, const std::optional<std::string>& err,
                    const quelvant::Config& got) {
    const auto dom = quelvant::fuzz::domView<kNames.size()>(text, kNames);
    if (!dom) return;
    const std::string d = show(text) + " -> " + outcome(err, got);
    if (dom->value.is_null()) {
        FUZZ_CHECK(!err && got.Port == 0, d);
        return;
    }
    if (!dom->value.is_object()) {
        FUZZ_CHECK(err && startsWith(*err, "config: cannot take "), d);
        return;
    }
    // The first value is complete at its closing brace: what follows is never read.
    quelvant::Config more;
    const auto errMore = quelvant::parseConfig(std::string(text) + "\n}x", more);
    FUZZ_CHECK(errMore == err && (err || more == got),
               d + "; with a tail: " + outcome(errMore, more));

    bool sectionNamed = false;
    for (std::size_t i = 1; i < kNames.size(); ++i) {
        const int named = dom->counts[i];
        sectionNamed = sectionNamed || named > 0;
        const bool on = sectionsOn(got)[i - 1];
        if (named == 0) FUZZ_CHECK(err || !on, d + ": " + std::string(kNames[i]) + " on");
        if (named != 1 || err) continue;
        const auto* v = quelvant::fuzz::findField(dom->value.get_object(), kNames[i]);
        if (v->is_null()) FUZZ_CHECK(!on, d + ": " + std::string(kNames[i]) + " on");
        // A cluster section may switch itself off.
        if (v->is_object() && kNames[i] != "cluster") {
            FUZZ_CHECK(on, d + ": " + std::string(kNames[i]) + " off");
        }
        FUZZ_CHECK(v->is_null() || v->is_object(), d + ": " + std::string(kNames[i]) + " taken");
    }
    // Sections are checked member by member in the unit tables; here only that their error may
    // come before what the port alone would lead to.
    if (sectionNamed && err && sectionError(*err)) return;

    if (dom->counts[0] > 1) {  // which one counts depends on order: only the kind
        FUZZ_CHECK(!err || startsWith(*err, "port: "), d);
        return;
    }
    const boost::json::value* port =
        dom->counts[0] == 1 ? quelvant::fuzz::findField(dom->value.get_object(), "port") : nullptr;
    if (port == nullptr || port->is_null()) {
        FUZZ_CHECK(!err && got.Port == 0, d);
    } else if (port->is_int64()) {
        FUZZ_CHECK(!err && got.Port == port->get_int64(), d);
    } else if (port->is_uint64() &&
               port->get_uint64() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        FUZZ_CHECK(!err && static_cast<std::uint64_t>(got.Port) == port->get_uint64(), d);
    } else {
        FUZZ_CHECK(err && startsWith(*err, "port: cannot take "), d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quelvant::Config got;
    const std::optional<std::string> err = quelvant::parseConfig(text, got);
    if (err) FUZZ_CHECK(!err->empty(), show(text));

    quelvant::Config again;
    const std::optional<std::string> err2 = quelvant::parseConfig(text, again);
    FUZZ_CHECK(err == err2 && (err || again == got),
               show(text) + ": " + outcome(err, got) + " then " + outcome(err2, again));

    compareWithDom(text, err, got);
    return 0;
}
