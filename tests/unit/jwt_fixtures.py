"""Keys and tokens for jwt_test.cpp, made by an independent implementation (Debian's
python3-jwt and python3-cryptography, and Python's hmac for what python3-jwt refuses to make).

Usage: /usr/bin/python3 jwt_fixtures.py OUT_DIR

Writes fresh keys as PEM files, the HS256 secrets, and tokens.json ({name: token}) into OUT_DIR.
Every token's times are fixed around T below; the test passes its own "now", so nothing here
depends on the clock.
"""

import base64
import hashlib
import hmac
import json
import os
import sys

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature,
    encode_dss_signature,
)

T = 1_700_000_000
ROOM = "chat-1"
SECRET = b"an HS256 test secret of forty bytes long"
OTHER_SECRET = b"another HS256 secret, also long enough!!"


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def claims(**changes):
    c = {"room": ROOM, "role": "backend", "nbf": T, "exp": T + 600}
    for k, v in changes.items():
        if v is DROP:
            c.pop(k)
        else:
            c[k] = v
    return c


DROP = object()


def hs_raw(header: bytes, payload: bytes, secret: bytes = SECRET) -> str:
    """HS256 over any header and payload bytes, for what python3-jwt will not encode."""
    signing_input = b64(header) + "." + b64(payload)
    mac = hmac.new(secret, signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64(mac)


def pem_public(key) -> bytes:
    return key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )


def pem_private(key) -> bytes:
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def with_signature(token: str, sig: bytes) -> str:
    head, _, _ = token.rpartition(".")
    return head + "." + b64(sig)


def first_matching(make, accept, tries=20000):
    """The first token make(i) whose raw signature passes accept(sig)."""
    for i in range(tries):
        token = make(i)
        if accept(unb64(token.rpartition(".")[2])):
            return token
    raise SystemExit("jwt_fixtures: no signature of the wanted shape in %d tries" % tries)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rsa_other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rsa_small = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    ec_key = ec.generate_private_key(ec.SECP256R1())
    ec_other = ec.generate_private_key(ec.SECP256R1())
    ec_384 = ec.generate_private_key(ec.SECP384R1())
    ed_key = ed25519.Ed25519PrivateKey.generate()

    files = {
        "rsa.pub.pem": pem_public(rsa_key),
        "rsa.key.pem": pem_private(rsa_key),
        "rsa1024.pub.pem": pem_public(rsa_small),
        "rsa.pkcs1.pem": rsa_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.PKCS1
        ),
        "ec.pub.pem": pem_public(ec_key),
        "ec.key.pem": pem_private(ec_key),
        "ec384.pub.pem": pem_public(ec_384),
        "ed25519.pub.pem": pem_public(ed_key),
        "hs256.secret": SECRET,
    }
    rsa_pem = files["rsa.pub.pem"]
    ec_pem = files["ec.pub.pem"]

    def hs(c, **kw):
        return jwt.encode(c, SECRET, algorithm="HS256", **kw)

    def rs(c, key=rsa_key, alg="RS256"):
        return jwt.encode(c, key, algorithm=alg)

    def es(c, key=ec_key):
        return jwt.encode(c, key, algorithm="ES256")

    def hs_bytes(payload: bytes):
        return jwt.api_jws.encode(payload, SECRET, algorithm="HS256")

    base = claims()
    tokens = {
        # HS256: roles, times, rooms.
        "hs_backend": hs(base),
        "hs_client": hs(claims(role="client")),
        "hs_no_nbf": hs(claims(nbf=DROP)),
        "hs_exp_fraction": hs(claims(exp=T + 600.5)),
        "hs_exp_int64_max": hs(claims(exp=2**63 - 1)),
        "hs_exp_uint64": hs(claims(exp=2**64 - 1)),
        "hs_exp_1e300": hs(claims(exp=1e300)),
        "hs_exp_negative": hs(claims(exp=-1, nbf=DROP)),
        "hs_exp_missing": hs(claims(exp=DROP)),
        "hs_exp_string": hs(claims(exp=str(T + 600))),
        "hs_exp_bool": hs(claims(exp=True)),
        "hs_exp_null": hs(claims(exp=None)),
        "hs_nbf_string": hs(claims(nbf=str(T))),
        "hs_nbf_null": hs(claims(nbf=None)),
        "hs_room_other_case": hs(claims(room="Chat-1")),
        "hs_room_trailing_nul": hs(claims(room=ROOM + "\0")),
        "hs_room_unicode": hs(claims(room="caf\u00e9 \U0001f600")),
        "hs_room_empty": hs(claims(room="")),
        "hs_room_missing": hs(claims(room=DROP)),
        "hs_room_number": hs(claims(room=1)),
        "hs_role_missing": hs(claims(role=DROP)),
        "hs_role_admin": hs(claims(role="admin")),
        "hs_role_capital": hs(claims(role="Backend")),
        "hs_role_number": hs(claims(role=1)),
        "hs_extra_claims": hs(claims(iss="issuer", sub="someone", iat=T, jti="x", aud=["a"])),
        # The last of a duplicated member counts, as in Python's json.
        "hs_duplicate_room": hs_bytes(
            b'{"room":"other","role":"backend","exp":%d,"room":"%s"}'
            % (T + 600, ROOM.encode())
        ),
        "hs_claims_array": hs_bytes(b'[{"room":"chat-1"}]'),
        # Boost.JSON reads this zero of huge exponent as NaN, which is no date.
        "hs_exp_nan": hs_bytes(b'{"room":"%s","role":"backend","exp":0e400}' % ROOM.encode()),
        "hs_claims_not_json": hs_bytes(b'{"room":"chat-1",'),
        "hs_claims_empty": hs_bytes(b""),
        "hs_claims_invalid_utf8": hs_bytes(
            b'{"room":"chat-1\xff","role":"backend","exp":%d}' % (T + 600)
        ),
        "hs_wrong_secret": jwt.encode(base, OTHER_SECRET, algorithm="HS256"),
        "hs_sig_31": with_signature(hs(base), unb64(hs(base).rpartition(".")[2])[:31]),
        # Headers python3-jwt will not write.
        "hs_header_no_alg": hs_raw(b'{"typ":"JWT"}', json.dumps(base).encode()),
        "hs_header_alg_number": hs_raw(b'{"alg":256}', json.dumps(base).encode()),
        "hs_header_alg_lower": hs_raw(b'{"alg":"hs256"}', json.dumps(base).encode()),
        "hs_header_array": hs_raw(b'["HS256"]', json.dumps(base).encode()),
        "hs_header_not_json": hs_raw(b'{"alg":"HS256"', json.dumps(base).encode()),
        "hs_header_crit": hs_raw(
            b'{"alg":"HS256","crit":["exp"]}', json.dumps(base).encode()
        ),
        "hs_header_kid": hs(base, headers={"kid": "k1"}),
        # alg "none": no signature, and one with a signature all the same.
        "none": jwt.encode(base, None, algorithm="none"),
        "none_signed": with_signature(
            jwt.encode(base, None, algorithm="none"), hmac.new(SECRET, b"x", "sha256").digest()
        ),
        # RS256.
        "rs_backend": rs(base),
        "rs_client": rs(claims(role="client")),
        "rs_other_key": rs(base, key=rsa_other),
        "rs_as_rs384": rs(base, alg="RS384"),
        "rs_as_ps256": rs(base, alg="PS256"),
        # The classic confusion: HS256 with the server's public key file as the secret. python3-jwt
        # refuses to make it, so Python's hmac does.
        "hs_with_rsa_pem": hs_raw(b'{"alg":"HS256","typ":"JWT"}', json.dumps(base).encode(), rsa_pem),
        "hs_with_ec_pem": hs_raw(b'{"alg":"HS256","typ":"JWT"}', json.dumps(base).encode(), ec_pem),
        # ES256.
        "es_backend": es(base),
        "es_client": es(claims(role="client")),
        "es_other_key": es(base, key=ec_other),
    }

    # An RS256 signature that starts with a zero byte, and the same with that byte dropped.
    rs_zero = first_matching(
        lambda i: rs(claims(jti=str(i))), lambda sig: sig[0] == 0 and len(sig) == 256
    )
    tokens["rs_sig_leading_zero"] = rs_zero
    tokens["rs_sig_zero_dropped"] = with_signature(rs_zero, unb64(rs_zero.rpartition(".")[2])[1:])

    # ES256 signatures whose R or S needs care in DER: a leading zero byte, or the top bit set.
    def es_i(i):
        return es(claims(jti=str(i)))

    tokens["es_r_leading_zero"] = first_matching(es_i, lambda s: s[0] == 0)
    tokens["es_s_leading_zero"] = first_matching(es_i, lambda s: s[32] == 0)
    tokens["es_r_s_top_bit"] = first_matching(es_i, lambda s: s[0] >= 0x80 and s[32] >= 0x80)
    tokens["es_r_s_no_top_bit"] = first_matching(
        es_i, lambda s: 0 < s[0] < 0x80 and 0 < s[32] < 0x80
    )

    # ES256 signatures of the wrong shape: DER (as OpenSSL makes them), one byte short or long.
    es_sig = unb64(tokens["es_backend"].rpartition(".")[2])
    r, s = int.from_bytes(es_sig[:32], "big"), int.from_bytes(es_sig[32:], "big")
    tokens["es_sig_der"] = with_signature(tokens["es_backend"], encode_dss_signature(r, s))
    tokens["es_sig_63"] = with_signature(tokens["es_backend"], es_sig[:63])
    tokens["es_sig_65"] = with_signature(tokens["es_backend"], es_sig + b"\0")
    tokens["es_sig_zero_r"] = with_signature(tokens["es_backend"], bytes(32) + es_sig[32:])
    # The DER form is what cryptography's own signer returns; check the fixture decodes back.
    assert decode_dss_signature(encode_dss_signature(r, s)) == (r, s)

    # Tokens of exactly kMaxTokenSize bytes and one more, validly signed. Base64 cannot reach
    # every length from one header, so the header's "kid" varies too.
    def sized(size):
        for kid in range(4):
            for pad in range(size * 3 // 4 - 300, size):
                token = hs(claims(pad="x" * pad), headers={"kid": "k" * kid})
                if len(token) == size:
                    return token
                if len(token) > size:
                    break
        raise SystemExit("jwt_fixtures: no token of %d bytes" % size)

    tokens["hs_size_8192"] = sized(8192)
    tokens["hs_size_8193"] = sized(8193)

    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "tokens.json"), "w") as f:
        json.dump(tokens, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
