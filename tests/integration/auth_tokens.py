"""Keys and tokens for auth_test.cpp, made by an independent implementation (Debian's python3-jwt
and python3-cryptography, and Python's hmac for the token python3-jwt refuses to make).

Usage: /usr/bin/python3 auth_tokens.py OUT_DIR

Run by the test itself, since the server checks tokens against its own clock: every time is
relative to now. Writes rsa.pub.pem, ec.pub.pem and tokens.json ({name: token}). A token's "room" is its own name unless
written otherwise, so that each case joins a room of its own.
"""

import base64
import hashlib
import hmac
import json
import os
import sys
import time

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

# The HS256 secret the test writes into config.json, and another of the same length.
SECRET = "a shared HS256 secret for the auth tests, 48 b!"
OTHER_SECRET = "another HS256 secret for the auth tests, 48 b!!"

# Seconds: well inside and well outside the leeway the test configures (120 s).
NEAR = 10
FAR = 600


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pem_public(key) -> bytes:
    return key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    now = int(time.time())

    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rsa_other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ec_key = ec.generate_private_key(ec.SECP256R1())
    ec_other = ec.generate_private_key(ec.SECP256R1())
    rsa_pem = pem_public(rsa_key)
    signers = {
        "hs": (SECRET.encode(), OTHER_SECRET.encode(), "HS256"),
        "rs": (rsa_key, rsa_other, "RS256"),
        "es": (ec_key, ec_other, "ES256"),
    }

    tokens = {}

    def make(name, alg="hs", other_key=False, **changes):
        claims = {"room": name, "role": "backend", "exp": now + 3600}
        claims.update(changes)
        key, other, algorithm = signers[alg]
        tokens[name] = jwt.encode(claims, other if other_key else key, algorithm=algorithm)

    for alg in signers:
        make(alg + "_backend", alg)
        make(alg + "_client", alg, role="client")
        make(alg + "_other_key", alg, other_key=True)
        make(alg + "_lobby_backend", alg, room="lobby")
        make(alg + "_lobby_client", alg, room="lobby", role="client")
    make("hs_expired", exp=now - FAR)
    make("hs_not_yet", nbf=now + FAR)
    make("hs_wrong_room", room="elsewhere")
    make("hs_expired_near", exp=now - NEAR)
    make("hs_not_yet_near", nbf=now + NEAR)
    make("es_expired_near", "es", exp=now - NEAR)
    make("hs_later")
    make("hs_empty_room", room="")

    # The confusion: HS256 with the RS256 server's public key file, byte for byte, as the secret.
    # python3-jwt refuses to make it, so Python's hmac does.
    header = b64(b'{"alg":"HS256","typ":"JWT"}')
    claims = b64(
        json.dumps({"room": "hs_confusion", "role": "backend", "exp": now + 3600}).encode()
    )
    mac = hmac.new(rsa_pem, (header + "." + claims).encode(), hashlib.sha256).digest()
    tokens["hs_confusion"] = header + "." + claims + "." + b64(mac)

    with open(os.path.join(out, "rsa.pub.pem"), "wb") as f:
        f.write(rsa_pem)
    with open(os.path.join(out, "ec.pub.pem"), "wb") as f:
        f.write(pem_public(ec_key))
    with open(os.path.join(out, "tokens.json"), "w") as f:
        json.dump(tokens, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
