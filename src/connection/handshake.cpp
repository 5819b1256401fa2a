// Decoder of the handshake message, the first message of every connection. Pure: bytes in,
// InitPayload or an error text out. Runs once per connection on its reader, so it parses in
// place and allocates only for the room id it keeps.
#include "connection/handshake.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "json_util.hpp"

namespace quelvant {
namespace {

// Fills an InitPayload from the events of the one value. A type error is remembered and the
// parse goes on, so that a syntax error anywhere in the message is the error reported.
class InitHandler : public jsonutil::IgnoringHandler {
public:
    explicit InitHandler(InitPayload& out) : out_(out) {}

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
            field_ = name_.matches("roomId")      ? Field::roomId
                     : name_.matches("isBackend") ? Field::isBackend
                                                  : Field::none;
            name_.clear();
        }
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        if (depth_ == 1 && field_ == Field::roomId) appendRoom(part);
        return true;
    }
    bool on_string(string_view part, std::size_t, error_code&) {
        if (depth_ == 1 && field_ == Field::roomId) {
            appendRoom(part);
            inRoom_ = false;
            field_ = Field::none;
        } else {
            takeValue("a string");
        }
        return true;
    }
    bool on_int64(std::int64_t, string_view, error_code&) {
        takeValue("a number");
        return true;
    }
    bool on_uint64(std::uint64_t, string_view, error_code&) {
        takeValue("a number");
        return true;
    }
    bool on_double(double, string_view, error_code&) {
        takeValue("a number");
        return true;
    }
    bool on_bool(bool b, error_code&) {
        if (depth_ == 1 && field_ == Field::isBackend) {
            out_.IsBackend = b;
            field_ = Field::none;
        } else {
            takeValue("a boolean");
        }
        return true;
    }
    bool on_null(error_code&) {
        field_ = Field::none;  // null leaves the field as it was; a top-level null is all defaults
        return true;
    }

private:
    enum class Field { none, roomId, isBackend };

    // A later "roomId" replaces an earlier one, so the first piece of each value starts afresh.
    void appendRoom(std::string_view part) {
        if (!inRoom_) {
            out_.RoomID.clear();
            inRoom_ = true;
        }
        out_.RoomID.append(part);
    }

    // The value `what` arrives where the message or a field may stand and is not of its type.
    // Values nested deeper belong to ignored members.
    void takeValue(const char* what) {
        if (depth_ == 0) {
            fail(std::string("handshake: cannot take ") + what + ", want an object");
        } else if (depth_ == 1 && field_ == Field::roomId) {
            fail(std::string("roomId: cannot take ") + what + ", want a string");
        } else if (depth_ == 1 && field_ == Field::isBackend) {
            fail(std::string("isBackend: cannot take ") + what + ", want true or false");
        }
        if (depth_ == 1) field_ = Field::none;
    }
    void fail(std::string text) {
        if (!typeError_) typeError_ = std::move(text);
    }

    InitPayload& out_;
    int depth_ = 0;
    Field field_ = Field::none;
    bool inRoom_ = false;
    jsonutil::NameBuffer name_;
    std::optional<std::string> typeError_;
};

constexpr const char* kEndOfInput = "unexpected end of JSON input";

// Parses `buffer` (the payload or its same-length rewrite) into `out`; error texts quote
// `original`. `syntaxError` tells whether the failure is one the rewrite might cure.
std::optional<std::string> decodeOnce(std::string_view buffer, std::string_view original,
                                      InitPayload& out, bool& syntaxError) {
    boost::json::basic_parser<InitHandler> parser(jsonutil::parseOptions(), out);
    boost::json::error_code ec;
    // The whole payload is at hand, so it is parsed as complete: no suspension, no stack.
    const std::size_t used = parser.write_some(false, buffer.data(), buffer.size(), ec);
    syntaxError = true;
    if (ec) {
        if (ec == boost::json::error::incomplete || used >= buffer.size()) return kEndOfInput;
        return jsonutil::syntaxErrorText(ec, original, used);
    }
    // The parser stops after the value and the white space behind it.
    if (used < buffer.size()) return jsonutil::trailingDataText(original, used);
    syntaxError = false;
    return parser.handler().typeError();
}

}  // namespace

std::optional<std::string> decodeInitPayload(std::string_view payload, InitPayload& out) {
    try {
        InitPayload result;
        bool syntaxError = false;
        auto err = decodeOnce(payload, payload, result, syntaxError);
        if (err && syntaxError) {
            // Lone surrogate escapes and huge exponents are valid JSON the parser refuses.
            if (auto rewritten = jsonutil::rewriteForParser(payload)) {
                result = InitPayload{};
                err = decodeOnce(*rewritten, payload, result, syntaxError);
            }
        }
        if (err) return err;
        jsonutil::repairUtf8(result.RoomID);
        out = std::move(result);
        return std::nullopt;
    } catch (const std::exception& e) {  // allocation failure
        return std::string("handshake: ") + e.what();
    }
}

}  // namespace quelvant
