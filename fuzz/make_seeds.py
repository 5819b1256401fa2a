#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (checked in; rerun only to change them).

Seeds are small, valid or nearly valid inputs that reach each branch family quickly; the fuzzer
mutates from there. Regression inputs (crash-*, finding-*) sit beside them and are kept.
"""
import base64
import gzip
import hashlib
import hmac
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
MASK = b"\x37\xfa\x21\x3d"


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- frame: an 8-byte plan, then a client byte stream -------------------------------------

KEEP, KEEP_AFTER, RECOVER, SERVER_LIMIT, DRAIN_AT, DRAIN_START = 1, 2, 4, 8, 16, 32


def plan(flags, limit=0, drain_at=0, seed=0x12345678):
    return bytes([flags, limit]) + struct.pack(">H", drain_at) + struct.pack(">I", seed)


def frame(opcode, payload=b"", fin=True, rsv=0, masked=True, length=None, form=None):
    n = len(payload) if length is None else length
    b0 = (0x80 if fin else 0) | rsv | opcode
    m = 0x80 if masked else 0
    if form == 64 or (form is None and n > 0xFFFF):
        head = bytes([b0, m | 127]) + struct.pack(">Q", n)
    elif form == 16 or (form is None and n > 125):
        head = bytes([b0, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, m | n])
    if not masked:
        return head + payload
    return head + MASK + bytes(c ^ MASK[i % 4] for i, c in enumerate(payload))


def close_payload(code, reason=b""):
    return struct.pack(">H", code) + reason


server = KEEP | KEEP_AFTER | SERVER_LIMIT
frames = {
    "text": (server, frame(1, b'{"roomId":"chat-1","isBackend":true}') + frame(2, b"tick")),
    "client-not-kept": (KEEP | SERVER_LIMIT, frame(1, b'{"roomId":"r"}') + frame(2, b"dropped")),
    "fragmented": (server, frame(1, b"ab", fin=False) + frame(9, b"p") + frame(0, b"cd", fin=False)
                   + frame(0, b"ef")),
    "control": (server, frame(9, b"ping") + frame(10, b"pong") + frame(8, close_payload(1000, b"bye"))),
    "close-empty": (server, frame(8)),
    "close-short": (server, frame(8, b"\x03")),
    "close-bad-code": (server, frame(8, close_payload(1005))),
    "len16": (server, frame(2, bytes(range(200)))),
    "len64": (server, frame(2, b"xyz", form=64)),
    "unmasked": (server, frame(1, b"hi", masked=False)),
    "rsv": (server, frame(1, b"a", rsv=0x40)),
    "opcode": (server, frame(3, b"?")),
    "control-long": (server, frame(9, bytes(126))),
    "control-fragmented": (server, frame(9, b"x", fin=False)),
    "continuation-first": (server, frame(0, b"abc")),
    "unfinished": (server, frame(1, b"a", fin=False) + frame(2, b"b")),
    "negative-length": (server | RECOVER, frame(2, b"", length=1 << 63, form=64)),
    "limit": (KEEP | KEEP_AFTER, frame(2, bytes(40)) + frame(1, b"x")),
    "limit-fragments": (KEEP | KEEP_AFTER | RECOVER, frame(2, bytes(10), fin=False)
                        + frame(0, bytes(10), fin=False) + frame(0, bytes(10)) + frame(9, b"p")),
    "recover": (server | RECOVER, frame(3, bytes(20)) + frame(0, b"orphan") + frame(1, bytes(300))
                + frame(9, b"pp") + frame(8, close_payload(1002, b"back"))),
    "drain-mid": (server | DRAIN_AT, frame(1, b"ab", fin=False) + frame(0, b"0123456789")
                  + frame(9, b"x") + frame(8)),
    "drain-start": (server | DRAIN_START, frame(1, b"x", fin=False) + frame(9, b"x", fin=False)),
    "declared-huge": (server, frame(2, b"abc", length=1 << 40, form=64)),
}
for name, (flags, stream) in frames.items():
    limit = 24 if name.startswith("limit") else 0
    drain = 9 if name == "drain-mid" else 0
    write("frame", name, plan(flags, limit, drain) + stream)

# ---- http: raw request bytes --------------------------------------------------------------

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def req(line, headers=(), body=""):
    return line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n" + body


upgrade = ["Host: localhost:8080", "Connection: keep-alive, Upgrade", "Upgrade: websocket",
           "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + KEY]
http = {
    "upgrade": req("GET /chat HTTP/1.1", upgrade + ["Origin: http://example.test"]),
    "upgrade-listed": req("GET / HTTP/1.1", ["Host: h", "Connection: foo", "Connection: upgrade",
                                              "Upgrade: h2c, WebSocket", "Sec-WebSocket-Version: 13",
                                              "Sec-WebSocket-Key:  " + KEY + " "]),
    "no-host": req("GET / HTTP/1.1"),
    "two-hosts": req("GET / HTTP/1.1", ["Host: a", "Host: b"]),
    "http10": req("GET / HTTP/1.0"),
    "options-star": req("OPTIONS * HTTP/1.1", ["Host: h"]),
    "get-star": req("GET * HTTP/1.1", ["Host: h"]),
    "unclean": req("HEAD //a/./b/../c/?q=1&r=%20 HTTP/1.1", ["Host: h"]),
    "absolute": req("GET http://h:8080/a//b?x HTTP/1.1", ["Host: h:8080"]),
    "absolute-bad": req("GET ht^tp://x HTTP/1.1", ["Host: h"]),
    "connect": req("CONNECT h:443 HTTP/1.1", ["Host: h:443"]),
    "version-505": "\r\n\r\nGET / HTTP/2.0\r\nHost: h\r\n\r\n",
    "version-big": "GET / HTTP/1234567.0\r\n\r\n",
    "post": req("POST / HTTP/1.1", ["Host: h", "Content-Length: 3"] + upgrade[1:], "abc"),
    "bad-key": req("GET / HTTP/1.1", upgrade[:4] + ["Sec-WebSocket-Key: short"]),
    "two-keys": req("GET / HTTP/1.1", upgrade + ["Sec-WebSocket-Key: " + KEY]),
    "bad-version": req("GET / HTTP/1.1", upgrade[:3] + ["Sec-WebSocket-Version: 8"]),
    "bad-origin": req("GET / HTTP/1.1", upgrade + ["Origin: ::not a uri::"]),
    "control-in-value": req("GET / HTTP/1.1", ["Host: h", "Connection: up\tgrade"]),
}
for name, data in http.items():
    write("http", name, data)

# ---- handshake: the first message ---------------------------------------------------------

handshake = {
    "backend": '{"roomId": "chat-1", "isBackend": true}',
    "client": '{"roomId":"chat-1"}',
    "null": "null",
    "nulls": '{"roomId":null,"isBackend":null}',
    "array": "[1,2]",
    "wrong-types": '{"roomId":5,"isBackend":"yes"}',
    "folded": '{"ROOMID":"a","roomid":"b","i\u017fBac\u212aend":true}',
    "escapes": '{"roomId":"\\ud83d\\ude00\\u00e9\\n\\ud800x"}',
    "exponent": '{"x":1e999999999999,"roomId":"r"}',
    "trailing": '{"roomId":"r"} x',
    "nested": '{"a":{"roomId":1,"b":[{"isBackend":2}]},"roomId":"ok"}',
    "empty": "",
    "long-key": '{"' + "k" * 60 + '":1,"roomId":"' + "r" * 60 + '"}',
    "token": '{"roomId":"r","isBackend":true,"token":"eyJhbGciOiJIUzI1NiJ9.e30.c2ln"}',
    "tokens": '{"TOKEN":"a.b","to\\u006Ben":"\\u0065y.J","x":{"token":["t"]},"token":null}',
}
for name, data in handshake.items():
    write("handshake", name, data)
write("handshake", "raw-utf8", b'{"roomId":"\xff\xc3\xa9\xed\xa0\x80\xf4\x90\x80\x80"}')

# ---- config: config.json ------------------------------------------------------------------

config = {
    "port": '{"port": 8080}\n',
    "case": '{"PORT":1,"port":2,"Port":3}',
    "null": "null",
    "space": " \n\t",
    "empty": "",
    "double": '{"port":1.5}',
    "big": '{"port":18446744073709551615}',
    "huge": '{"port":123456789012345678901234567890}',
    "string": '{"port":"8080"}',
    "first-only": '{"port":1} {"port":2} garbage',
    "array": "[1]",
    "negative": '{"port":-1}',
    "nested": '{"a":{"port":"x"},"port":7}',
    "surrogate": '{"name":"\\udc00","port":9}',
    "exponent": '{"port":1e400}',
    "cut": '{"port": 80',
    "sections": '{"port":8080,"admin":{"port":9090,"address":"::1"},"shutdown":{"drainMs":30000},'
                '"limits":{"handshakeTimeoutMs":10000,"maxHeaderBytes":16384,"pingIntervalMs":25000,'
                '"maxConnections":50000,"maxConnectionsPerIp":200,"maxRoomIdBytes":256,'
                '"closeDroppedMembers":true},"auth":{"algorithm":"ES256","publicKeyFile":"k.pem",'
                '"clients":true,"leewayMs":0},"cluster":{"redis":"127.0.0.1:6379","nodeId":"node-a",'
                '"enabled":true,"leaseTtlMs":10000,"renewMs":3000,"sweepMs":2000,"partitions":128,'
                '"publishQueueBytes":8388608}}',
    "section-errors": '{"admin":{"port":"x"},"limits":{"foo":1},"auth":{"algorithm":"HS256",'
                      '"publicKeyFile":""},"cluster":{"redis":"h","renewMs":9000}}',
    "section-case": '{"ADMIN":{"PORT":1,"port":2},"Cluster":{"redis":"[::1]:6379","enabled":false},'
                    '"admin":null,"auth":{"algorithm":"HS256","secret":"\\ud800"}}',
}
for name, data in config.items():
    write("config", name, data)

# ---- figlet: text, a font, a gzip member --------------------------------------------------

figlet = {
    "name": "Quelvant",
    "printable": "".join(chr(c) for c in range(32, 127)),
    "control": "a\tb\x00c\x7fd\n",
    "font": "flf2a$ 2 1 4 0 1\ncomment\n$@\n$@@\n#@\n#@@\n",
    "font-short": "flf2a$ 3 1 4 0 0\nab@\n",
}
for name, data in figlet.items():
    write("figlet", name, data)
write("figlet", "non-ascii", "caf\u00e9".encode())
write("figlet", "gzip-font", gzip.compress(figlet["font"].encode(), mtime=0))

# ---- jwt: a mode byte (bit 0: a client is wanted, bit 1: sign here), then a token or ----------
# ---- header and claims split at the first newline ------------------------------------------

JWT_SECRET = b"the fuzz target's HS256 secret, 40 bytes"
CLAIMS = '{"room":"chat-1","role":"backend","nbf":1700000000,"exp":1700000600}'


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def hs256(header, claims):
    signing_input = b64url(header.encode()) + b"." + b64url(claims.encode())
    return signing_input + b"." + b64url(hmac.new(JWT_SECRET, signing_input, hashlib.sha256).digest())


jwt_signed = {
    "plain": ('{"alg":"HS256"}', '{"room":"chat-1","role":"backend","exp":1700000600}'),
    "full": ('{"alg":"HS256","typ":"JWT","kid":"k"}', CLAIMS),
    "client": ('{"alg":"HS256"}', CLAIMS.replace("backend", "client")),
    "none": ('{"alg":"none"}', CLAIMS),
    "crit": ('{"alg":"HS256","crit":["exp"]}', CLAIMS),
    "times": ('{"alg":"HS256"}', '{"room":"chat-1","role":"client","nbf":1.7e9,"exp":1700000300.5}'),
    "types": ('{"alg":"HS256"}', '{"room":1,"role":null,"exp":"1700000600","nbf":true}'),
    "duplicates": ('{"alg":"RS256","alg":"HS256"}', '{"room":"x","room":"chat-1","role":"backend","exp":1e300}'),
}
for name, (header, claims) in jwt_signed.items():
    write("jwt", "signed-" + name, b"\x02" + header.encode() + b"\n" + claims.encode())
write("jwt", "raw-valid", b"\x00" + hs256('{"alg":"HS256","typ":"JWT"}', CLAIMS))
write("jwt", "raw-client", b"\x01" + hs256('{"alg":"HS256"}', CLAIMS.replace("backend", "client")))
write("jwt", "raw-padded", b"\x00" + hs256('{"alg":"HS256"}', CLAIMS) + b"=")
write("jwt", "raw-dots", b"\x00..")
