#!/usr/bin/env python3
"""Control packets of the tls-auth and tls-crypt modes and tls-crypt-v2 wrapped client keys, built and
checked from the wire layouts alone with python3-cryptography: an implementation independent of the
core's, which the control-channel tests run as their oracle.

Usage: control_wrap_oracle.py < COMMANDS. Each input line is one command, a name followed by key=value
arguments (bytes in hex, numbers in decimal); each prints one line.

  auth-build digest=SHA256 key=K dir=normal|inverse|bi op=N sid=S pid=N time=N acks=1,2 remote=S msgid=N payload=P
      a tls-auth packet: op · sid · HMAC · pid · time · ACK part · payload. The HMAC (the sender's slice
      of the 256-byte static key K, as many bytes as the digest) covers pid and time, then op and sid,
      then the rest. Prints the packet.
  auth-check digest=... key=K dir=... packet=X
      checks a tls-auth packet with the receiver's slice; prints its fields or "bad-hmac".
  crypt-build key=K role=client|server op=N sid=S pid=N time=N acks=... remote=S msgid=N payload=P
      a tls-crypt packet from `role`: op · sid · pid · time · tag · AES-256-CTR(ACK part · payload) with
      tag = HMAC-SHA256 over the 17 header bytes and the plaintext, IV = the tag's first 16 bytes.
  crypt-check key=K role=client|server packet=X [trailer=T]
      checks a tls-crypt packet that `role` received, after cutting the bytes T off its end (they must
      be there); prints its fields or "bad-tag".
  v2-wrap server=K128 key=K256 metadata=M [keyid=8 hex digits]
      a wrapped client key: tag · AES-256-CTR(K256 · M) · [key id] · length, the tag being HMAC-SHA256
      over length, key id, K256 and M with the server key's bytes 64.. (HMAC) and 0.. (cipher).

Fields print as: ok op=N sid=S pid=N time=N acks=1,2 remote=S msgid=N payload=P (remote and msgid "-"
when absent).

Key directions: a 256-byte key is four 64-byte quarters. tls-auth sends with quarter 1 and receives
with quarter 3 in the normal direction, the other way round in the inverse one, and uses quarter 1 both
ways without a direction. tls-crypt: the client sends with quarters 3 (HMAC) and 2 (cipher) and
receives with 1 and 0; the server the other way round.
"""
import sys
from hmac import compare_digest

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DIGESTS = {"SHA1": hashes.SHA1, "SHA256": hashes.SHA256, "SHA512": hashes.SHA512}
ACK_V1 = 5


def quarter(key, q):
    return key[64 * q:64 * q + 64]


def mac(digest, key, *parts):
    h = hmac.HMAC(key[:digest.digest_size], digest)
    for p in parts:
        h.update(p)
    return h.finalize()


def ctr(key, iv, data):
    c = Cipher(algorithms.AES(key[:32]), modes.CTR(iv[:16])).encryptor()
    return c.update(data) + c.finalize()


def be32(n):
    return n.to_bytes(4, "big")


def body(args, opcode):
    acks = [int(a) for a in args.get("acks", "").split(",") if a]
    out = bytes([len(acks)]) + b"".join(be32(a) for a in acks)
    if acks:
        out += bytes.fromhex(args["remote"])
    if opcode != ACK_V1:
        out += be32(int(args["msgid"]))
    return out + bytes.fromhex(args.get("payload", ""))


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short")
        part = self.data[self.pos:self.pos + n]
        self.pos += n
        return part

    def rest(self):
        return self.take(len(self.data) - self.pos)


def fields(op, sid, pid, time, plain):
    r = Reader(plain)
    acks = [int.from_bytes(r.take(4), "big") for _ in range(r.take(1)[0])]
    remote = r.take(8).hex() if acks else "-"
    msgid = str(int.from_bytes(r.take(4), "big")) if op >> 3 != ACK_V1 else "-"
    return (f"ok op={op} sid={sid.hex()} pid={pid} time={time} acks={','.join(map(str, acks))} "
            f"remote={remote} msgid={msgid} payload={r.rest().hex()}")


def header(args):
    op = int(args["op"])
    return bytes([op]) + bytes.fromhex(args["sid"]) + be32(int(args["pid"])) + be32(int(args["time"])), op


def auth_slice(direction, sending):
    if direction == "bi":
        return 1
    return 1 if (direction == "normal") == sending else 3


def auth_build(args):
    digest = DIGESTS[args["digest"]]()
    key = quarter(bytes.fromhex(args["key"]), auth_slice(args["dir"], True))
    head, op = header(args)
    rest = body(args, op >> 3)
    tag = mac(digest, key, head[9:17], head[:9], rest)
    return (head[:9] + tag + head[9:17] + rest).hex()


def auth_check(args):
    digest = DIGESTS[args["digest"]]()
    key = quarter(bytes.fromhex(args["key"]), auth_slice(args["dir"], False))
    r = Reader(bytes.fromhex(args["packet"]))
    op_sid, tag, pid_time = r.take(9), r.take(digest.digest_size), r.take(8)
    rest = r.rest()
    if not compare_digest(mac(digest, key, pid_time, op_sid, rest), tag):
        return "bad-hmac"
    return fields(op_sid[0], op_sid[1:], int.from_bytes(pid_time[:4], "big"), int.from_bytes(pid_time[4:], "big"), rest)


def crypt_keys(key, role, sending):
    client_sends = (role == "client") == sending
    return (quarter(key, 3), quarter(key, 2)) if client_sends else (quarter(key, 1), quarter(key, 0))


def crypt_build(args):
    hkey, ckey = crypt_keys(bytes.fromhex(args["key"]), args["role"], True)
    head, op = header(args)
    plain = body(args, op >> 3)
    tag = mac(hashes.SHA256(), hkey, head, plain)
    return (head + tag + ctr(ckey, tag, plain)).hex()


def crypt_check(args):
    hkey, ckey = crypt_keys(bytes.fromhex(args["key"]), args["role"], False)
    packet = bytes.fromhex(args["packet"])
    trailer = bytes.fromhex(args.get("trailer", ""))
    if trailer:
        if not packet.endswith(trailer):
            return "no-trailer"
        packet = packet[:-len(trailer)]
    r = Reader(packet)
    head, tag = r.take(17), r.take(32)
    plain = ctr(ckey, tag, r.rest())
    if not compare_digest(mac(hashes.SHA256(), hkey, head, plain), tag):
        return "bad-tag"
    return fields(head[0], head[1:9], int.from_bytes(head[9:13], "big"), int.from_bytes(head[13:17], "big"), plain)


def v2_wrap(args):
    server = bytes.fromhex(args["server"])
    inner = bytes.fromhex(args["key"]) + bytes.fromhex(args.get("metadata", ""))
    key_id = bytes.fromhex(args["keyid"]) if "keyid" in args else b""
    length = (32 + len(inner) + len(key_id) + 2).to_bytes(2, "big")
    tag = mac(hashes.SHA256(), server[64:128], length, key_id, inner)
    return (tag + ctr(server[0:64], tag, inner) + key_id + length).hex()


COMMANDS = {"auth-build": auth_build, "auth-check": auth_check, "crypt-build": crypt_build,
            "crypt-check": crypt_check, "v2-wrap": v2_wrap}


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        args = dict(w.split("=", 1) for w in words[1:])
        try:
            print(COMMANDS[words[0]](args))
        except ValueError as e:
            print(f"error {e}")


if __name__ == "__main__":
    main()
