// Fuzz target for the JWT verifier, against an HS256 key whose secret it knows. The first byte
// picks the wanted role (bit 0: client) and the mode (bit 1): raw, where the rest is the token
// itself, or signed, where the rest is the header and the claims JSON split at the first
// newline, which the target encodes and signs itself so that mutations reach the claim checks.
// Besides sanitizer findings it checks: the reason is one of the eight, and empty exactly when
// accepted; a token signed here is never refused for its signature; an accepted token's header
// and claims, read by Boost.JSON's DOM parser, say HS256, the room, a role that admits the wanted
// one and a live exp; and a signed token with a plain valid header and claims is accepted.
#include <openssl/evp.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/jwt.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quelvant::auth;
using quelvant::fuzz::show;

constexpr std::string_view kSecret = "the fuzz target's HS256 secret, 40 bytes";
constexpr std::string_view kRoom = "chat-1";
constexpr std::int64_t kNowMs = 1'700'000'300'000;

const JwtKey& key() {
    static const JwtKey k = std::get<JwtKey>(makeKey(Algorithm::HS256, kSecret));
    return k;
}

std::string base64Url(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (in.size() - i == 1) {
        const unsigned v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (in.size() - i == 2) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    return out;
}

std::string sign(std::string_view header, std::string_view claims) {
    const std::string input = base64Url(header) + "." + base64Url(claims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kSecret.data(), kSecret.size(),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac,
              &len);
    return input + "." + base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::optional<boost::json::object> domObject(std::string_view text) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.get_object());
}

bool isReason(std::string_view r) {
    for (std::string_view known :
         {kReasonMissing, kReasonMalformed, kReasonWrongAlgorithm, kReasonBadSignature,
          kReasonExpired, kReasonNotYetValid, kReasonWrongRoom, kReasonWrongRole}) {
        if (r == known) return true;
    }
    return false;
}

const boost::json::string* str(const boost::json::object& o, std::string_view name) {
    const boost::json::value* v = o.if_contains(name);
    return v ? v->if_string() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Role wanted = (data[0] & 1) ? Role::Client : Role::Backend;
    const bool signedMode = (data[0] & 2) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string token(rest);
    std::string_view header, claims;
    if (signedMode) {
        const std::size_t nl = rest.find('\n');
        header = rest.substr(0, nl);
        claims = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
        token = sign(header, claims);
    }
    const Verdict v = verify(key(), token, kRoom, wanted, kNowMs, 0);
    const std::string d = show(token) + " -> " + (v.ok ? "ok" : v.reason);

    FUZZ_CHECK(v.ok == v.reason.empty(), d);
    FUZZ_CHECK(v.ok || isReason(v.reason), d);
    if (signedMode) FUZZ_CHECK(v.reason != kReasonBadSignature, d);

    if (v.ok) {
        // What was accepted, read independently of the verifier.
        const std::size_t d1 = token.find('.'), d2 = token.rfind('.');
        FUZZ_CHECK(d1 != d2 && token.size() <= kMaxTokenSize, d);
        if (signedMode) {
            const auto h = domObject(header);
            const auto c = domObject(claims);
            FUZZ_CHECK(h && c, d);
            const auto* alg = str(*h, "alg");
            FUZZ_CHECK(alg && *alg == "HS256" && !h->contains("crit"), d);
            const auto* room = str(*c, "room");
            const auto* role = str(*c, "role");
            FUZZ_CHECK(room && *room == kRoom, d);
            FUZZ_CHECK(
                role && (*role == "backend" || (*role == "client" && wanted == Role::Client)), d);
            const boost::json::value* exp = c->if_contains("exp");
            FUZZ_CHECK(exp && exp->is_number() && exp->to_number<double>() * 1000 > kNowMs, d);
        }
    }

    // A plain valid token is accepted: header {"alg":"HS256"} alone, claims exactly the room, a
    // backend role and an integer exp in the future.
    if (signedMode && !v.ok && token.size() <= kMaxTokenSize) {
        const auto h = domObject(header);
        const auto c = domObject(claims);
        if (h && c && h->size() == 1 && c->size() == 3) {
            const auto* alg = str(*h, "alg");
            const auto* room = str(*c, "room");
            const auto* role = str(*c, "role");
            const boost::json::value* exp = c->if_contains("exp");
            const bool plain = alg && *alg == "HS256" && room && *room == kRoom && role &&
                               *role == "backend" && exp && exp->is_int64() &&
                               exp->get_int64() > kNowMs / 1000 + 1;
            FUZZ_CHECK(!plain, d);
        }
    }
    return 0;
}
