#!/bin/sh
# Runs a test program in a network namespace of its own, entered before the program starts, so that
# none of its threads, and no `ip` it spawns, can touch the machine's network. CRVN_TEST_NETNS names
# that namespace, so the program can tell it runs inside it. Without root the program runs as it is
# and its tests skip themselves.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c 'CRVN_TEST_NETNS=$(readlink /proc/self/ns/net) exec "$@"' sh "$@"
fi
exec "$@"
