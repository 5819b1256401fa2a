// Pieces shared by the two JSON decoders (config.json and the handshake message): the event
// handler for one top-level object, member-name matching, the rewrite that lets the event parser
// accept what strict JSON allows but it refuses, error texts, and the U+FFFD repair of decoded
// text. No I/O.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string_view.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelvant::jsonutil {

// Nesting allowed inside one value; deeper input is a syntax error.
inline constexpr std::size_t kMaxDepth = 10000;

// Options for every decoder: strict JSON, kMaxDepth, and raw invalid UTF-8 inside strings
// passed through so that it can be repaired rather than refused.
boost::json::parse_options parseOptions();

// JSON white space (RFC 8259 section 2): space, tab, line feed, carriage return.
constexpr bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool allSpace(std::string_view text) noexcept;

// Event handler for basic_parser that accepts every event and ignores it; a decoder derives
// from it and hides the events it cares about. No size limits beyond the input's own.
struct IgnoringHandler {
    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;

    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_key_part(string_view, std::size_t, error_code&) { return true; }
    bool on_key(string_view, std::size_t, error_code&) { return true; }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
    bool on_double(double, string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// True when `name` equals `field` byte for byte or under simple case folding. `field` is
// ASCII; besides ASCII letters, U+017F folds to s and U+212A to k.
bool nameMatches(std::string_view name, std::string_view field) noexcept;

// A member name collected from the parser's pieces without allocating. Names longer than the
// buffer cannot match any field and are only marked as such.
class NameBuffer {
  public:
    void clear() noexcept { len_ = 0, tooLong_ = false; }
    void append(std::string_view part) noexcept;
    bool matches(std::string_view field) const noexcept {
        return !tooLong_ && nameMatches(std::string_view(buf_, len_), field);
    }

  private:
    char buf_[48];
    std::size_t len_ = 0;
    bool tooLong_ = false;
};

// A member a decoder takes from the top-level object: its name, matched under nameMatches, and
// what it wants in the words of a type error, e.g. "want an integer".
struct Member {
    std::string_view name;
    std::string_view want;
};

// The event structure shared by decoders of one top-level object with a few typed members:
// tracks nesting, collects member names at depth 1, and refuses with a type error whatever
// stands where the object or a chosen member's value should be and has the wrong type. A type
// error is remembered rather than raised, so the parser still checks the rest of the input.
//
// Derived supplies:
//   static constexpr std::string_view kDocument;  // names the top-level value in errors
//   const Member* selectMember(const NameBuffer&);  // the member a name chooses, or nullptr
// and hides any of the take* hooks below for the types its members take. Each hook sees only
// values of the chosen member; a bool hook returns false when the member does not take that
// type, and the value is then refused.
template <class Derived>
class TopLevelObjectHandler : public IgnoringHandler {
  public:
    const std::optional<std::string>& typeError() const { return typeError_; }

    bool on_object_begin(error_code&) {
        if (depth_ == 1) refuse("an object");
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code&) {
        refuse("an array");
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
            member_ = self().selectMember(name_);
            name_.clear();
        }
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        if (member_) self().takeStringPart(*member_, part);
        return true;
    }
    bool on_string(string_view part, std::size_t, error_code&) {
        settle(member_ && self().takeString(*member_, part), "a string");
        return true;
    }
    bool on_number_part(string_view part, error_code&) {
        if (member_) self().takeNumberPart(*member_, part);
        return true;
    }
    bool on_int64(std::int64_t v, string_view part, error_code&) {
        settle(member_ && self().takeInt64(*member_, v, part), "a number");
        return true;
    }
    bool on_uint64(std::uint64_t v, string_view part, error_code&) {
        settle(member_ && self().takeUint64(*member_, v, part), "a number");
        return true;
    }
    bool on_double(double v, string_view part, error_code&) {
        settle(member_ && self().takeDouble(*member_, v, part), "a number");
        return true;
    }
    bool on_bool(bool b, error_code&) {
        settle(member_ && self().takeBool(*member_, b), "a boolean");
        return true;
    }
    bool on_null(error_code&) {
        member_ = nullptr;  // null leaves the member as it was; a top-level null is all defaults
        return true;
    }

  protected:
    // Keeps the first type error only.
    void fail(std::string text) {
        if (!typeError_) typeError_ = std::move(text);
    }

    // Defaults: the member does not take the type.
    void takeStringPart(const Member&, string_view) {}
    bool takeString(const Member&, string_view) { return false; }
    void takeNumberPart(const Member&, string_view) {}
    bool takeInt64(const Member&, std::int64_t, string_view) { return false; }
    bool takeUint64(const Member&, std::uint64_t, string_view) { return false; }
    bool takeDouble(const Member&, double, string_view) { return false; }
    bool takeBool(const Member&, bool) { return false; }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }

    // A value has ended; unless the chosen member took it, it is refused. Either way the member
    // is done with.
    void settle(bool taken, const char* what) {
        if (!taken) refuse(what);
        member_ = nullptr;
    }

    // The value `what` arrives where the object or the chosen member's value should stand and
    // is not of its type. Values nested deeper belong to ignored members.
    void refuse(const char* what) {
        if (depth_ == 0) {
            fail(std::string(Derived::kDocument) + ": cannot take " + what + ", want an object");
        } else if (member_) {
            fail(std::string(member_->name) + ": cannot take " + what + ", " +
                 std::string(member_->want));
        }
        member_ = nullptr;
    }

    // A member is chosen only between its key and the end of its value, so only at depth 1.
    int depth_ = 0;
    const Member* member_ = nullptr;
    NameBuffer name_;
    std::optional<std::string> typeError_;
};

// The event parser refuses two things that strict JSON allows: a \u escape of an unpaired
// surrogate, and an exponent beyond its int range. Returns a copy of `text`, same length, with
// each unpaired surrogate escape turned into \uFFFD and each exponent's digits into "0" padded
// with blanks; nullopt when there is nothing to change. Neither change alters what the two
// decoders produce: a replaced surrogate decodes to U+FFFD anyway, and no field accepts a
// number written with an exponent.
std::optional<std::string> rewriteForParser(std::string_view text);

// Runs one parse, `attempt(buffer, syntaxError)`, on `text`; when it fails and sets
// `syntaxError` (a failure the rewrite might cure), runs it once more on rewriteForParser's copy,
// if that changes anything. Returns the error of the last attempt. `attempt` quotes `text`, not
// the buffer, in its error texts, and starts afresh on the second run.
template <class Attempt>
std::optional<std::string> parseWithRewrite(std::string_view text, Attempt&& attempt) {
    bool syntaxError = false;
    auto err = attempt(text, syntaxError);
    if (err && syntaxError) {
        // Lone surrogate escapes and huge exponents are valid JSON the parser refuses.
        if (auto rewritten = rewriteForParser(text)) {
            err = attempt(std::string_view(*rewritten), syntaxError);
        }
    }
    return err;
}

// Text for a parser error at byte `offset` of `text`, e.g. "invalid character 'x' at offset 3".
std::string syntaxErrorText(const boost::json::error_code& ec, std::string_view text,
                            std::size_t offset);

// Text for anything but white space after the value, at byte `offset` of `text`.
std::string trailingDataText(std::string_view text, std::size_t offset);

// Replaces each byte that does not start or continue a valid UTF-8 sequence with U+FFFD, one
// replacement per byte. Leaves valid text untouched without allocating.
void repairUtf8(std::string& text);

}  // namespace quelvant::jsonutil
