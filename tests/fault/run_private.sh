#!/bin/sh
# Runs a test program with a network, a process list and a /tmp of its own: the kernel-style
# uevents it broadcasts reach only its own device manager, and the library's fixed files below
# /tmp (log, received files, command ids) are private, so it can run next to every other test.
#   run_private.sh PROGRAM [ARGS...]
if [ "$(id -u)" = 0 ] && unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --mount --net --pid --fork --mount-proc -- \
    sh -c 'mount -t tmpfs inkwise-private-tmp /tmp && ip link set lo up && exec "$@"' private "$@"
fi
echo "run_private.sh: no namespaces (needs root): sharing /tmp and kernel events" >&2
exec "$@"
