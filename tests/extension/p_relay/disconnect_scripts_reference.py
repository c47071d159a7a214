#!/usr/bin/env python3
# Reference for hasDisconnectScripts: reads one hex-encoded text per line of the file named by its
# argument and prints 1 or 0 per line. Matching uses Python's bytes regular expressions; Base64 is decoded the way the core's codec
# takes it (groups of four, each decoded on its own; a padded group may be followed by more groups).
import re
import sys

ECHO = re.compile(rb"\[echo\]\s\[\d+:(\d+):([^\]]+)\]")
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def core_base64(text):
    if len(text) % 4:
        return None
    out = bytearray()
    for i in range(0, len(text), 4):
        g = text[i:i + 4]
        if g[0] not in ALPHABET or g[1] not in ALPHABET:
            return None
        v = ALPHABET.index(g[0]) << 18 | ALPHABET.index(g[1]) << 12
        if g[2:] == b"==":
            out.append(v >> 16)
            continue
        if g[2] not in ALPHABET:
            return None
        v |= ALPHABET.index(g[2]) << 6
        if g[3:] == b"=":
            out += bytes([v >> 16, (v >> 8) & 0xFF])
            continue
        if g[3] not in ALPHABET:
            return None
        v |= ALPHABET.index(g[3])
        out += bytes([v >> 16, (v >> 8) & 0xFF, v & 0xFF])
    return bytes(out)


def names_script(payload):
    part = payload.split(b".", 1)[0]
    if not part:
        return True
    decoded = core_base64(part)
    if decoded is None:
        return True
    try:
        name = decoded.decode("utf-8")
    except UnicodeDecodeError:
        return True
    return name.startswith("script.mac.") or name.startswith("script.all.")


def has_disconnect_scripts(text):
    return any(m.group(1) == b"0" and names_script(m.group(2)) for m in ECHO.finditer(text))


with open(sys.argv[1]) as texts:
    for line in texts:
        print(1 if has_disconnect_scripts(bytes.fromhex(line.strip())) else 0)
