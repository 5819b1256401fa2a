// Signed tokens for joining a room: a JSON Web Token (RFC 7519) in compact JWS form (RFC 7515),
// checked against one key from the configuration. Pure: no I/O except reading the key file in
// makeKey, no clock (the caller passes the time).
//
// The algorithm is the key's, never the token's: a token whose header names another algorithm,
// "none" included, is refused before its signature is looked at, so a public key can never be
// used as an HMAC secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quelvant::auth {

enum class Algorithm {
    HS256,  // HMAC-SHA256 with a shared secret
    RS256,  // RSASSA-PKCS1-v1_5 with SHA-256, RSA public key of at least 2048 bits
    ES256,  // ECDSA on P-256 with SHA-256
};

// "HS256", "RS256", "ES256" (the header's spelling, case-sensitive), or nullopt.
std::optional<Algorithm> parseAlgorithm(std::string_view name);
std::string_view algorithmName(Algorithm alg);

// A token's longest accepted length in bytes; a longer one is "malformed".
inline constexpr std::size_t kMaxTokenSize = 8192;

// HS256 secrets shorter than the hash are refused (RFC 7518 section 3.2).
inline constexpr std::size_t kMinSecretSize = 32;

enum class Role { Backend, Client };

// The verifier's answer. `reason` is empty when `ok`, else one of the kReason* texts below.
struct Verdict {
    bool ok;
    std::string reason;
};

inline constexpr std::string_view kReasonMissing = "missing token";
inline constexpr std::string_view kReasonMalformed = "malformed";
inline constexpr std::string_view kReasonWrongAlgorithm = "wrong algorithm";
inline constexpr std::string_view kReasonBadSignature = "bad signature";
inline constexpr std::string_view kReasonExpired = "expired";
inline constexpr std::string_view kReasonNotYetValid = "not yet valid";
inline constexpr std::string_view kReasonWrongRoom = "wrong room";
inline constexpr std::string_view kReasonWrongRole = "wrong role";

// The key a verifier checks every token against, made once at start. Cheap to copy (copies share
// the key) and safe to use from several threads at once.
class JwtKey {
  public:
    Algorithm algorithm() const;

    struct State;  // defined in jwt.cpp

  private:
    explicit JwtKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}

    std::shared_ptr<const State> state_;

    friend std::variant<JwtKey, std::string> makeKey(Algorithm, std::string_view);
    friend Verdict verify(const JwtKey&, std::string_view, std::string_view, Role, std::int64_t,
                          std::int64_t);
};

// Makes the key for `alg`. For HS256 `material` is the secret itself (at least kMinSecretSize
// bytes); for RS256 and ES256 it is the path of a PEM file holding the public key
// ("-----BEGIN PUBLIC KEY-----", as `openssl pkey -pubout` writes it, or for RS256 also
// "-----BEGIN RSA PUBLIC KEY-----"), read here once. A private key file is refused.
// Returns an error text when the secret is too short, the file cannot be read, holds no PEM
// public key, or holds a key of the wrong type, size or curve for `alg`. The text names the path
// but never quotes the secret or the file's contents.
std::variant<JwtKey, std::string> makeKey(Algorithm alg, std::string_view material);

// Checks `token` for a member of room `roomId` in role `wanted`, at `nowUnixMs` (milliseconds
// since the epoch), allowing `leewayMs` of clock difference on "exp" and "nbf" (a negative
// leeway counts as none).
//
// The checks, in order, each failure answering with its reason:
//   missing token    the token is empty
//   malformed        longer than kMaxTokenSize; not three base64url parts (no padding, no other
//                    characters, no stray bits); a header that is not a JSON object, has no
//                    string "alg", or has "crit" (no extension is understood)
//   wrong algorithm  the header's "alg" is not the key's algorithm
//   bad signature    the signature does not verify (an ES256 signature must be the 64 bytes
//                    R || S, an RS256 one exactly the modulus' length)
//   malformed        a claims set that is not a JSON object; "room" or "role" missing or not a
//                    string; "exp" missing or not a number; "nbf" present and not a number
//   expired          now >= exp + leeway
//   not yet valid    now + leeway < nbf
//   wrong room       "room" differs from `roomId` in any byte
//   wrong role       "role" is neither "backend" nor "client", or is "client" for a backend
//                    (a backend's token also admits a client)
// "exp" and "nbf" are seconds since the epoch, integer or not, taken to the millisecond (rounded
// down). A duplicated member counts with its last value, as JSON.parse and Python's json take
// it.
Verdict verify(const JwtKey& key, std::string_view token, std::string_view roomId, Role wanted,
               std::int64_t nowUnixMs, std::int64_t leewayMs);

}  // namespace quelvant::auth
