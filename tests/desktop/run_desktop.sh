#!/bin/sh
# Runs the desktop test with a network, a process list and a /tmp of its own: its X server (an
# abstract socket, per network namespace), its lock files, its service on port 12351 and the
# service's single-instance check see nothing of the machine's, and the machine's desktop sees
# nothing of it.
#   run_desktop.sh desktop_test.py [ARGS...]
if [ "$(id -u)" = 0 ] && unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --mount --net --pid --fork --mount-proc -- sh -c '
    mount -t tmpfs -o mode=1777 inkwise-desktop /tmp || exit 97
    ip link set lo up && exec /usr/bin/python3 "$@"' desktop "$@"
fi
echo "run_desktop.sh: no namespaces (needs root): sharing /tmp, the X display numbers and port 12351" >&2
exec /usr/bin/python3 "$@"
