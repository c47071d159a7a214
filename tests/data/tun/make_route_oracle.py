#!/usr/bin/env python3
"""Writes route_oracle.txt: (network, netmask) pairs of the "route" and "route-ipv6" directives with
the verdict of Python's ipaddress module, an implementation of RFC 4632 prefixes independent of ours.

Each line: "<family> <network> <mask> <verdict> <prefixlen>", where family is 4 (mask is a dotted
netmask or a prefix length) or 6 (mask is a prefix length), and verdict is
  strict  ip_network(..., strict=True) accepts the pair (no host bits set);
  loose   only ip_network(..., strict=False) accepts it (host bits set);
  invalid neither accepts it (prefixlen is then -1).
Python also reads a dotted mask as a host mask (0.0.0.255 as /24); a route's netmask is never a host
mask, so a pair that Python accepts only that way counts as invalid here.

Run from this directory: python3 make_route_oracle.py > route_oracle.txt
"""
import ipaddress
import random

rng = random.Random(4632)


def v4(n):
    return str(ipaddress.IPv4Address(n & 0xFFFFFFFF))


def netmask(prefix):
    return (0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF if prefix else 0


def verdict(family, net, mask):
    text = f"{net}/{mask}"
    for strict, name in ((True, "strict"), (False, "loose")):
        try:
            n = ipaddress.ip_network(text, strict=strict)
        except ValueError:
            continue
        if n.version != family:
            return "invalid", -1
        if family == 4 and not mask.isdigit() and n.netmask != ipaddress.IPv4Address(mask):
            return "invalid", -1  # accepted only as a host mask
        return name, n.prefixlen
    return "invalid", -1


pairs = []
# Hand-picked: the edges of the prefix range and the examples of the directive's documentation.
pairs += [(4, "0.0.0.0", "0.0.0.0"), (4, "0.0.0.0", "0"), (4, "255.255.255.255", "255.255.255.255"),
          (4, "255.255.255.255", "32"), (4, "10.0.0.0", "255.0.0.0"), (4, "10.0.0.1", "255.0.0.0"),
          (4, "192.168.0.0", "255.255.0.0"), (4, "192.168.10.0", "255.255.255.0"),
          (4, "10.0.0.0", "255.255.255.254"), (4, "10.0.0.1", "255.255.255.254"),
          (4, "128.0.0.0", "128.0.0.0"), (4, "10.0.0.0", "0.255.255.255"), (4, "10.0.0.0", "255.0.255.0"),
          (4, "10.0.0.0", "8"), (4, "10.0.0.0", "33"), (4, "1.2.3.4", "0.0.0.0"), (4, "0.0.0.0", "0.0.0.255")]
# Contiguous masks over every prefix length, with networks that are and are not canonical.
for prefix in range(33):
    for _ in range(12):
        addr = rng.getrandbits(32)
        if rng.random() < 0.5:
            addr &= netmask(prefix)
        mask = v4(netmask(prefix)) if rng.random() < 0.8 else str(prefix)
        pairs.append((4, v4(addr), mask))
# Non-contiguous masks: a contiguous mask with one bit flipped, and random words.
for _ in range(300):
    prefix = rng.randrange(1, 33)
    mask = netmask(prefix) ^ (1 << rng.randrange(32))
    addr = rng.getrandbits(32) & (mask if rng.random() < 0.5 else 0xFFFFFFFF)
    pairs.append((4, v4(addr), v4(mask)))
for _ in range(200):
    mask = rng.getrandbits(32)
    addr = rng.getrandbits(32) & mask
    pairs.append((4, v4(addr), v4(mask)))
# IPv6 prefixes (route-ipv6 takes address/prefix only), inside fd00::/8 and 2001:db8::/32.
for prefix in list(range(0, 129, 4)) + [127, 128, 129]:
    for _ in range(4):
        base = rng.choice([0xFD << 120, 0x20010DB8 << 96])
        addr = base | rng.getrandbits(96 if base >> 96 == 0x20010DB8 else 120)
        if rng.random() < 0.5 and prefix <= 128:
            addr &= ((1 << 128) - 1) ^ ((1 << (128 - prefix)) - 1)
        pairs.append((6, str(ipaddress.IPv6Address(addr)), str(prefix)))

for family, net, mask in pairs:
    v, prefixlen = verdict(family, net, mask)
    print(f"{family} {net} {mask} {v} {prefixlen}")
