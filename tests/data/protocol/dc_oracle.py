#!/usr/bin/env python3
"""An independent maker and opener of data-channel packets, on python3-cryptography.

It builds each packet from the layout alone (it shares no code with the client) and opens the packet the
client made from the same inputs, so a test can check that both agree byte for byte and that each side
opens the other's packets. Before anything else it checks its own primitives against published vectors
(RFC 8439 section 2.8.2, GCM test case 16, RFC 5869 cases 1-3) and stops if one disagrees.

Usage: dc_oracle.py CASES_FILE
Each line of CASES_FILE is "<name> <layout> key=value ...", values in hex unless said otherwise:
  chm    cipher, digest (names; "none" allowed), ckey, hkey (64-byte key slots), id (decimal),
         iv (the IV the client drew), payload, [ours]
  aead   cipher, ckey, hkey (64-byte slots: the key and the nonce tail come from them), id (decimal),
         [header] (4 bytes; absent for P_DATA_V1), payload, [ours]
  epoch  cipher, secret (the epoch-1 secret slot; its first 32 bytes are used), epoch and counter
         (decimal), header, payload, [ours]
For each case it prints "<name> packet=<hex> opened=<hex>", where opened is the payload it found in ours
("-" when no ours was given); a packet of ours that does not open ends the run with an error. The last
line is "done".
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

CBC = {"AES-128-CBC": (16, 16), "AES-192-CBC": (24, 16), "AES-256-CBC": (32, 16), "DES-EDE3-CBC": (24, 8)}
AEAD = {"AES-128-GCM": 16, "AES-192-GCM": 24, "AES-256-GCM": 32, "CHACHA20-POLY1305": 32}
DIGESTS = {"MD5": "md5", "SHA1": "sha1", "SHA224": "sha224", "SHA256": "sha256", "SHA384": "sha384",
           "SHA512": "sha512"}


def h(text):
    return bytes.fromhex(text)


def fail(text):
    sys.exit("dc_oracle: " + text)


# ---- self-check on published vectors --------------------------------------------------------------

def self_check():
    # RFC 8439 section 2.8.2.
    key = bytes(range(0x80, 0xa0))
    nonce = h("070000004041424344454647")
    aad = h("50515253c0c1c2c3c4c5c6c7")
    plain = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
             b"sunscreen would be it.")
    sealed = h("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
               "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
               "3ff4def08e4b7a9de576d26586cec64b6116" "1ae10b594f09e26a7e902ecbd0600691")
    if ChaCha20Poly1305(key).encrypt(nonce, plain, aad) != sealed:
        fail("RFC 8439 2.8.2 vector")
    # GCM test case 16 (AES-256, 96-bit IV, additional data).
    key = h("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")
    iv = h("cafebabefacedbaddecaf888")
    plain = h("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
              "b16aedf5aa0de657ba637b39")
    aad = h("feedfacedeadbeeffeedfacedeadbeefabaddad2")
    sealed = h("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
               "c5f61e6393ba7a0abcc9f662" "76fc6ece0f4e1768cddf8853bb2d551b")
    if AESGCM(key).encrypt(iv, plain, aad) != sealed:
        fail("GCM test case 16")
    # RFC 5869 cases 1-3: extract, then expand from the PRK, as the client's expansion is checked.
    cases = [
        ("0b" * 22, "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"),
        (bytes(range(0x00, 0x50)).hex(), bytes(range(0x60, 0xb0)).hex(), bytes(range(0xb0, 0x100)).hex(), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"),
        ("0b" * 22, "", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"),
    ]
    for ikm, salt, info, length, prk, okm in cases:
        if hmac.new(h(salt) if salt else b"\0" * 32, h(ikm), hashlib.sha256).digest() != h(prk):
            fail("RFC 5869 PRK")
        if HKDF(hashes.SHA256(), length, h(salt) if salt else None, h(info)).derive(h(ikm)) != h(okm):
            fail("RFC 5869 extract and expand")
        if HKDFExpand(hashes.SHA256(), length, h(info)).derive(h(prk)) != h(okm):
            fail("RFC 5869 expand")


# ---- CBC with HMAC --------------------------------------------------------------------------------

def chm_keys(c):
    ckey = cblock = None
    if c["cipher"] != "none":
        size, cblock = CBC[c["cipher"]]
        ckey = h(c["ckey"])[:size]
    digest = DIGESTS.get(c["digest"])
    hkey = h(c["hkey"])[:hashlib.new(digest).digest_size] if digest else None
    return ckey, cblock, digest, hkey


def cbc_cipher(name, key, iv):
    algorithm = algorithms.TripleDES(key) if name == "DES-EDE3-CBC" else algorithms.AES(key)
    return Cipher(algorithm, modes.CBC(iv))


def chm_seal(c):
    ckey, cblock, digest, hkey = chm_keys(c)
    body = int(c["id"]).to_bytes(4, "big") + h(c["payload"])
    if ckey:
        padder = padding.PKCS7(cblock * 8).padder()
        padded = padder.update(body) + padder.finalize()
        enc = cbc_cipher(c["cipher"], ckey, h(c["iv"])).encryptor()
        body = h(c["iv"]) + enc.update(padded) + enc.finalize()
    if digest:
        body = hmac.new(hkey, body, digest).digest() + body
    return body


def chm_open(c, packet):
    ckey, cblock, digest, hkey = chm_keys(c)
    if digest:
        size = hashlib.new(digest).digest_size
        mac, packet = packet[:size], packet[size:]
        if not hmac.compare_digest(mac, hmac.new(hkey, packet, digest).digest()):
            fail(c["name"] + ": HMAC of ours does not verify")
    if ckey:
        iv, packet = packet[:cblock], packet[cblock:]
        dec = cbc_cipher(c["cipher"], ckey, iv).decryptor()
        padded = dec.update(packet) + dec.finalize()
        unpadder = padding.PKCS7(cblock * 8).unpadder()
        packet = unpadder.update(padded) + unpadder.finalize()
    if int.from_bytes(packet[:4], "big") != int(c["id"]):
        fail(c["name"] + ": packet id of ours differs")
    return packet[4:]


# ---- AEAD -----------------------------------------------------------------------------------------

def aead_cipher(name, key):
    return ChaCha20Poly1305(key) if name == "CHACHA20-POLY1305" else AESGCM(key)


def aead_parts(c):
    key = h(c["ckey"])[:AEAD[c["cipher"]]]
    pid = int(c["id"]).to_bytes(4, "big")
    nonce = pid + h(c["hkey"])[:8]
    ad = h(c.get("header", "")) + pid
    return aead_cipher(c["cipher"], key), pid, nonce, ad


def aead_seal(c):
    cipher, pid, nonce, ad = aead_parts(c)
    sealed = cipher.encrypt(nonce, h(c["payload"]), ad)  # ciphertext · tag
    return pid + sealed[-16:] + sealed[:-16]


def aead_open(c, packet):
    cipher, pid, nonce, ad = aead_parts(c)
    if packet[:4] != pid:
        fail(c["name"] + ": packet id of ours differs")
    return cipher.decrypt(nonce, packet[20:] + packet[4:20], ad)


# ---- epoch keys -----------------------------------------------------------------------------------

def expand_label(secret, label, length):
    full = b"crvn " + label
    record = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\0"
    return HKDFExpand(hashes.SHA256(), length, record).derive(secret)


def epoch_parts(c):
    secret = h(c["secret"])[:32]
    for _ in range(1, int(c["epoch"])):
        secret = expand_label(secret, b"datakey upd", 32)
    key = expand_label(secret, b"data_key", AEAD[c["cipher"]])
    iv = expand_label(secret, b"data_iv", 12)
    pid = (int(c["epoch"]) << 48 | int(c["counter"])).to_bytes(8, "big")
    nonce = bytes(a ^ b for a, b in zip(iv[:8], pid)) + iv[8:]
    return aead_cipher(c["cipher"], key), pid, nonce, h(c["header"]) + pid


def epoch_seal(c):
    cipher, pid, nonce, ad = epoch_parts(c)
    return pid + cipher.encrypt(nonce, h(c["payload"]), ad)  # id · ciphertext · tag


def epoch_open(c, packet):
    cipher, pid, nonce, ad = epoch_parts(c)
    if packet[:8] != pid:
        fail(c["name"] + ": packet id of ours differs")
    return cipher.decrypt(nonce, packet[8:], ad)


LAYOUTS = {"chm": (chm_seal, chm_open), "aead": (aead_seal, aead_open), "epoch": (epoch_seal, epoch_open)}


def main():
    self_check()
    with open(sys.argv[1]) as cases:
        for line in cases:
            words = line.split()
            if not words:
                continue
            c = dict(w.split("=", 1) for w in words[2:])
            c["name"] = words[0]
            seal, open_ = LAYOUTS[words[1]]
            opened = open_(c, h(c["ours"])).hex() if "ours" in c else "-"
            print(f"{words[0]} packet={seal(c).hex()} opened={opened}")
    print("done")


if __name__ == "__main__":
    main()
