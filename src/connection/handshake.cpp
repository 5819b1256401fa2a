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
class InitHandler : public jsonutil::TopLevelObjectHandler<InitHandler> {
  public:
    static constexpr std::string_view kDocument = "handshake";

    explicit InitHandler(InitPayload& out) : out_(out) {}

  private:
    friend TopLevelObjectHandler;

    static constexpr jsonutil::Member kRoomId{"roomId", "want a string"};
    static constexpr jsonutil::Member kIsBackend{"isBackend", "want true or false"};

    const jsonutil::Member* selectMember(const jsonutil::NameBuffer& name) const {
        return name.matches(kRoomId.name)      ? &kRoomId
               : name.matches(kIsBackend.name) ? &kIsBackend
                                               : nullptr;
    }
    void takeStringPart(const jsonutil::Member& m, string_view part) {
        if (&m == &kRoomId) appendRoom(part);
    }
    bool takeString(const jsonutil::Member& m, string_view part) {
        if (&m != &kRoomId) return false;
        appendRoom(part);
        inRoom_ = false;
        return true;
    }
    bool takeBool(const jsonutil::Member& m, bool b) {
        if (&m != &kIsBackend) return false;
        out_.IsBackend = b;
        return true;
    }

    // A later "roomId" replaces an earlier one, so the first piece of each value starts afresh.
    void appendRoom(std::string_view part) {
        if (!inRoom_) {
            out_.RoomID.clear();
            inRoom_ = true;
        }
        out_.RoomID.append(part);
    }

    InitPayload& out_;
    bool inRoom_ = false;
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
        auto err =
            jsonutil::parseWithRewrite(payload, [&](std::string_view buffer, bool& syntaxError) {
                result = InitPayload{};  // a second run starts afresh
                return decodeOnce(buffer, payload, result, syntaxError);
            });
        if (err) return err;
        jsonutil::repairUtf8(result.RoomID);
        out = std::move(result);
        return std::nullopt;
    } catch (const std::exception& e) {  // allocation failure
        return std::string("handshake: ") + e.what();
    }
}

}  // namespace quelvant
