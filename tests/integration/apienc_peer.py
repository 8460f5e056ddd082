#!/usr/bin/python3
"""A control plane for the sealed API envelope, written with PyNaCl.

Serves HTTP on 127.0.0.1 (port chosen by the kernel) with a fresh X25519 key
pair. Once listening it writes "<port> <public key in unpadded URL-safe
base64>" to the ready file given as the only argument.

GET requests must carry exactly the query "e=1&q=<envelope>", POST requests the
query "e=1" and the envelope as the body. The peer opens the envelope, checks
the header JSON (keys m, p, t in that order; m the HTTP method, p the request
path, t the current time) and that header and payload are written the way Go's
encoding/json writes them, and answers with a sealed reply whose content is
JSON: {"header": <header text>, "payload": <payload text>}. A failed check is
answered with status 400 and the reason in clear text.

The sealed query (GET) or the "__q" object (POST) may ask for another reply
with the key "reply":
  padded     padded base64
  spaced     white space and a line feed around the base64
  echo       sealed with the request's own nonce (a client must refuse it)
  otherkey   sealed by a different key pair
  empty204   status 204, no body
  empty404   status 404, no body
  error500   status 500 with a sealed body
"""

import base64
import json
import os
import re
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

try:
    from nacl.public import Box, PrivateKey, PublicKey
    from nacl.utils import random as nacl_random
except ImportError:
    print("apienc_peer: PyNaCl is missing (Debian package python3-nacl)", flush=True)
    sys.exit(3)

VERSION = 1
KEY_ID = 1
SERVER_KEY = PrivateKey.generate()
B64_URL_RAW = re.compile(r"^[A-Za-z0-9_-]+$")


class Refused(Exception):
    pass


def b64_raw(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def go_json(value) -> bytes:
    """JSON as Go's encoding/json writes it: compact, map keys sorted,
    <, >, & and U+2028/U+2029 escaped, other non-ASCII text as is."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, esc)
    return text.encode()


def open_request(text: str):
    if not B64_URL_RAW.match(text):
        raise Refused("envelope is not unpadded URL-safe base64")
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if len(raw) < 2 + 32 + 24 + 16:
        raise Refused("envelope too short: %d bytes" % len(raw))
    if raw[0] != VERSION or raw[1] != KEY_ID:
        raise Refused("envelope version %d key id %d" % (raw[0], raw[1]))
    eph, nonce, boxed = raw[2:34], raw[34:58], raw[58:]
    plain = Box(SERVER_KEY, PublicKey(eph)).decrypt(boxed, nonce)
    header, sep, payload = plain.partition(b"\n")
    if not sep:
        raise Refused("no line feed after the header")
    return eph, nonce, header, payload


def check_header(header: bytes, method: str, path: str):
    pairs = json.loads(header, object_pairs_hook=lambda kv: kv)
    if [k for k, _ in pairs] != ["m", "p", "t"]:
        raise Refused("header keys %r" % [k for k, _ in pairs])
    fields = dict(pairs)
    if fields["m"] != method:
        raise Refused("header method %r for %s" % (fields["m"], method))
    if fields["p"] != path:
        raise Refused("header path %r for %r" % (fields["p"], path))
    t = fields["t"]
    if type(t) is not int or abs(t - time.time()) > 120:
        raise Refused("header time %r" % (t,))
    if go_json(fields) != header:
        raise Refused("header text %r" % header)


def check_payload(payload: bytes):
    obj = json.loads(payload)
    if not isinstance(obj, dict):
        raise Refused("payload is not an object")
    if go_json(obj) != payload:
        raise Refused("payload text %r, want %r" % (payload, go_json(obj)))
    return obj


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        sys.stdout.write("apienc_peer: " + (fmt % args) + "\n")
        sys.stdout.flush()

    def answer(self, status: int, body: bytes):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_sealed(self, method: str):
        parts = urlsplit(self.path)
        path = unquote(parts.path)
        pairs = parts.query.split("&") if parts.query else []
        if method == "GET":
            if len(pairs) != 2 or not pairs[0] == "e=%d" % KEY_ID or not pairs[1].startswith("q="):
                raise Refused("GET query %r" % parts.query)
            envelope = pairs[1][2:]
        else:
            if pairs != ["e=%d" % KEY_ID]:
                raise Refused("POST query %r" % parts.query)
            length = int(self.headers.get("Content-Length", "0"))
            envelope = self.rfile.read(length).decode()
        eph, nonce, header, payload = open_request(envelope)
        check_header(header, method, path)
        obj = check_payload(payload)
        if method == "POST":
            if sorted(obj) != ["__b", "__q"] or not isinstance(obj["__b"], str):
                raise Refused("POST payload keys %r" % sorted(obj))
            query = obj["__q"]
        else:
            query = obj
        if not all(isinstance(v, str) for v in query.values()):
            raise Refused("query values must be strings")
        mode = query.get("reply", "")
        content = json.dumps({"header": header.decode(), "payload": payload.decode()}).encode()
        status = 200
        if mode == "empty204":
            return self.answer(204, b"")
        if mode == "empty404":
            return self.answer(404, b"")
        if mode == "error500":
            status = 500
        if mode == "padded":
            # JSON may end in white space: grow the content until the
            # envelope's length needs padding.
            while (2 + 24 + 16 + len(content)) % 3 == 0:
                content += b" "
        key = PrivateKey.generate() if mode == "otherkey" else SERVER_KEY
        reply_nonce = nonce if mode == "echo" else nacl_random(24)
        boxed = Box(key, PublicKey(eph)).encrypt(content, reply_nonce).ciphertext
        envelope = bytes([VERSION, KEY_ID]) + reply_nonce + boxed
        if mode == "padded":
            text = base64.urlsafe_b64encode(envelope).decode()
        elif mode == "spaced":
            text = " \r\n" + b64_raw(envelope) + "\n\n"
        else:
            text = b64_raw(envelope)
        self.answer(status, text.encode())

    def run(self, method: str):
        try:
            self.handle_sealed(method)
        except Refused as e:
            self.answer(400, str(e).encode())
        except Exception as e:  # an envelope that does not open, bad JSON, ...
            self.answer(400, ("%s: %s" % (type(e).__name__, e)).encode())

    def do_GET(self):
        self.run("GET")

    def do_POST(self):
        self.run("POST")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: apienc_peer.py READY_FILE")
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ready = sys.argv[1]
    with open(ready + ".tmp", "w") as f:
        f.write("%d %s\n" % (server.server_address[1], b64_raw(bytes(SERVER_KEY.public_key))))
    os.rename(ready + ".tmp", ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
