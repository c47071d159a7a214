#!/usr/bin/env python3
"""Writes onlink_oracle.txt: tunnel addresses with a prefix length, and what Python's ipaddress module
(an implementation of RFC 4632 prefixes and RFC 5952 IPv6 text independent of ours) makes of them: the
netmask text and the network that the address's on-link route names.

Each line: "4 <address> <prefix> <netmask> <network>" or "6 <address> <prefix> <network>", where
network is "-" for a prefix that leaves no network of its own (above 31 for IPv4, above 127 for IPv6).
IPv6 addresses avoid the IPv4-embedding ranges (::/96, ::ffff:0:0/96), whose text forms differ between
libraries; their networks still reach "::" and long zero runs through short prefixes.

Run from this directory: python3 make_onlink_oracle.py > onlink_oracle.txt
"""
import ipaddress
import random

rng = random.Random(5952)


def v6_address():
    # Sprinkle zero groups so that the "::" compression is exercised at every position.
    groups = [0 if rng.random() < 0.4 else rng.choice([rng.randrange(1, 0x10), rng.randrange(0x10000)])
              for _ in range(8)]
    groups[0] = rng.randrange(0x2000, 0xFF00)
    value = 0
    for g in groups:
        value = (value << 16) | g
    return ipaddress.IPv6Address(value)


for _ in range(300):
    address = ipaddress.IPv4Address(rng.randrange(1 << 32))
    prefix = rng.choice(list(range(33)) + [8, 16, 24, 30, 31, 32])
    network = ipaddress.ip_network(f"{address}/{prefix}", strict=False)
    net = str(network.network_address) if prefix <= 31 else "-"
    print(f"4 {address} {prefix} {network.netmask} {net}")

for _ in range(300):
    address = v6_address()
    prefix = rng.choice(list(range(129)) + [48, 56, 64, 64, 112, 127, 128])
    network = ipaddress.ip_network(f"{address}/{prefix}", strict=False)
    net = str(network.network_address) if prefix <= 127 else "-"
    print(f"6 {address} {prefix} {net}")
