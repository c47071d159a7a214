#!/usr/bin/env python3
"""The one check over every log the end-to-end tests kept: no password, key line or other secret a
test recorded appears in any of them. Each test's folder under LOG_DIR holds its logs and a file
"secrets" (one secret per line); every secret is looked for in every log of every test.

A check that read nothing proves nothing: it fails when a folder holds secrets but no log line, or
when no log line was read at all. Where no end-to-end test ran (no folder at all) it reports itself
skipped (exit status 77).

usage: no_secret_in_logs.py LOG_DIR
"""
import os
import sys

SKIPPED = 77


def main():
    root = sys.argv[1]
    if not os.path.isdir(root):
        print("skipped: no logs kept (the end-to-end tests were skipped or did not run)")
        return SKIPPED
    secrets = {}  # secret -> where it was recorded, to name it without showing it
    logs = []  # (folder, path)
    folders_with_secrets = set()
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
                            folders_with_secrets.add(test)
            else:
                logs.append((test, path))
    found = []
    lines = 0
    lines_of = {}
    for test, path in logs:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        n = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
        lines += n
        lines_of[test] = lines_of.get(test, 0) + n
        for s, where in secrets.items():
            if s in text:
                found.append((path, where))
    failed = False
    for path, where in found:
        print("FAIL: %s shows the secret of %s" % (path, where))
        failed = True
    for test in sorted(folders_with_secrets):
        if lines_of.get(test, 0) == 0:
            print("FAIL: %s kept secrets but no log line to check them against" % test)
            failed = True
    print("checked %d logs, %d lines, for %d secrets" % (len(logs), lines, len(secrets)))
    if lines == 0:
        print("FAIL: read no log line")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
