"""Mints a signed room token (a JSON Web Token) with Debian's python3-jwt.

    /usr/bin/python3 examples/mint_token.py --room chat-1 --role backend --ttl 3600 \
        --secret-file hs256.secret          # HS256 with a shared secret
    /usr/bin/python3 examples/mint_token.py --room chat-1 --role client --ttl 600 \
        --key es256.key.pem                 # RS256 or ES256, from the private key's type

Prints the token on standard output. Its claims: "room", "role", "iat", "exp" = now + ttl, and
with --not-before also "nbf" = now. The secret is read from a file (one trailing newline
dropped), so that it shows neither in the process list nor in the shell's history.
"""

import argparse
import sys
import time

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa


def signing_key(args):
    if args.secret_file:
        with open(args.secret_file, "rb") as f:
            secret = f.read()
        if secret.endswith(b"\n"):
            secret = secret[:-1]
        if len(secret) < 32:
            sys.exit("mint_token: the relay refuses HS256 secrets shorter than 32 bytes")
        return secret, "HS256"
    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if isinstance(key, rsa.RSAPrivateKey):
        return key, "RS256"
    if isinstance(key, ec.EllipticCurvePrivateKey) and isinstance(key.curve, ec.SECP256R1):
        return key, "ES256"
    sys.exit("mint_token: the key must be an RSA key or an EC key on P-256")


def main():
    parser = argparse.ArgumentParser(description="Mint a signed room token.")
    parser.add_argument("--room", required=True, help="the room id")
    parser.add_argument("--role", required=True, choices=["backend", "client"])
    parser.add_argument("--ttl", type=int, default=3600, help="seconds until it expires")
    parser.add_argument("--not-before", action="store_true", help='add "nbf" = now')
    how = parser.add_mutually_exclusive_group(required=True)
    how.add_argument("--secret-file", help="HS256: a file holding the shared secret")
    how.add_argument("--key", help="RS256/ES256: the private key, PEM")
    args = parser.parse_args()

    key, alg = signing_key(args)
    now = int(time.time())
    claims = {"room": args.room, "role": args.role, "iat": now, "exp": now + args.ttl}
    if args.not_before:
        claims["nbf"] = now
    print(jwt.encode(claims, key, algorithm=alg))


if __name__ == "__main__":
    main()
