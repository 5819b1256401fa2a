// The token verifier: strict base64url, Boost.JSON for the header and claims, OpenSSL 3's EVP
// interfaces for the signatures. Nothing here logs or echoes a token or a secret.
#include "auth/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quelvant::auth {

struct JwtKey::State {
    Algorithm alg = Algorithm::HS256;
    std::string secret;        // HS256
    EVP_PKEY* pkey = nullptr;  // RS256, ES256
    EVP_MD* sha256 = nullptr;  // fetched once rather than on every token
    EVP_MAC* hmac = nullptr;   // HS256

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        OPENSSL_cleanse(secret.data(), secret.size());
        EVP_PKEY_free(pkey);
        EVP_MD_free(sha256);
        EVP_MAC_free(hmac);
    }
};

namespace {

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kEs256CoordSize = 32;
// A PEM public key is a few hundred bytes; the bound keeps a wrong path (a device, a huge file)
// from being read whole.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

Verdict refuse(std::string_view reason) {
    return Verdict{false, std::string(reason)};
}

// Drops whatever a failed OpenSSL call queued on this thread, so that it is not reported
// against some later, unrelated call.
struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
};

// --- base64url (RFC 4648 section 5), strict --------------------------------------------------

constexpr std::array<signed char, 256> makeDecodeTable() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return t;
}
constexpr auto kDecode = makeDecodeTable();

// Decodes unpadded base64url. Refuses any byte outside the alphabet ('=' included), a length
// that leaves a single character over, and unused low bits that are not zero: each byte string
// then has exactly one spelling, and a token cannot be altered without touching its signature.
bool decodeBase64Url(std::string_view in, std::string& out) {
    if (in.size() % 4 == 1) return false;
    out.clear();
    out.reserve(in.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return (acc & ((1u << bits) - 1)) == 0;
}

// --- JSON --------------------------------------------------------------------------------------

// Parses one JSON value (strict JSON, surrounding white space allowed), its memory from `mr`;
// null when `text` is not JSON.
boost::json::value parseJson(std::string_view text, boost::json::monotonic_resource& mr) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, &mr);
    if (ec) return nullptr;
    return v;
}

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinMs = std::numeric_limits<std::int64_t>::min();

// A NumericDate (seconds, integer or not) in whole milliseconds, rounded down and saturated at
// the int64 range; nullopt when `v` is not a number.
std::optional<std::int64_t> numericDateMs(const boost::json::value& v) {
    if (v.is_int64()) {
        const std::int64_t s = v.get_int64();
        if (s > kMaxMs / 1000) return kMaxMs;
        if (s < kMinMs / 1000) return kMinMs;
        return s * 1000;
    }
    if (v.is_uint64()) return kMaxMs;  // held as uint64 only beyond the int64 range
    if (v.is_double()) {
        // Boost.JSON 1.81 reads some numbers of huge exponent as NaN ("0e400"): such a
        // date says nothing, and taken as a time it would never expire.
        if (std::isnan(v.get_double())) return std::nullopt;
        const double ms = std::floor(v.get_double() * 1000.0);
        const double limit = std::ldexp(1.0, 63);
        if (!(ms < limit)) return kMaxMs;  // +inf too
        if (!(ms >= -limit)) return kMinMs;
        return static_cast<std::int64_t>(ms);
    }
    return std::nullopt;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxMs : kMinMs;
    return sum;
}

const boost::json::string* stringMember(const boost::json::object& o, std::string_view name) {
    const boost::json::value* v = o.if_contains(name);
    return v ? v->if_string() : nullptr;
}

// --- signatures --------------------------------------------------------------------------------

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

bool verifyHmac(const JwtKey::State& key, std::string_view input, std::string_view sig) {
    // The length of a MAC is no secret; its bytes are compared in constant time.
    if (sig.size() != kSha256Size) return false;
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(key.hmac),
                                                                  &EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t macLen = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), bytes(key.secret), key.secret.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), bytes(input), input.size()) != 1 ||
        EVP_MAC_final(ctx.get(), mac, &macLen, sizeof mac) != 1 || macLen != kSha256Size) {
        return false;
    }
    return CRYPTO_memcmp(mac, sig.data(), kSha256Size) == 0;
}

// Appends the DER INTEGER of the big-endian unsigned `v`: leading zeros dropped, a zero byte
// put back in front when the top bit is set.
void appendDerInteger(std::string_view v, std::string& out) {
    std::size_t skip = 0;
    while (skip + 1 < v.size() && v[skip] == '\0') ++skip;
    v.remove_prefix(skip);
    const bool pad = (static_cast<unsigned char>(v[0]) & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<char>(v.size() + (pad ? 1 : 0)));
    if (pad) out.push_back('\0');
    out.append(v);
}

// The JWS form of an ECDSA signature, R || S (RFC 7518 section 3.4), as the DER
// Ecdsa-Sig-Value that OpenSSL verifies. Both integers are short enough for one-byte lengths.
std::string es256ToDer(std::string_view sig) {
    std::string body;
    appendDerInteger(sig.substr(0, kEs256CoordSize), body);
    appendDerInteger(sig.substr(kEs256CoordSize), body);
    std::string der;
    der.push_back(0x30);
    der.push_back(static_cast<char>(body.size()));
    der += body;
    return der;
}

bool verifyPublicKey(const JwtKey::State& key, std::string_view input, std::string_view sig) {
    std::string der;
    if (key.alg == Algorithm::ES256) {
        if (sig.size() != 2 * kEs256CoordSize) return false;
        der = es256ToDer(sig);
        sig = der;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, key.sha256, nullptr, key.pkey) == 1 &&
           EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(input), input.size()) == 1;
}

// --- keys --------------------------------------------------------------------------------------

// Reads at most kMaxKeyFileSize bytes of the file at `path`; an error text otherwise.
std::optional<std::string> readKeyFile(const std::string& path, std::string& out) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!f) return std::string("cannot open: ") + std::strerror(errno);
    out.resize(kMaxKeyFileSize + 1);
    const std::size_t n = std::fread(out.data(), 1, out.size(), f.get());
    if (std::ferror(f.get())) return std::string("cannot read: ") + std::strerror(errno);
    if (n > kMaxKeyFileSize) {
        return "larger than " + std::to_string(kMaxKeyFileSize) + " bytes, not a PEM public key";
    }
    out.resize(n);
    return std::nullopt;
}

// Checks that `pkey` suits `alg`; an error text otherwise.
std::optional<std::string> checkKeyType(Algorithm alg, EVP_PKEY* pkey) {
    const char* type = EVP_PKEY_get0_type_name(pkey);
    const std::string held = std::string("holds an ") + (type ? type : "unknown") + " key";
    if (alg == Algorithm::RS256) {
        if (!EVP_PKEY_is_a(pkey, "RSA")) return held + "; RS256 needs an RSA key";
        const int bits = EVP_PKEY_get_bits(pkey);
        if (bits < 2048) {
            return "holds an RSA key of " + std::to_string(bits) +
                   " bits; RS256 needs at least 2048";
        }
        return std::nullopt;
    }
    if (!EVP_PKEY_is_a(pkey, "EC")) return held + "; ES256 needs an EC key on P-256";
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) != 1) {
        return std::string("holds an EC key without a named curve; ES256 needs P-256");
    }
    if (OBJ_txt2nid(group) != NID_X9_62_prime256v1) {
        return std::string("holds an EC key on ") + group + "; ES256 needs P-256";
    }
    return std::nullopt;
}

// Never asks for a pass phrase: a public key has none.
int noPassword(char*, int, int, void*) {
    return -1;
}

}  // namespace

std::optional<Algorithm> parseAlgorithm(std::string_view name) {
    if (name == "HS256") return Algorithm::HS256;
    if (name == "RS256") return Algorithm::RS256;
    if (name == "ES256") return Algorithm::ES256;
    return std::nullopt;
}

std::string_view algorithmName(Algorithm alg) {
    switch (alg) {
        case Algorithm::HS256:
            return "HS256";
        case Algorithm::RS256:
            return "RS256";
        case Algorithm::ES256:
            return "ES256";
    }
    return "?";
}

Algorithm JwtKey::algorithm() const {
    return state_->alg;
}

std::variant<JwtKey, std::string> makeKey(Algorithm alg, std::string_view material) {
    ClearErrors clearErrors;
    auto state = std::make_shared<JwtKey::State>();
    state->alg = alg;
    state->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!state->sha256) return std::string("OpenSSL has no SHA256");

    if (alg == Algorithm::HS256) {
        if (material.size() < kMinSecretSize) {
            return "HS256 secret of " + std::to_string(material.size()) + " bytes; at least " +
                   std::to_string(kMinSecretSize) + " are needed";
        }
        state->hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!state->hmac) return std::string("OpenSSL has no HMAC");
        state->secret.assign(material);
        return JwtKey(std::move(state));
    }

    const std::string path(material);
    const std::string where =
        std::string(algorithmName(alg)) + " public key file \"" + path + "\": ";
    std::string pem;
    if (auto err = readKeyFile(path, pem)) return where + *err;
    // A private key does not belong on the relay, even beside the public one.
    if (pem.find("PRIVATE KEY-----") != std::string::npos) {
        OPENSSL_cleanse(pem.data(), pem.size());
        return where + "holds a private key; give the public key alone (openssl pkey -pubout " +
               "writes it)";
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (bio) state->pkey = PEM_read_bio_PUBKEY(bio.get(), nullptr, &noPassword, nullptr);
    if (!state->pkey) return where + "no PEM public key (a \"BEGIN PUBLIC KEY\" block)";
    if (auto err = checkKeyType(alg, state->pkey)) return where + *err;
    return JwtKey(std::move(state));
}

Verdict verify(const JwtKey& key, std::string_view token, std::string_view roomId, Role wanted,
               std::int64_t nowUnixMs, std::int64_t leewayMs) {
    if (token.empty()) return refuse(kReasonMissing);
    if (token.size() > kMaxTokenSize) return refuse(kReasonMalformed);
    const std::size_t dot1 = token.find('.');
    const std::size_t dot2 = dot1 == token.npos ? token.npos : token.find('.', dot1 + 1);
    if (dot2 == token.npos) return refuse(kReasonMalformed);

    // A third dot is outside the alphabet and fails the signature part's decoding.
    std::string header, claims, sig;
    if (!decodeBase64Url(token.substr(0, dot1), header) ||
        !decodeBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1), claims) ||
        !decodeBase64Url(token.substr(dot2 + 1), sig)) {
        return refuse(kReasonMalformed);
    }

    // Both parts are at most kMaxTokenSize * 3 / 4 bytes; most tokens parse within the buffer.
    unsigned char buffer[4096];
    boost::json::monotonic_resource mr(buffer, sizeof buffer);

    const boost::json::value headerValue = parseJson(header, mr);
    if (!headerValue.is_object()) return refuse(kReasonMalformed);
    const boost::json::object& h = headerValue.get_object();
    const boost::json::string* alg = stringMember(h, "alg");
    if (!alg || h.contains("crit")) return refuse(kReasonMalformed);
    const JwtKey::State& state = *key.state_;
    if (std::string_view(*alg) != algorithmName(state.alg)) return refuse(kReasonWrongAlgorithm);

    {
        ClearErrors clearErrors;
        const std::string_view signingInput = token.substr(0, dot2);
        const bool good = state.alg == Algorithm::HS256 ? verifyHmac(state, signingInput, sig)
                                                        : verifyPublicKey(state, signingInput, sig);
        if (!good) return refuse(kReasonBadSignature);
    }

    const boost::json::value claimsValue = parseJson(claims, mr);
    if (!claimsValue.is_object()) return refuse(kReasonMalformed);
    const boost::json::object& c = claimsValue.get_object();
    const boost::json::string* room = stringMember(c, "room");
    const boost::json::string* role = stringMember(c, "role");
    const boost::json::value* expValue = c.if_contains("exp");
    const boost::json::value* nbfValue = c.if_contains("nbf");
    const auto exp = expValue ? numericDateMs(*expValue) : std::nullopt;
    const auto nbf = nbfValue ? numericDateMs(*nbfValue) : std::nullopt;
    if (!room || !role || !exp || (nbfValue && !nbf)) return refuse(kReasonMalformed);

    const std::int64_t leeway = leewayMs > 0 ? leewayMs : 0;
    if (nowUnixMs >= saturatingAdd(*exp, leeway)) return refuse(kReasonExpired);
    if (nbf && saturatingAdd(nowUnixMs, leeway) < *nbf) return refuse(kReasonNotYetValid);
    if (std::string_view(*room) != roomId) return refuse(kReasonWrongRoom);
    const bool backend = *role == "backend";
    if (!backend && (*role != "client" || wanted == Role::Backend)) {
        return refuse(kReasonWrongRole);
    }
    return Verdict{true, {}};
}

}  // namespace quelvant::auth
