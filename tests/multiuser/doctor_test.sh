#!/bin/bash
# `inkwise-cli doctor`: with everything in order it exits 0; with each problem planted on its own
# it names that problem, says what to do, and exits non-zero. The system paths it reads (udev
# rules, browser policies) are private tmpfs mounts, /tmp and the port are private (needs root).
#   doctor_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
if [ -z "${INKWISE_DOCTOR_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root (mount namespaces, other users)"; exit 77; }
  exec env INKWISE_DOCTOR_INSIDE=1 unshare --mount --net --pid --fork --mount-proc -- sh -c '
    mount -t tmpfs -o mode=1777 inkwise-doctor /tmp &&
    for d in /usr/lib/udev/rules.d /etc/chromium /etc/opt; do mount -t tmpfs inkwise-doctor "$d" || exit 97; done &&
    ip link set lo up && exec "$@"' doctor "$0" "$@"
fi

# The user below runs the build's programs: reachable for it where the checkout is not (a home of
# mode 0700).
. "$(dirname "$0")/../support/reachable.sh"
reachable_for_others "$(mktemp -d /tmp/reachable-XXXXXX)" "$build" "$(dirname "$0")/../.." || exit 1

user=4242 attacker=65534
home=/tmp/home-$user
mkdir -p "$home" && chown $user:$user "$home"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.05; done
}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT
as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups env HOME=/tmp/home-$uid "$@"; }
doctor() { as $user "$build/bin/inkwise-cli" doctor > /tmp/doctor.out 2>&1; }
# As the user: the service closes (and logs) connections from other users.
port_open() { as $user bash -c '(exec 3<>/dev/tcp/127.0.0.1/12351) 2>/dev/null'; }
today=$(date +%Y%m%d)
state=$home/.local/state/inkwise

start_service() {
  (cd "$build" && exec env -i PATH=/usr/bin:/bin HOME=$home QT_QPA_PLATFORM=offscreen \
     setpriv --reuid=$user --regid=$user --clear-groups "$build/bin/KDInkwise" > /tmp/service.out 2>&1) &
  pids+=($!)
  wait_for 10 port_open || fail "the service did not listen: $(tail -3 /tmp/service.out)"
}
stop_service() { kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; pids=(); wait_for 5 sh -c '! (exec 3<>/dev/tcp/127.0.0.1/12351)'; }
good_policy() {
  mkdir -p /etc/chromium/policies/managed /etc/opt/chrome/policies/managed
  for f in /etc/chromium/policies/managed/inkwise.json /etc/opt/chrome/policies/managed/inkwise.json; do
    echo '{"LoopbackNetworkAllowedForUrls": ["https://shop.example"]}' > "$f" && chmod 644 "$f"
  done
}

# The healthy machine.
cp "$build/packaging/70-inkwise.rules" /usr/lib/udev/rules.d/
good_policy
start_service
# Another user (here root) knocking on the port is turned away and logged; that is the service
# doing its job, not a problem doctor reports.
bash -c '(exec 3<>/dev/tcp/127.0.0.1/12351) 2>/dev/null' || true
wait_for 5 grep -q "connection refused: its other end belongs to" "$state/service/$today.log" ||
  fail "the other user's connection was not logged as refused"
doctor; status=$?
[ $status = 0 ] || fail "all well, but doctor exits $status: $(cat /tmp/doctor.out)"
grep -q "all is well" /tmp/doctor.out || fail "no 'all is well': $(cat /tmp/doctor.out)"

# Each problem alone: set it up, expect its text and a non-zero status, put it right.
expect_problem() {  # text
  doctor; local status=$?
  [ $status != 0 ] || fail "'$1' planted, but doctor exits 0: $(cat /tmp/doctor.out)"
  grep -q "PROBLEM.*$1" /tmp/doctor.out || fail "'$1' not reported: $(cat /tmp/doctor.out)"
  grep -A1 "PROBLEM.*$1" /tmp/doctor.out | grep -q "what to do:" || fail "'$1' without what to do"
}

rm /usr/lib/udev/rules.d/70-inkwise.rules
expect_problem "no udev rule for the pad"
cp "$build/packaging/70-inkwise.rules" /usr/lib/udev/rules.d/

chmod 0755 "$state/service"
expect_problem "service log directory $state/service: mode 0755"
chmod 0700 "$state/service"

chmod 0666 /etc/chromium/policies/managed/inkwise.json
expect_problem "whoever can write it decides"
echo '{"LoopbackNetworkAllowedForUrls": [' > /etc/opt/chrome/policies/managed/inkwise.json
chmod 644 /etc/chromium/policies/managed/inkwise.json
expect_problem "not a JSON object"
good_policy

mkfifo -m 0666 /tmp/HidGlobal.init
expect_problem "HidGlobal.init: not a regular file"
rm /tmp/HidGlobal.init

echo "$(date '+%d/%m/%Y %H:%M:%S.000') INFO Failed to create listener!" >> "$state/service/$today.log"
expect_problem "service log's last error: .*Failed to create listener"
stop_service
# A new start leaves the earlier error behind; the service not running is a problem of its own.
expect_problem "port 12351: nobody listens"
setpriv --reuid=$attacker --regid=$attacker --clear-groups /usr/bin/python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 12351)); s.listen(); time.sleep(60)' &
pids+=($!)
wait_for 5 port_open || fail "the other user's listener did not start"
expect_problem "port 12351: held by user"
stop_service
start_service
doctor || fail "after the problems were put right doctor exits non-zero: $(cat /tmp/doctor.out)"

[ $failures = 0 ] && echo PASS || { echo "$failures failure(s)"; exit 1; }
