#!/usr/bin/env python3
# An independent TLS 1.0 PRF (P_MD5 of the secret's first half XOR P_SHA1 of its second half) from
# hashlib and hmac alone. Reads hex fields pre-master, client random1, server random1, client random2,
# server random2, client session id, server session id from argv; prints the 48-byte master secret
# and the 256-byte key block in hex, one per line.
import hashlib
import hmac
import sys


def p_hash(digest, secret, seed, length):
    out = b""
    a = seed
    while len(out) < length:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:length]


def prf(secret, label, seed, length):
    half = (len(secret) + 1) // 2
    s1, s2 = secret[:half], secret[len(secret) - half:]
    md5 = p_hash(hashlib.md5, s1, label + seed, length)
    sha = p_hash(hashlib.sha1, s2, label + seed, length)
    return bytes(x ^ y for x, y in zip(md5, sha))


pre, cr1, sr1, cr2, sr2, cid, sid = (bytes.fromhex(a) for a in sys.argv[1:8])
master = prf(pre, b"Corvane master secret", cr1 + sr1, 48)
block = prf(master, b"Corvane key expansion", cr2 + sr2 + cid + sid, 256)
print(master.hex())
print(block.hex())
