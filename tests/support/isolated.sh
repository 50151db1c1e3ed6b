#!/bin/sh
# Runs a test program in network, PID and mount namespaces of its own, with a private /tmp: its
# service gets port 12351 on a private loopback, its single-instance check and process walks see
# only this test's processes, the fixed paths below /tmp are its own, and the kernel-style events
# it broadcasts reach only its own device manager. So it neither disturbs nor is disturbed by a
# service, a browser or another test running elsewhere on the machine.
#   isolated.sh PROGRAM [ARGS...]
# Without root (or where namespaces are refused) it runs shared, as the ctest locks allow; it then
# fails at once when something else holds port 12351, saying so, rather than failing later on
# what the other program answers.
if [ "$(id -u)" = 0 ] && unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --mount --net --pid --fork --mount-proc -- sh -c '
    mount -t tmpfs -o mode=1777 inkwise-test-tmp /tmp || exit 97
    ip link set lo up || exit 97
    exec "$@"' isolated "$@"
fi
why="not root"
[ "$(id -u)" = 0 ] && why="namespaces are refused here"
if command -v ss >/dev/null && ss -Hltn 'sport = :12351' 2>/dev/null | grep -q .; then
  echo "isolated.sh: cannot isolate ($why) and port 12351 is held by another program on this machine:" >&2
  ss -Hltnp 'sport = :12351' >&2 2>/dev/null
  exit 1
fi
echo "isolated.sh: cannot isolate ($why): sharing port 12351, /tmp and kernel events with the machine" >&2
exec "$@"
