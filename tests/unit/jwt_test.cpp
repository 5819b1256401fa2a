// The JWT verifier against keys and tokens made by an independent implementation, Debian's
// python3-jwt (jwt_fixtures.py, run at build time into the build tree): one table of tokens and
// the verdict each gets, then makeKey's start-up errors on real files.
#include "auth/jwt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "case_names.hpp"

namespace quelvant::auth {
namespace {

using qtest::labelOf;

// The fixtures' times: every token but a few has nbf = kBase and exp = kBase + 600 (seconds),
// as T in jwt_fixtures.py.
constexpr std::int64_t kBase = 1'700'000'000;
// The fixtures' seconds times 1000: verify takes now and leeway in milliseconds, as the Times
// table shows by accepting kExp + 4999 under a leeway of 5000. So kNbf is 1,700,000,000,000.
constexpr std::int64_t kNbf = kBase * 1000;
// kExp is 1,700,000,600,000. The window runs from kNbf up to but not including kExp (see at_nbf
// and at_exp).
constexpr std::int64_t kExp = (kBase + 600) * 1000;
// Halfway through the window, 300,000 ms from each edge, so cases that keep the default time are
// never near either boundary.
constexpr std::int64_t kNow = (kBase + 300) * 1000;
// Used both as a leeway and as a clock reading, to drive the time arithmetic to its limit.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The directory holding tokens.json and the key files. Every path below is built from it.
const std::string kFixtureDir = QUELVANT_JWT_FIXTURES;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error, so the failure surfaces later: as a JSON parse error, or as makeKey's own message.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Chooses which of the three fixture keys a case verifies with.
enum class KeyKind { HS, RS, ES };

// The fixtures' tokens and the three keys that verify them, loaded once per test process.
class Fixtures {
  public:
    // Built on the first call and then shared by every test in the process. If the constructor
    // throws, the next call tries again, so each test that needs fixtures fails on its own.
    static const Fixtures& get() {
        static const Fixtures f;
        return f;
    }

    // Throws on an unknown name, so a misspelt case name fails loudly instead of verifying some
    // other string.
    const std::string& token(const std::string& name) const {
        auto it = tokens_.find(name);
        if (it == tokens_.end()) throw std::runtime_error("no fixture token " + name);
        return it->second;
    }

    // All three optionals are filled once the constructor has returned, because take throws on any
    // makeKey error.
    const JwtKey& key(KeyKind kind) const {
        return kind == KeyKind::HS ? *hs_ : kind == KeyKind::RS ? *rs_ : *es_;
    }

  private:
    // tokens.json must be one flat JSON object of name to token string; as_object and as_string
    // throw on any other shape. makeKey's second argument differs by algorithm: the secret's bytes
    // for HS256, a PEM file's path for RS256 and ES256.
    Fixtures() {
        auto doc = boost::json::parse(readFile(kFixtureDir + "/tokens.json"));
        for (const auto& kv : doc.as_object()) {
            tokens_.emplace(std::string(kv.key()), std::string(kv.value().as_string()));
        }
        hs_ = take(makeKey(Algorithm::HS256, readFile(kFixtureDir + "/hs256.secret")));
        rs_ = take(makeKey(Algorithm::RS256, kFixtureDir + "/rsa.pub.pem"));
        es_ = take(makeKey(Algorithm::ES256, kFixtureDir + "/ec.pub.pem"));
    }

    // Turns makeKey's error string into an exception, so a bad fixture key stops construction
    // instead of leaving an empty key.
    static JwtKey take(std::variant<JwtKey, std::string> made) {
        if (auto* err = std::get_if<std::string>(&made)) throw std::runtime_error(*err);
        return std::get<JwtKey>(std::move(made));
    }

    // Name in tokens.json to token text. The names are what VerifyCase::token refers to.
    std::map<std::string, std::string> tokens_;
    // Optional so the members can start empty and be set in the constructor body from makeKey's
    // results.
    std::optional<JwtKey> hs_, rs_, es_;
};

// The token's three parts.
struct Parts {
    std::string header, claims, sig;
};

// Assumes at least two dots. Everything after the second dot becomes the signature, extra dots
// included. For "a.bb.c": d1 = 1, d2 = 4, giving "a", "bb" and "c".
Parts split(const std::string& token) {
    const auto d1 = token.find('.');
    const auto d2 = token.find('.', d1 + 1);
    return {token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1), token.substr(d2 + 1)};
}

// The inverse of split for a three-part token, so an edited part can be put back in place.
std::string join(const Parts& p) {
    return p.header + "." + p.claims + "." + p.sig;
}

// `to`'s header and signature around `from`'s claims: a signature over other claims.
std::string swapClaims(const std::string& to, const std::string& from) {
    // Keeps `to`'s header and signature, which were computed over `to`'s own claims, so the result
    // must fail on the signature whatever the new claims say.
    Parts p = split(Fixtures::get().token(to));
    p.claims = split(Fixtures::get().token(from)).claims;
    return join(p);
}

// The base64url character `steps` places further on in the alphabet.
char shifted(char c, int steps) {
    // c must be in the alphabet. The index wraps modulo 64, so 'A' shifted by 1 is 'B', and '_'
    // (index 63) shifted by 1 is 'A'.
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto i = static_cast<int>(alphabet.find(c));
    return alphabet[static_cast<std::size_t>((i + steps) % 64)];
}

using Edit = std::string (*)(std::string);

// The defaults describe the valid HS256 backend token for room chat-1 at kNow with no leeway. Each
// case names only what it changes, and designated initializers must follow the declaration order
// below.
struct VerifyCase {
    const char* label;
    KeyKind key = KeyKind::HS;
    const char* token = "hs_backend";  // a name in tokens.json; nullptr for the empty token
    Edit edit = nullptr;               // applied to the token before it is verified
    // The room the caller asks for, compared with the token's room claim.
    std::string_view room = "chat-1";
    // The role the caller needs. A Backend token also satisfies a Client request, but not the
    // other way round.
    Role wanted = Role::Backend;
    // In milliseconds, like leeway.
    std::int64_t now = kNow;
    std::int64_t leeway = 0;
    std::string_view want = {};  // the reason; empty when the token is accepted
};

// GoogleTest finds this through argument-dependent lookup and prints only the label in failure
// messages, instead of dumping the struct's bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.label;
}

class JwtVerify : public ::testing::TestWithParam<VerifyCase> {};

// A verdict passes only if its reason matches exactly and ok agrees: accepted cases need ok true
// with an empty reason, and rejected cases need ok false.
TEST_P(JwtVerify, Verdict) {
    const VerifyCase& c = GetParam();
    const Fixtures& f = Fixtures::get();
    // A null name gives the empty token. The edit function then receives either the fixture token
    // or that empty string.
    std::string token = c.token ? f.token(c.token) : std::string();
    if (c.edit) token = c.edit(token);
    const Verdict v = verify(f.key(c.key), token, c.room, c.wanted, c.now, c.leeway);
    EXPECT_EQ(v.reason, c.want);
    EXPECT_EQ(v.ok, c.want.empty());
}

// Short aliases keep the table rows within one or two lines.
constexpr auto HS = KeyKind::HS;
constexpr auto RS = KeyKind::RS;
constexpr auto ES = KeyKind::ES;
// The only non-default role any case asks for, since Backend is the default.
constexpr auto Client = Role::Client;

// Tokens every key must accept. The *_admits_client rows show that a Backend token satisfies a
// Client request. The ES rows cover conversion of the raw signature with and without leading zero
// bytes and with the top bit set. Unknown claims, a kid header and duplicate room keys do not stop
// acceptance.
INSTANTIATE_TEST_SUITE_P(
    Accepted, JwtVerify,
    ::testing::Values(
        VerifyCase{.label = "hs_backend"},
        VerifyCase{.label = "hs_backend_admits_client", .wanted = Client},
        VerifyCase{.label = "hs_client", .token = "hs_client", .wanted = Client},
        VerifyCase{.label = "rs_backend", .key = RS, .token = "rs_backend"},
        VerifyCase{.label = "rs_backend_admits_client",
                   .key = RS,
                   .token = "rs_backend",
                   .wanted = Client},
        VerifyCase{.label = "rs_client", .key = RS, .token = "rs_client", .wanted = Client},
        VerifyCase{.label = "rs_sig_leading_zero", .key = RS, .token = "rs_sig_leading_zero"},
        VerifyCase{.label = "es_backend", .key = ES, .token = "es_backend"},
        VerifyCase{.label = "es_backend_admits_client",
                   .key = ES,
                   .token = "es_backend",
                   .wanted = Client},
        VerifyCase{.label = "es_client", .key = ES, .token = "es_client", .wanted = Client},
        // R || S to DER: leading zero bytes dropped, a zero put before a set top bit.
        VerifyCase{.label = "es_r_leading_zero", .key = ES, .token = "es_r_leading_zero"},
        VerifyCase{.label = "es_s_leading_zero", .key = ES, .token = "es_s_leading_zero"},
        VerifyCase{.label = "es_r_s_top_bit", .key = ES, .token = "es_r_s_top_bit"},
        VerifyCase{.label = "es_r_s_no_top_bit", .key = ES, .token = "es_r_s_no_top_bit"},
        VerifyCase{.label = "other_claims_ignored", .token = "hs_extra_claims"},
        VerifyCase{.label = "kid_header_ignored", .token = "hs_header_kid"},
        VerifyCase{.label = "duplicate_room_last_counts", .token = "hs_duplicate_room"},
        VerifyCase{.label = "room_unicode_escaped",
                   .token = "hs_room_unicode",
                   .room = "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        VerifyCase{.label = "room_empty", .token = "hs_room_empty", .room = ""},
        VerifyCase{.label = "size_at_limit", .token = "hs_size_8192"}),
    labelOf);

// The window is inclusive at nbf and exclusive at exp, widened by the leeway on both sides.
// Example: with leeway 5000, kExp + 4999 passes and kExp + 5000 is expired; kNbf - 5000 passes and
// kNbf - 5001 is not yet valid. hs_exp_fraction's cut-off at kExp + 500 shows a fractional exp is
// kept to the millisecond. A missing nbf means no lower bound, even at now = 0.
INSTANTIATE_TEST_SUITE_P(
    Times, JwtVerify,
    ::testing::Values(
        VerifyCase{.label = "just_before_exp", .now = kExp - 1},
        VerifyCase{.label = "at_exp", .now = kExp, .want = kReasonExpired},
        VerifyCase{.label = "at_nbf", .now = kNbf},
        VerifyCase{.label = "just_before_nbf", .now = kNbf - 1, .want = kReasonNotYetValid},
        VerifyCase{.label = "past_exp_within_leeway", .now = kExp + 4999, .leeway = 5000},
        VerifyCase{.label = "past_exp_by_leeway",
                   .now = kExp + 5000,
                   .leeway = 5000,
                   .want = kReasonExpired},
        VerifyCase{.label = "before_nbf_within_leeway", .now = kNbf - 5000, .leeway = 5000},
        VerifyCase{.label = "before_nbf_beyond_leeway",
                   .now = kNbf - 5001,
                   .leeway = 5000,
                   .want = kReasonNotYetValid},
        // A negative leeway counts as none: it neither shortens nor widens the window.
        VerifyCase{.label = "negative_leeway_before_exp", .now = kExp - 1, .leeway = -5000},
        VerifyCase{.label = "negative_leeway_at_nbf", .now = kNbf, .leeway = -5000},
        VerifyCase{.label = "negative_leeway_at_exp",
                   .now = kExp,
                   .leeway = -5000,
                   .want = kReasonExpired},
        VerifyCase{.label = "no_nbf_any_time_before", .token = "hs_no_nbf", .now = 0},
        VerifyCase{.label = "exp_fraction_before", .token = "hs_exp_fraction", .now = kExp + 499},
        VerifyCase{.label = "exp_fraction_at",
                   .token = "hs_exp_fraction",
                   .now = kExp + 500,
                   .want = kReasonExpired},
        VerifyCase{.label = "exp_negative", .token = "hs_exp_negative", .want = kReasonExpired},
        // Far-off dates saturate instead of overflowing, even with the largest leeway.
        VerifyCase{.label = "exp_int64_max", .token = "hs_exp_int64_max", .leeway = kInt64Max},
        VerifyCase{.label = "exp_uint64", .token = "hs_exp_uint64", .leeway = kInt64Max},
        VerifyCase{.label = "exp_1e300", .token = "hs_exp_1e300", .leeway = kInt64Max},
        VerifyCase{.label = "nbf_with_largest_leeway", .now = kNbf - 1, .leeway = kInt64Max},
        VerifyCase{.label = "now_largest",
                   .token = "hs_exp_int64_max",
                   .now = kInt64Max,
                   .leeway = kInt64Max,
                   .want = kReasonExpired}),
    labelOf);

// Rooms compare as exact bytes: no prefix match, no trimming, no case folding, and an embedded or
// trailing NUL counts. An empty room matches only an empty request. A role string other than the
// known spellings, such as "admin" or a capitalised form, is a wrong role, while a missing or
// numeric role is malformed.
INSTANTIATE_TEST_SUITE_P(
    RoomAndRole, JwtVerify,
    ::testing::Values(
        VerifyCase{.label = "other_room", .room = "chat-2", .want = kReasonWrongRoom},
        VerifyCase{.label = "room_prefix", .room = "chat", .want = kReasonWrongRoom},
        VerifyCase{.label = "room_longer", .room = "chat-1 ", .want = kReasonWrongRoom},
        VerifyCase{.label = "room_with_nul",
                   .room = std::string_view("chat-1\0", 7),
                   .want = kReasonWrongRoom},
        VerifyCase{.label = "empty_room_asked", .room = "", .want = kReasonWrongRoom},
        VerifyCase{.label = "token_room_other_case",
                   .token = "hs_room_other_case",
                   .want = kReasonWrongRoom},
        VerifyCase{.label = "token_room_trailing_nul",
                   .token = "hs_room_trailing_nul",
                   .want = kReasonWrongRoom},
        VerifyCase{.label = "token_room_empty", .token = "hs_room_empty", .want = kReasonWrongRoom},
        VerifyCase{
            .label = "hs_client_for_backend", .token = "hs_client", .want = kReasonWrongRole},
        VerifyCase{.label = "rs_client_for_backend",
                   .key = RS,
                   .token = "rs_client",
                   .want = kReasonWrongRole},
        VerifyCase{.label = "es_client_for_backend",
                   .key = ES,
                   .token = "es_client",
                   .want = kReasonWrongRole},
        VerifyCase{
            .label = "role_admin_for_backend", .token = "hs_role_admin", .want = kReasonWrongRole},
        VerifyCase{.label = "role_admin_for_client",
                   .token = "hs_role_admin",
                   .wanted = Client,
                   .want = kReasonWrongRole},
        VerifyCase{
            .label = "role_capitalised", .token = "hs_role_capital", .want = kReasonWrongRole}),
    labelOf);

// Base64url is strict: no padding, no '+' or '/', no bytes outside the alphabet, and no
// surrounding whitespace. Exactly three parts are required. The header must be a JSON object with
// a string alg and no crit. The claims must be valid UTF-8 JSON objects with numeric exp and nbf
// and string room and role. 8193 characters is one over the size limit.
INSTANTIATE_TEST_SUITE_P(
    Malformed, JwtVerify,
    ::testing::Values(
        VerifyCase{.label = "empty", .token = nullptr, .want = kReasonMissing},
        VerifyCase{.label = "no_dot",
                   .edit = [](std::string) { return std::string("abc"); },
                   .want = kReasonMalformed},
        VerifyCase{.label = "dots_only",
                   .edit = [](std::string) { return std::string(".."); },
                   .want = kReasonMalformed},
        VerifyCase{.label = "two_parts",
                   .edit = [](std::string tok) { return tok.substr(0, tok.rfind('.')); },
                   .want = kReasonMalformed},
        VerifyCase{.label = "four_parts",
                   .edit = [](std::string tok) { return tok + ".AAAA"; },
                   .want = kReasonMalformed},
        VerifyCase{.label = "padded_signature",
                   .edit = [](std::string tok) { return tok + "="; },
                   .want = kReasonMalformed},
        VerifyCase{.label = "padded_header",
                   .edit =
                       [](std::string tok) {
                           // Padding on the header rather than the signature, so the padding rule
                           // is checked on each part.
                           Parts p = split(tok);
                           p.header += "==";
                           return join(p);
                       },
                   .want = kReasonMalformed},
        VerifyCase{.label = "plus_in_header",
                   .edit =
                       [](std::string tok) {
                           // Replaces the header's first character, which is outside the base64url
                           // alphabet.
                           tok[0] = '+';
                           return tok;
                       },
                   .want = kReasonMalformed},
        VerifyCase{.label = "slash_in_claims",
                   .edit =
                       [](std::string tok) {
                           // The claims part's first character, since tok.find('.') is the first
                           // dot.
                           tok[tok.find('.') + 1] = '/';
                           return tok;
                       },
                   .want = kReasonMalformed},
        VerifyCase{.label = "byte_ff_in_claims",
                   .edit =
                       [](std::string tok) {
                           // The second character of the claims, so a non-alphabet byte is
                           // rejected anywhere in the part, not only at its start.
                           tok[tok.find('.') + 2] = '\xFF';
                           return tok;
                       },
                   .want = kReasonMalformed},
        VerifyCase{.label = "leading_space",
                   .edit = [](std::string tok) { return " " + tok; },
                   .want = kReasonMalformed},
        VerifyCase{.label = "trailing_newline",
                   .edit = [](std::string tok) { return tok + "\n"; },
                   .want = kReasonMalformed},
        VerifyCase{.label = "signature_length_one_over",
                   .edit =
                       [](std::string tok) {
                           // Appends at least one 'A' and keeps going until the length is 1 mod 4,
                           // a length no base64 text can have, since one leftover character
                           // carries only 6 bits. HS256's 43 characters become 45.
                           do tok += 'A';
                           while (split(tok).sig.size() % 4 != 1);
                           return tok;
                       },
                   .want = kReasonMalformed},
        // The HS256 signature's 43 characters carry 2 bits more than its 32 bytes.
        VerifyCase{.label = "signature_stray_bits",
                   .edit =
                       [](std::string tok) {
                           // A valid last character has its low 2 bits clear (index a multiple of
                           // 4). Adding 1 sets the lowest bit, so the decoder must reject the text
                           // rather than drop the bits.
                           tok.back() = shifted(tok.back(), 1);
                           return tok;
                       },
                   .want = kReasonMalformed},
        VerifyCase{.label = "size_over_limit", .token = "hs_size_8193", .want = kReasonMalformed},
        VerifyCase{
            .label = "header_not_json", .token = "hs_header_not_json", .want = kReasonMalformed},
        VerifyCase{.label = "header_array", .token = "hs_header_array", .want = kReasonMalformed},
        VerifyCase{.label = "header_no_alg", .token = "hs_header_no_alg", .want = kReasonMalformed},
        VerifyCase{.label = "header_alg_number",
                   .token = "hs_header_alg_number",
                   .want = kReasonMalformed},
        VerifyCase{.label = "header_crit", .token = "hs_header_crit", .want = kReasonMalformed},
        VerifyCase{.label = "claims_array", .token = "hs_claims_array", .want = kReasonMalformed},
        VerifyCase{.label = "exp_nan", .token = "hs_exp_nan", .want = kReasonMalformed},
        VerifyCase{
            .label = "claims_not_json", .token = "hs_claims_not_json", .want = kReasonMalformed},
        VerifyCase{.label = "claims_empty", .token = "hs_claims_empty", .want = kReasonMalformed},
        VerifyCase{.label = "claims_invalid_utf8",
                   .token = "hs_claims_invalid_utf8",
                   .want = kReasonMalformed},
        VerifyCase{.label = "exp_missing", .token = "hs_exp_missing", .want = kReasonMalformed},
        VerifyCase{.label = "exp_string", .token = "hs_exp_string", .want = kReasonMalformed},
        VerifyCase{.label = "exp_bool", .token = "hs_exp_bool", .want = kReasonMalformed},
        VerifyCase{.label = "exp_null", .token = "hs_exp_null", .want = kReasonMalformed},
        VerifyCase{.label = "nbf_string", .token = "hs_nbf_string", .want = kReasonMalformed},
        VerifyCase{.label = "nbf_null", .token = "hs_nbf_null", .want = kReasonMalformed},
        VerifyCase{.label = "room_missing", .token = "hs_room_missing", .want = kReasonMalformed},
        VerifyCase{.label = "room_number", .token = "hs_room_number", .want = kReasonMalformed},
        VerifyCase{.label = "role_missing", .token = "hs_role_missing", .want = kReasonMalformed},
        VerifyCase{.label = "role_number", .token = "hs_role_number", .want = kReasonMalformed}),
    labelOf);

// The key fixes the algorithm. The header's alg must equal it exactly, case included, and "none"
// is refused for every key even when a signature is present. The hs_with_* tokens carry the
// algorithm name HS256 but are refused by the RSA and EC keys.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, JwtVerify,
    ::testing::Values(
        VerifyCase{.label = "none_hs", .token = "none", .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "none_rs", .key = RS, .token = "none", .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "none_es", .key = ES, .token = "none", .want = kReasonWrongAlgorithm},
        VerifyCase{
            .label = "none_with_signature", .token = "none_signed", .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "alg_lower_case",
                   .token = "hs_header_alg_lower",
                   .want = kReasonWrongAlgorithm},
        VerifyCase{
            .label = "rs256_for_hs_key", .token = "rs_backend", .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "es256_for_rs_key",
                   .key = RS,
                   .token = "es_backend",
                   .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "rs256_for_es_key",
                   .key = ES,
                   .token = "rs_backend",
                   .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "rs384_for_rs_key",
                   .key = RS,
                   .token = "rs_as_rs384",
                   .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "ps256_for_rs_key",
                   .key = RS,
                   .token = "rs_as_ps256",
                   .want = kReasonWrongAlgorithm},
        // HS256 signed with the public key file's bytes as the secret (see ConfusionToken).
        VerifyCase{.label = "hs256_with_rsa_pem",
                   .key = RS,
                   .token = "hs_with_rsa_pem",
                   .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "hs256_with_ec_pem",
                   .key = ES,
                   .token = "hs_with_ec_pem",
                   .want = kReasonWrongAlgorithm}),
    labelOf);

// Signature rejections that decode cleanly. A wrong length (31 HS bytes, 63 or 65 ES bytes), an
// empty signature, an RSA signature shorter than the modulus, a DER-encoded ES signature and r = 0
// all get the bad-signature reason rather than the malformed one.
INSTANTIATE_TEST_SUITE_P(
    Signatures, JwtVerify,
    ::testing::Values(
        VerifyCase{
            .label = "hs_other_secret", .token = "hs_wrong_secret", .want = kReasonBadSignature},
        VerifyCase{.label = "hs_claims_swapped",
                   .edit = [](std::string) { return swapClaims("hs_backend", "hs_client"); },
                   .wanted = Client,
                   .want = kReasonBadSignature},
        VerifyCase{.label = "hs_signature_changed",
                   .edit =
                       [](std::string tok) {
                           // Shifting the first character changes the first signature byte, while
                           // the stray bits at the end stay clear.
                           Parts p = split(tok);
                           p.sig[0] = shifted(p.sig[0], 1);
                           return join(p);
                       },
                   .want = kReasonBadSignature},
        VerifyCase{.label = "hs_signature_last_bytes_changed",
                   .edit =
                       [](std::string tok) {
                           // Character 41 of 43 lies in the last bytes. Character 42, which holds
                           // the stray bits, is left alone, so the token still decodes and fails
                           // only on the comparison.
                           Parts p = split(tok);
                           p.sig[41] = shifted(p.sig[41], 1);
                           return join(p);
                       },
                   .want = kReasonBadSignature},
        VerifyCase{
            .label = "hs_signature_31_bytes", .token = "hs_sig_31", .want = kReasonBadSignature},
        VerifyCase{.label = "hs_signature_empty",
                   .edit = [](std::string tok) { return tok.substr(0, tok.rfind('.') + 1); },
                   .want = kReasonBadSignature},
        VerifyCase{.label = "rs_other_key",
                   .key = RS,
                   .token = "rs_other_key",
                   .want = kReasonBadSignature},
        VerifyCase{.label = "rs_claims_swapped",
                   .key = RS,
                   .edit = [](std::string) { return swapClaims("rs_backend", "rs_client"); },
                   .wanted = Client,
                   .want = kReasonBadSignature},
        // A signature of the modulus' length with its leading zero byte dropped.
        VerifyCase{.label = "rs_signature_zero_dropped",
                   .key = RS,
                   .token = "rs_sig_zero_dropped",
                   .want = kReasonBadSignature},
        VerifyCase{.label = "es_other_key",
                   .key = ES,
                   .token = "es_other_key",
                   .want = kReasonBadSignature},
        VerifyCase{.label = "es_claims_swapped",
                   .key = ES,
                   .edit = [](std::string) { return swapClaims("es_backend", "es_client"); },
                   .wanted = Client,
                   .want = kReasonBadSignature},
        VerifyCase{.label = "es_signature_der",
                   .key = ES,
                   .token = "es_sig_der",
                   .want = kReasonBadSignature},
        VerifyCase{.label = "es_signature_63_bytes",
                   .key = ES,
                   .token = "es_sig_63",
                   .want = kReasonBadSignature},
        VerifyCase{.label = "es_signature_65_bytes",
                   .key = ES,
                   .token = "es_sig_65",
                   .want = kReasonBadSignature},
        VerifyCase{.label = "es_signature_empty",
                   .key = ES,
                   .token = "es_backend",
                   .edit = [](std::string tok) { return tok.substr(0, tok.rfind('.') + 1); },
                   .want = kReasonBadSignature},
        VerifyCase{.label = "es_signature_r_zero",
                   .key = ES,
                   .token = "es_sig_zero_r",
                   .want = kReasonBadSignature}),
    labelOf);

// A token that fails several checks gets the first failure's reason.
INSTANTIATE_TEST_SUITE_P(
    Order, JwtVerify,
    ::testing::Values(
        VerifyCase{.label = "bad_signature_before_malformed_claims",
                   .edit = [](std::string) { return swapClaims("hs_backend", "hs_exp_missing"); },
                   .want = kReasonBadSignature},
        VerifyCase{.label = "wrong_algorithm_before_bad_signature",
                   .token = "none_signed",
                   .now = kExp,
                   .want = kReasonWrongAlgorithm},
        VerifyCase{.label = "bad_signature_before_expired",
                   .token = "hs_wrong_secret",
                   .now = kExp,
                   .want = kReasonBadSignature},
        VerifyCase{.label = "expired_before_wrong_room",
                   .room = "chat-2",
                   .now = kExp,
                   .want = kReasonExpired},
        VerifyCase{.label = "not_yet_valid_before_wrong_room",
                   .room = "chat-2",
                   .now = kNbf - 1,
                   .want = kReasonNotYetValid},
        VerifyCase{.label = "wrong_room_before_wrong_role",
                   .token = "hs_client",
                   .room = "chat-2",
                   .want = kReasonWrongRoom}),
    labelOf);

// The confusion token is a real forgery: a verifier that took "alg" from the token and used the
// public key file as an HMAC secret would accept it. The RS256 key refuses it (table above).
TEST(JwtConfusion, TokenVerifiesUnderTheNaiveReading) {
    // The public key file's exact bytes, the same text the forgery was signed with.
    const std::string pem = readFile(kFixtureDir + "/rsa.pub.pem");
    // The ASSERT checks that makeKey takes the PEM text as an HS256 secret. Without that, the test
    // could not show the forgery working under the naive reading.
    auto naive = makeKey(Algorithm::HS256, pem);
    ASSERT_TRUE(std::holds_alternative<JwtKey>(naive)) << std::get<std::string>(naive);
    const std::string& token = Fixtures::get().token("hs_with_rsa_pem");
    // Passes under the naive key, which proves the token really is a valid HMAC over that text.
    EXPECT_TRUE(verify(std::get<JwtKey>(naive), token, "chat-1", Role::Backend, kNow, 0).ok);
    // The same token under the RS256 key is refused on the algorithm, before any signature work.
    EXPECT_EQ(
        verify(Fixtures::get().key(KeyKind::RS), token, "chat-1", Role::Backend, kNow, 0).reason,
        kReasonWrongAlgorithm);
}

// Each algorithm's name parses back to the same algorithm.
TEST(JwtAlgorithm, NamesAreTheHeaderSpelling) {
    for (Algorithm a : {Algorithm::HS256, Algorithm::RS256, Algorithm::ES256}) {
        EXPECT_EQ(parseAlgorithm(algorithmName(a)), a) << algorithmName(a);
    }
    // Lower case, other JWA names and the empty string all parse to nothing, so only the three
    // exact spellings are recognised.
    for (std::string_view name : {"none", "hs256", "RS384", "PS256", "EdDSA", ""}) {
        EXPECT_FALSE(parseAlgorithm(name).has_value()) << name;
    }
}

// makeKey on real files in a scratch directory.
class ScratchDir {
  public:
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    ScratchDir() {
        char tmpl[] = "/tmp/jwt_test_XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
    }
    // Removes the directory and everything written into it when each test ends.
    ~ScratchDir() { std::filesystem::remove_all(dir_); }
    const std::string& path() const { return dir_; }
    // The temporary stream is flushed and closed at the end of the full expression, so the file is
    // complete before its path is returned. Write errors are not checked.
    std::string write(const std::string& name, const std::string& content) const {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

  private:
    std::string dir_;
};

std::string fixture(const std::string& name) {
    return kFixtureDir + "/" + name;
}

// Filled positionally in the table below, in the order label, alg, material, want.
struct KeyCase {
    const char* label;
    Algorithm alg;
    std::string (*material)(const ScratchDir&);  // the secret, or the key file's path
    std::string_view want;                       // part of the error; empty when accepted
};

// Prints only the label in failure output, as for VerifyCase.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.label;
}

class JwtMakeKey : public ::testing::TestWithParam<KeyCase> {};

// Each case gets a fresh scratch directory. The material function runs before makeKey, so files it
// writes exist when the key is made.
TEST_P(JwtMakeKey, Result) {
    const KeyCase& c = GetParam();
    ScratchDir scratch;
    const std::string material = c.material(scratch);
    auto made = makeKey(c.alg, material);
    // An accepted key must report the algorithm it was made for.
    if (c.want.empty()) {
        ASSERT_TRUE(std::holds_alternative<JwtKey>(made)) << std::get<std::string>(made);
        const JwtKey& key = std::get<JwtKey>(made);
        EXPECT_EQ(key.algorithm(), c.alg);
        // HS256 secrets here are not the fixture secret, so only RS256 and ES256 keys can be
        // checked against a signed token.
        if (c.alg != Algorithm::HS256) {
            // The key is the one that signed the fixtures.
            const char* name = c.alg == Algorithm::RS256 ? "rs_backend" : "es_backend";
            // This also requires that the text-wrapped and PKCS#1 files hold the very key that
            // signed rs_backend.
            EXPECT_TRUE(
                verify(key, Fixtures::get().token(name), "chat-1", Role::Backend, kNow, 0).ok);
        }
        return;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    const std::string& err = std::get<std::string>(made);
    // want only needs to appear somewhere in the message, so a message may carry more detail, such
    // as the file's path.
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    // Neither the secret nor any line of the file shows in the error.
    if (c.alg == Algorithm::HS256) {
        // Skipped for an empty secret, because find of an empty string matches at position 0.
        if (!material.empty()) {
            EXPECT_EQ(err.find(material), std::string::npos) << err;
        }
    } else {
        // A missing file reads as empty and so yields no lines to check.
        std::istringstream lines(readFile(material));
        for (std::string line; std::getline(lines, line);) {
            // Lines shorter than 8 characters, such as "end", are skipped since they could occur
            // in the message by chance.
            if (line.size() >= 8) {
                EXPECT_EQ(err.find(line), std::string::npos) << err;
            }
        }
    }
}

// Errors name the fault found: the secret's byte count, a failed open or read with the system's
// text, no PEM block, a size over 65536 bytes, a private key (even when a public key follows it),
// the wrong key type, or the wrong size or curve.
INSTANTIATE_TEST_SUITE_P(
    Table, JwtMakeKey,
    ::testing::Values(
        KeyCase{"hs_secret_32_bytes", Algorithm::HS256,
                [](const ScratchDir&) { return std::string(32, 's'); }, ""},
        KeyCase{"hs_secret_31_bytes", Algorithm::HS256,
                [](const ScratchDir&) { return std::string("0123456789abcdefghijklmnopqrstu"); },
                "31 bytes"},
        KeyCase{"hs_secret_empty", Algorithm::HS256,
                [](const ScratchDir&) { return std::string(); }, "0 bytes"},
        KeyCase{"rs_public_key", Algorithm::RS256,
                [](const ScratchDir&) { return fixture("rsa.pub.pem"); }, ""},
        KeyCase{"rs_text_around_key", Algorithm::RS256,
                [](const ScratchDir& s) {
                    // Text before and after the PEM block must not stop the key from loading.
                    return s.write("k.pem", "the relay's key\n" + readFile(fixture("rsa.pub.pem")) +
                                                "\nend\n");
                },
                ""},
        KeyCase{"rs_pkcs1_public_key", Algorithm::RS256,
                [](const ScratchDir&) { return fixture("rsa.pkcs1.pem"); }, ""},
        KeyCase{"es_public_key", Algorithm::ES256,
                [](const ScratchDir&) { return fixture("ec.pub.pem"); }, ""},
        KeyCase{"rs_missing_file", Algorithm::RS256,
                [](const ScratchDir& s) { return s.path() + "/absent.pem"; },
                "cannot open: No such file or directory"},
        KeyCase{"es_missing_file", Algorithm::ES256,
                [](const ScratchDir& s) { return s.path() + "/absent.pem"; },
                "cannot open: No such file or directory"},
        KeyCase{"rs_directory", Algorithm::RS256, [](const ScratchDir& s) { return s.path(); },
                "cannot read: Is a directory"},
        KeyCase{"rs_empty_file", Algorithm::RS256,
                [](const ScratchDir& s) { return s.write("k.pem", ""); }, "no PEM public key"},
        KeyCase{"rs_not_pem", Algorithm::RS256,
                [](const ScratchDir& s) { return s.write("k.pem", "not a key at all\n"); },
                "no PEM public key"},
        KeyCase{"rs_pem_cut_short", Algorithm::RS256,
                [](const ScratchDir& s) {
                    // Cutting at half the size stops mid-block, so no complete PEM block remains.
                    const std::string pem = readFile(fixture("rsa.pub.pem"));
                    return s.write("k.pem", pem.substr(0, pem.size() / 2));
                },
                "no PEM public key"},
        KeyCase{"rs_huge_file", Algorithm::RS256,
                [](const ScratchDir& s) { return s.write("k.pem", std::string(70000, 'A')); },
                "larger than 65536 bytes"},
        KeyCase{"rs_private_key", Algorithm::RS256,
                [](const ScratchDir&) { return fixture("rsa.key.pem"); }, "holds a private key"},
        KeyCase{"rs_private_and_public_key", Algorithm::RS256,
                [](const ScratchDir& s) {
                    // The private key comes first; adding the public key after it still gets the
                    // private-key error.
                    return s.write("k.pem", readFile(fixture("rsa.key.pem")) +
                                                readFile(fixture("rsa.pub.pem")));
                },
                "holds a private key"},
        KeyCase{"es_private_key", Algorithm::ES256,
                [](const ScratchDir&) { return fixture("ec.key.pem"); }, "holds a private key"},
        KeyCase{"rs_given_ec_key", Algorithm::RS256,
                [](const ScratchDir&) { return fixture("ec.pub.pem"); },
                "holds an EC key; RS256 needs an RSA key"},
        KeyCase{"rs_given_ed25519_key", Algorithm::RS256,
                [](const ScratchDir&) { return fixture("ed25519.pub.pem"); },
                "holds an ED25519 key; RS256 needs an RSA key"},
        KeyCase{"rs_1024_bits", Algorithm::RS256,
                [](const ScratchDir&) { return fixture("rsa1024.pub.pem"); },
                "RSA key of 1024 bits; RS256 needs at least 2048"},
        KeyCase{"es_given_rsa_key", Algorithm::ES256,
                [](const ScratchDir&) { return fixture("rsa.pub.pem"); },
                "holds an RSA key; ES256 needs an EC key on P-256"},
        KeyCase{"es_p384_key", Algorithm::ES256,
                [](const ScratchDir&) { return fixture("ec384.pub.pem"); },
                "holds an EC key on secp384r1; ES256 needs P-256"}),
    labelOf);

// The file is read once, at start: the key works after the file is gone, in every copy.
TEST(JwtKeyFile, ReadOnceAtStart) {
    // A scratch copy of the EC key, so the test can delete it without touching the fixtures.
    ScratchDir scratch;
    const std::string path = scratch.write("k.pem", readFile(fixture("ec.pub.pem")));
    std::optional<JwtKey> copy;
    {
        // made lives only inside this block, so the key used below is a copy that outlives the
        // original.
        auto made = makeKey(Algorithm::ES256, path);
        ASSERT_TRUE(std::holds_alternative<JwtKey>(made)) << std::get<std::string>(made);
        // remove returns true only when it actually deleted the file, so the ASSERT confirms the
        // file is gone before the key is copied.
        ASSERT_TRUE(std::filesystem::remove(path));
        copy = std::get<JwtKey>(made);
    }
    const std::string& token = Fixtures::get().token("es_backend");
    // Verifies with the copy after the file and the original key are both gone, so the key data
    // was read in full by makeKey.
    EXPECT_TRUE(verify(*copy, token, "chat-1", Role::Backend, kNow, 0).ok);
}

}  // namespace
}  // namespace quelvant::auth
