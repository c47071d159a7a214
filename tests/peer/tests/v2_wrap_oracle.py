#!/usr/bin/env python3
"""Reference for the tls-crypt-v2 client key files: wraps a client key with a server key using
python3-cryptography's HMAC-SHA256 and AES-256-CTR, and prints the client key file.

usage: v2_wrap_oracle.py SERVER_KEY_FILE CLIENT_KEY_HEX METADATA_HEX KEY_ID|-
"""
import base64
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

NAME = "Corvane tls-crypt-v2 client key"


def pem_body(text, name):
    begin, end = "-----BEGIN %s-----" % name, "-----END %s-----" % name
    lines = text.splitlines()
    body = lines[lines.index(begin) + 1 : lines.index(end)]
    return base64.b64decode("".join(body))


def main():
    server_file, client_hex, meta_hex, key_id = sys.argv[1:5]
    with open(server_file) as f:
        server = pem_body(f.read(), "Corvane tls-crypt-v2 server key")
    assert len(server) == 128
    client = bytes.fromhex(client_hex)
    plain = client + bytes.fromhex(meta_hex)
    kid = b"" if key_id == "-" else int(key_id).to_bytes(4, "big")
    length = (32 + len(plain) + len(kid) + 2).to_bytes(2, "big")

    mac = hmac.HMAC(server[64:96], hashes.SHA256())
    mac.update(length + kid + plain)
    tag = mac.finalize()
    enc = Cipher(algorithms.AES(server[0:32]), modes.CTR(tag[:16])).encryptor()
    wrapped = tag + enc.update(plain) + enc.finalize() + kid + length

    b64 = base64.b64encode(client + wrapped).decode()
    out = ["-----BEGIN %s-----" % NAME]
    out += [b64[i : i + 64] for i in range(0, len(b64), 64)]
    out.append("-----END %s-----" % NAME)
    print("\n".join(out))


if __name__ == "__main__":
    main()
