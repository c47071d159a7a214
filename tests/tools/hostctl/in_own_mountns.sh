#!/bin/sh
# Runs a test program in a mount namespace of its own with a fresh /run, so that host control and
# crvn-hostctl meet at their real paths (/run/corvane/...) without touching the machine's, and in a
# network namespace of its own, so that the routing it reads and sets is its own. CRVN_TEST_MNTNS
# names that namespace, so the program can tell it runs inside it. Without root the program runs as it
# is and its tests skip themselves.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -m -n --propagation private sh -c \
    'mount -t tmpfs -o mode=0755 crvn-test-run /run && CRVN_TEST_MNTNS=$(readlink /proc/self/ns/mnt) exec "$@"' sh "$@"
fi
exec "$@"
