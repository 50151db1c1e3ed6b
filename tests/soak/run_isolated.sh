#!/bin/sh
# Runs a test program with a network and a process list of its own: its KDInkwise gets port 12351
# on a private loopback and its single-instance check sees only this test's processes, so that a
# service or a test run elsewhere on the machine neither disturbs it nor is disturbed.
#   run_isolated.sh PROGRAM [ARGS...]
if [ "$(id -u)" = 0 ] && unshare --net --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --net --pid --fork --mount-proc -- sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
echo "run_isolated.sh: no namespaces (needs root): sharing port 12351 and the process list" >&2
exec "$@"
