#!/bin/sh
# Runs a test program with a network, a process list and the library's fixed directories of its
# own: the kernel-style uevents it broadcasts reach only its own device manager, and /tmp/HidData
# (received files) and the library's state directory (its log) are private, so it can run next to
# every other test. (The command-id file /tmp/HidGlobal.init is shared: it is made for that.)
# /tmp/HidData is mounted 0700 for the user: the library uses it only when nobody else may write to it.
#   run_private.sh PROGRAM [ARGS...]
if [ "$(id -u)" = 0 ] && unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --mount --net --pid --fork --mount-proc -- sh -c '
    if [ ! -d /tmp/HidData ]; then mkdir -p /tmp/HidData && chmod 0700 /tmp/HidData; fi
    mount -t tmpfs -o mode=0700 inkwise-private /tmp/HidData || exit 97
    state=$(mktemp -d /tmp/HidData/.state-XXXXXX) || exit 97
    export XDG_STATE_HOME=$state
    ip link set lo up && exec "$@"' private "$@"
fi
echo "run_private.sh: no namespaces (needs root): sharing /tmp/HidData, the library state directory and kernel events" >&2
exec "$@"
