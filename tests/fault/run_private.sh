#!/bin/sh
# Runs a test program with a network, a process list and the library's fixed directories of its
# own: the kernel-style uevents it broadcasts reach only its own device manager, and /tmp/HidData
# (log, received files) and /tmp/KD (the device functions' log) are private, so it can run next to
# every other test. (The command-id file /tmp/HidGlobal.init is shared: it is made for that.)
#   run_private.sh PROGRAM [ARGS...]
if [ "$(id -u)" = 0 ] && unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --mount --net --pid --fork --mount-proc -- sh -c '
    for d in /tmp/HidData /tmp/KD; do
      if [ ! -d "$d" ]; then mkdir -p "$d" && chmod 0777 "$d"; fi
      mount -t tmpfs -o mode=0777 inkwise-private "$d" || exit 97
    done
    ip link set lo up && exec "$@"' private "$@"
fi
echo "run_private.sh: no namespaces (needs root): sharing /tmp/HidData, /tmp/KD and kernel events" >&2
exec "$@"
