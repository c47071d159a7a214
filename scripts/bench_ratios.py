#!/usr/bin/env python3
"""Prints, for every benchmark labelled "ceiling=<name>", its CPU time relative to that ceiling.

Each benchmark reports its time in its own unit (ns, us, ms, s); times are brought to nanoseconds
before they are compared, so a path measured in microseconds is not set against a ceiling in
nanoseconds as if both were the same unit. A benchmark measured in real time (Google Benchmark names
it ".../real_time": a round trip between threads, mostly spent waiting) or timed by itself
(".../manual_time") is compared by that time."""
import json
import sys

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def cpu_ns(bench):
    unit = bench.get("time_unit", "ns")
    if unit not in NS_PER_UNIT:
        sys.exit(f"bench_ratios: {bench['name']}: unknown time unit {unit!r}")
    measured = "real_time" if bench["name"].endswith(("/real_time", "/manual_time")) else "cpu_time"
    return bench[measured] * NS_PER_UNIT[unit]


with open(sys.argv[1]) as f:
    data = json.load(f)
times = {b["name"]: cpu_ns(b) for b in data["benchmarks"]}
for b in data["benchmarks"]:
    label = b.get("label", "")
    if label.startswith("ceiling="):
        ceiling = label[len("ceiling="):]
        if ceiling in times and times[ceiling] > 0:
            print(f"ratio {b['name']} / {ceiling} = {times[b['name']] / times[ceiling]:.2f}")
