#!/usr/bin/env python3
"""The one check over every log the end-to-end tests kept: no password, key line or other secret a
test recorded appears in any of them. Each test's folder under LOG_DIR holds its logs and a file
"secrets" (one secret per line); every secret is looked for in every log of every test.

usage: no_secret_in_logs.py LOG_DIR
"""
import os
import sys


def main():
    root = sys.argv[1]
    if not os.path.isdir(root):
        print("no logs kept (the end-to-end tests were skipped or did not run)")
        return 0
    secrets = {}  # secret -> where it was recorded, to name it without showing it
    logs = []
    for test in sorted(os.listdir(root)):
        folder = os.path.join(root, test)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if name == "secrets":
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        if len(line.strip()) >= 8:
                            secrets.setdefault(line.rstrip("\n"), "%s/secrets line %d" % (test, n))
            else:
                logs.append(path)
    found = []
    for path in logs:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for s, where in secrets.items():
            if s in text:
                found.append((path, where))
    for path, where in found:
        print("FAIL: %s shows the secret of %s" % (path, where))
    print("checked %d logs for %d secrets" % (len(logs), len(secrets)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
