// Fuzz target for decodeInitPayload, the decoder of every connection's first message. Besides
// sanitizer findings it compares the decoder with Boost.JSON's DOM parser: a message the DOM
// parser accepts is never a syntax error, and when each field is named at most once the
// decoded room and role are the DOM's values (or the matching type error). With tokens asked
// for, the answer differs only by the token or a "token" type error, and the logged form of the
// message (redactTokens) never still holds the token the decoder took.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/handshake.hpp"
#include "fuzz_check.hpp"
#include "json_oracle.hpp"

namespace {

using quelvant::fuzz::show;

bool startsWith(const std::string& s, std::string_view p) {
    return s.rfind(p, 0) == 0;
}

// Checks the decoder's answer against the DOM's reading of `payload`.
void compareWithDom(std::string_view payload, const std::optional<std::string>& err,
                    const quelvant::InitPayload& got) {
    const auto dom = quelvant::fuzz::domView<2>(payload, {"roomId", "isBackend"});
    if (!dom) return;
    const std::string d =
        show(payload) + " -> " +
        (err ? "error " + show(*err) : show(got.RoomID) + " " + std::to_string(got.IsBackend));
    // A value the DOM reads whole is never a syntax error or trailing data.
    if (dom->value.is_null()) {
        FUZZ_CHECK(!err && got.RoomID.empty() && !got.IsBackend, d);
        return;
    }
    if (!dom->value.is_object()) {
        FUZZ_CHECK(err && startsWith(*err, "handshake: cannot take "), d);
        return;
    }
    const auto [rooms, backends] = dom->counts;
    if (rooms > 1 || backends > 1) {  // which one counts depends on order: only the kind
        FUZZ_CHECK(!err || startsWith(*err, "roomId: ") || startsWith(*err, "isBackend: "), d);
        return;
    }
    const auto& obj = dom->value.get_object();
    const boost::json::value* room = rooms ? quelvant::fuzz::findField(obj, "roomId") : nullptr;
    const boost::json::value* backend =
        backends ? quelvant::fuzz::findField(obj, "isBackend") : nullptr;
    const bool roomBad = room != nullptr && !room->is_string() && !room->is_null();
    const bool backendBad = backend != nullptr && !backend->is_bool() && !backend->is_null();
    if (roomBad || backendBad) {
        FUZZ_CHECK(err, d);
        FUZZ_CHECK((roomBad && startsWith(*err, "roomId: cannot take ")) ||
                       (backendBad && startsWith(*err, "isBackend: cannot take ")),
                   d);
        return;
    }
    FUZZ_CHECK(!err, d);
    const std::string wantRoom =
        room != nullptr && room->is_string() ? std::string(room->get_string()) : std::string();
    const bool wantBackend = backend != nullptr && backend->is_bool() && backend->get_bool();
    FUZZ_CHECK(got.RoomID == wantRoom && got.IsBackend == wantBackend,
               d + " want " + show(wantRoom) + " " + std::to_string(wantBackend));
}

// Every byte of a decoded room id belongs to a valid UTF-8 sequence (RFC 3629 4).
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2, cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// The decoder with tokens asked for, beside its answer without: the same room and role, or a
// type error of "token"; and the redacted message, where it still decodes, holds no token but
// "[redacted]".
void checkToken(std::string_view payload, const std::optional<std::string>& err,
                const quelvant::InitPayload& got) {
    quelvant::InitPayload with;
    const std::optional<std::string> errWith = quelvant::decodeInitPayload(payload, with, true);
    const std::string d = show(payload);
    if (!err) {
        FUZZ_CHECK(!errWith ? with.RoomID == got.RoomID && with.IsBackend == got.IsBackend
                            : startsWith(*errWith, "token: cannot take "),
                   d + " -> " + (errWith ? show(*errWith) : show(with.RoomID)));
    }
    const std::optional<std::string> shown = quelvant::redactTokens(payload);
    if (errWith || with.Token.empty()) return;
    FUZZ_CHECK(shown.has_value(), d + " token " + show(with.Token) + " not redacted");
    quelvant::InitPayload after;
    if (!quelvant::decodeInitPayload(*shown, after, true)) {
        FUZZ_CHECK(after.Token == "[redacted]", d + " shown as " + show(*shown));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    quelvant::InitPayload got;
    const std::optional<std::string> err = quelvant::decodeInitPayload(payload, got);
    if (err) {
        FUZZ_CHECK(!err->empty(), show(payload));
    } else {
        FUZZ_CHECK(validUtf8(got.RoomID), show(payload) + " -> " + show(got.RoomID));
    }

    quelvant::InitPayload again;
    const std::optional<std::string> err2 = quelvant::decodeInitPayload(payload, again);
    FUZZ_CHECK(err == err2 && again.RoomID == got.RoomID && again.IsBackend == got.IsBackend,
               show(payload));

    compareWithDom(payload, err, got);
    checkToken(payload, err, got);
    return 0;
}
