#!/bin/sh
# Runs a test program in a mount namespace of its own, with a fresh /run and an /etc whose changes
# stay inside the namespace (an overlay), so that the agent and its clients meet at their real paths
# (/run/corvane, /run/user, /etc/corvane) without touching the machine's. CRVN_TEST_MNTNS names that
# namespace, so the program can tell it runs inside it. Without root, or where the mounts cannot be
# made, the program runs as it is and its tests skip themselves.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -m --propagation private sh -c '
    if mount -t tmpfs -o mode=0755 crvn-test-run /run &&
       mkdir -p /run/.crvn-etc/upper /run/.crvn-etc/work &&
       mount -t overlay crvn-test-etc -o lowerdir=/etc,upperdir=/run/.crvn-etc/upper,workdir=/run/.crvn-etc/work /etc &&
       mkdir -p /etc/corvane /run/corvane /run/user; then
      CRVN_TEST_MNTNS=$(readlink /proc/self/ns/mnt)
      export CRVN_TEST_MNTNS
    fi
    exec "$@"' sh "$@"
fi
exec "$@"
