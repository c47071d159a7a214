#!/usr/bin/env python3
"""Prints, for every benchmark labelled "ceiling=<name>", its CPU time relative to that ceiling."""
import json
import sys

data = json.load(open(sys.argv[1]))
times = {b["name"]: b["cpu_time"] for b in data["benchmarks"]}
for b in data["benchmarks"]:
    label = b.get("label", "")
    if label.startswith("ceiling="):
        ceiling = label[len("ceiling="):]
        if ceiling in times and times[ceiling] > 0:
            print(f"ratio {b['name']} / {ceiling} = {b['cpu_time'] / times[ceiling]:.2f}")
