// Decoder of the handshake message, the first message of every connection. Pure: bytes in,
// InitPayload or an error text out. Runs once per connection on its reader, so it parses in
// place and allocates only for the room id it keeps.
#include "connection/handshake.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>

#include "json_util.hpp"

namespace quelvant {
namespace {

// Fills an InitPayload from the events of the one value. A type error is remembered and the
// parse goes on, so that a syntax error anywhere in the message is the error reported.
class InitHandler : public jsonutil::TopLevelObjectHandler<InitHandler> {
  public:
    static constexpr std::string_view kDocument = "handshake";

    InitHandler(InitPayload& out, bool withToken) : out_(out), withToken_(withToken) {}

  private:
    friend TopLevelObjectHandler;

    static constexpr jsonutil::Member kRoomId{"roomId", "want a string"};
    static constexpr jsonutil::Member kIsBackend{"isBackend", "want true or false"};
    static constexpr jsonutil::Member kToken{"token", "want a string"};

    const jsonutil::Member* selectMember(const jsonutil::NameBuffer& name) const {
        return name.matches(kRoomId.name)                ? &kRoomId
               : name.matches(kIsBackend.name)           ? &kIsBackend
               : withToken_ && name.matches(kToken.name) ? &kToken
                                                         : nullptr;
    }
    std::string* stringField(const jsonutil::Member& m) {
        return &m == &kRoomId ? &out_.RoomID : &m == &kToken ? &out_.Token : nullptr;
    }
    void takeStringPart(const jsonutil::Member& m, string_view part) {
        if (std::string* f = stringField(m)) append(*f, part);
    }
    bool takeString(const jsonutil::Member& m, string_view part) {
        std::string* f = stringField(m);
        if (!f) return false;
        append(*f, part);
        inString_ = false;
        return true;
    }
    bool takeBool(const jsonutil::Member& m, bool b) {
        if (&m != &kIsBackend) return false;
        out_.IsBackend = b;
        return true;
    }

    // A later value of a member replaces an earlier one, so the first piece of each value starts
    // afresh. One string value is read at a time, so one mark serves both members.
    void append(std::string& field, std::string_view part) {
        if (!inString_) {
            field.clear();
            inString_ = true;
        }
        field.append(part);
    }

    InitPayload& out_;
    const bool withToken_;
    bool inString_ = false;
};

// ---- redaction of tokens in the logged message ----

// The index of the closing quote of the string literal opened at `open`, or text.size() when it
// is cut off.
std::size_t stringEnd(std::string_view text, std::size_t open) {
    std::size_t i = open + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return std::min(i, text.size());
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    long v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int d = hexValue(text[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void appendUtf8(jsonutil::NameBuffer& name, unsigned long cp) {
    char b[4];
    std::size_t n = 0;
    if (cp < 0x80) {
        b[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        b[n++] = static_cast<char>(0xC0 | (cp >> 6));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        b[n++] = static_cast<char>(0xE0 | (cp >> 12));
        b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        b[n++] = static_cast<char>(0xF0 | (cp >> 18));
        b[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    name.append(std::string_view(b, n));
}

// Whether the literal's text (between its quotes) decodes to a name the decoder takes as
// "token". A broken escape matches nothing, as the parser would refuse it.
bool namesToken(std::string_view lit) {
    jsonutil::NameBuffer name;
    std::size_t i = 0;
    while (i < lit.size()) {
        const std::size_t plain = std::min(lit.find('\\', i), lit.size());
        name.append(lit.substr(i, plain - i));
        i = plain;
        if (i == lit.size()) break;
        if (i + 1 == lit.size()) return false;
        const char e = lit[i + 1];
        i += 2;
        if (e != 'u') {
            static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
            const std::size_t k = kFrom.find(e);
            if (k == std::string_view::npos) return false;
            name.append(kTo.substr(k, 1));
            continue;
        }
        long cp = hex4(lit, i);
        if (cp < 0) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < lit.size() && lit[i] == '\\' &&
            lit[i + 1] == 'u') {
            const long low = hex4(lit, i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate, as the decoder reads it
        appendUtf8(name, static_cast<unsigned long>(cp));
    }
    return name.matches("token");
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && jsonutil::isSpace(text[i])) ++i;
    return i;
}

// The end of the array or object that opens at `open`: one past its closing bracket, or
// text.size() when it is cut off. Strings inside are skipped whole.
std::size_t compoundEnd(std::string_view text, std::size_t open) {
    std::size_t depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i);
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return i + 1;
        }
    }
    return text.size();
}

// Whether a bare word is a literal that cannot be a token: null, true, false or a number.
bool harmlessWord(std::string_view word) {
    if (word == "null" || word == "true" || word == "false") return true;
    return word.find_first_not_of("+-.0123456789eE") == std::string_view::npos;
}

constexpr const char* kEndOfInput = "unexpected end of JSON input";

// Parses `buffer` (the payload or its same-length rewrite) into `out`; error texts quote
// `original`. `syntaxError` tells whether the failure is one the rewrite might cure.
std::optional<std::string> decodeOnce(std::string_view buffer, std::string_view original,
                                      InitPayload& out, bool withToken, bool& syntaxError) {
    boost::json::basic_parser<InitHandler> parser(jsonutil::parseOptions(), out, withToken);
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

std::optional<std::string> decodeInitPayload(std::string_view payload, InitPayload& out,
                                             bool withToken) {
    try {
        InitPayload result;
        auto err =
            jsonutil::parseWithRewrite(payload, [&](std::string_view buffer, bool& syntaxError) {
                result = InitPayload{};  // a second run starts afresh
                return decodeOnce(buffer, payload, result, withToken, syntaxError);
            });
        if (err) return err;
        jsonutil::repairUtf8(result.RoomID);
        out = std::move(result);
        return std::nullopt;
    } catch (const std::exception& e) {  // allocation failure
        return std::string("handshake: ") + e.what();
    }
}

std::optional<std::string> redactTokens(std::string_view payload) {
    static constexpr std::string_view kRedacted = "[redacted]";
    std::string out;
    std::size_t copied = 0;  // payload bytes up to here are in `out` (or replaced)
    auto replace = [&](std::size_t from, std::size_t to) {
        out.append(payload, copied, from - copied);
        out += kRedacted;
        copied = to;
    };
    std::size_t i = 0;
    while (i < payload.size()) {
        if (payload[i] != '"') {
            ++i;
            continue;
        }
        // A string: a member name when a colon follows it.
        const std::size_t close = stringEnd(payload, i);
        const std::string_view lit = payload.substr(i + 1, close - i - 1);
        i = close + 1;
        std::size_t v = skipSpace(payload, i);
        if (v >= payload.size() || payload[v] != ':' || !namesToken(lit)) continue;
        v = skipSpace(payload, v + 1);
        if (v >= payload.size()) break;
        if (payload[v] == '"') {
            const std::size_t end = stringEnd(payload, v);
            replace(v + 1, end);
            i = end + 1;
        } else if (payload[v] == '[' || payload[v] == '{') {
            i = compoundEnd(payload, v);
            replace(v, i);
        } else {
            std::size_t end = v;
            while (end < payload.size() && !jsonutil::isSpace(payload[end]) &&
                   payload[end] != ',' && payload[end] != '}' && payload[end] != ']')
                ++end;
            if (!harmlessWord(payload.substr(v, end - v))) replace(v, end);
            i = end;
        }
    }
    if (out.empty()) return std::nullopt;
    out.append(payload, std::min(copied, payload.size()));
    return out;
}

}  // namespace quelvant
