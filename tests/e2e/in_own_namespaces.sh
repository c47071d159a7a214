#!/bin/sh
# Runs an end-to-end test program in a network namespace of its own (the client side of its tunnels;
# CRVN_TEST_NETNS names it) and, through the agent harness's script, in a mount namespace of its own
# with a fresh /run and a private /etc, so that tunnelext's host control, the namespaces that `ip netns`
# names and the code-identity registry of one test never meet another's. Without root the program runs
# as it is and its tests skip themselves.
here=$(dirname "$0")
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c 'CRVN_TEST_NETNS=$(readlink /proc/self/ns/net) exec "$@"' sh \
    "$here/../support/in_own_agent_mountns.sh" "$@"
fi
exec "$@"
