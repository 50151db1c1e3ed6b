#!/bin/bash
# Another local user (uid 65534) against this user's service and device library: symbolic links,
# FIFOs and foreign-owned files planted at every path the product uses, old and new; then the
# service (with the pad emulator) and the library run as the user (uid 4242). Every victim file
# stays byte-identical, the product logs a refusal and keeps answering, and nothing it creates is
# writable by group or others. Then two users' services at once, and a service in another PID
# namespace. Runs in private mount, network and PID namespaces with its own /tmp (needs root).
#   multiuser_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
if [ -z "${INKWISE_MULTIUSER_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root (other users, namespaces)"; exit 77; }
  exec env INKWISE_MULTIUSER_INSIDE=1 unshare --mount --net --pid --fork --mount-proc -- \
    sh -c 'mount -t tmpfs -o mode=1777 inkwise-multiuser /tmp && ip link set lo up && exec "$@"' mu "$0" "$@"
fi

# The users below run the build's programs: reachable for them where the checkout is not (a home
# of mode 0700).
. "$(dirname "$0")/../support/reachable.sh"
reachable_for_others "$(mktemp -d /tmp/reachable-XXXXXX)" "$build" "$(dirname "$0")/../.." || exit 1

user=4242 other=4343 attacker=65534
as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
as_attacker() { as $attacker "$@"; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
wait_for() {  # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.05; done
}
pids=()
cleanup() { for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT

today=$(date +%Y%m%d)
home=/tmp/home-$user
mkdir -p "$home" && chown $user:$user "$home" && chmod 755 "$home"
# The user's own files that the attacker's links point at.
victims=()
for name in service-log library-log received id-file state runtime; do
  v=$home/victim-$name
  head -c 3000000 /dev/urandom > "$v"
  chown $user:$user "$v"; chmod 644 "$v"
  victims+=("$v")
done
md5sum "${victims[@]}" > /tmp/victims.md5
victim_dir=$home/victim-dir
mkdir "$victim_dir" && chown $user:$user "$victim_dir"

echo "== planting as uid $attacker"
as_attacker sh -e -c "
  mkdir -p -m 0777 /tmp/KDInkwise/logs /tmp/KD/log /tmp/HidData/log /tmp/HidData/tmp /tmp/HidData/tempFiles/7
  chmod 0777 /tmp/KDInkwise /tmp/KD /tmp/HidData /tmp/HidData/tempFiles
  ln -s $home/victim-service-log /tmp/KDInkwise/logs/$today.log
  ln -s $home/victim-library-log /tmp/KD/log/$today.log
  ln -s $home/victim-library-log /tmp/HidData/log/$today.log
  ln -s $home/victim-received /tmp/HidData/tempFiles/7/planted.bin
  mkfifo -m 0666 /tmp/HidGlobal.init
  # New paths: a state directory and a run-time directory the user is told to use, both prepared.
  mkdir -m 0777 /tmp/state-$user /tmp/runtime-$user
  ln -s $victim_dir /tmp/state-$user/inkwise
  mkdir -m 0777 /tmp/runtime-$user/inkwise
  ln -s $home/victim-runtime /tmp/runtime-$user/inkwise/planted.lock
"

web=$(mktemp -d /tmp/web-XXXXXX) && chmod 755 "$web" && echo '<p>hi</p>' > "$web/index.html"
sock=/tmp/pad-$user.sock
# One request as a page of the user would make it (the service closes other users' connections);
# prints the reply's "ret".
ask() {
  as $user /usr/bin/python3 - "$1" <<'PY'
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:12351/", open_timeout=3) as ws:
        await ws.send(json.dumps({"func": sys.argv[1]}))
        while True:
            reply = json.loads(await asyncio.wait_for(ws.recv(), 3))
            if reply.get("func") == sys.argv[1]:
                print(reply.get("ret")); return
asyncio.run(main())
PY
}
port_open() { (exec 3<>/dev/tcp/127.0.0.1/12351) 2>/dev/null; }

start_pad() {  # uid
  as "$1" "$build/bin/inkwise-padsim" --socket "$sock" --log /tmp/padsim-$1.log > /dev/null 2>&1 &
  pids+=($!)
  wait_for 5 test -S "$sock" || fail "the emulator did not start"
}
start_service() {  # uid out extra-env...
  local uid=$1 out=$2; shift 2
  (cd "$web" && exec env -i PATH=/usr/bin:/bin HOME=/tmp/home-$uid QT_QPA_PLATFORM=offscreen \
     LD_PRELOAD="$build/lib/libhidapi-padsim.so" INKWISE_PADSIM_SOCKET="$sock" "$@" \
     setpriv --reuid="$uid" --regid="$uid" --clear-groups "$build/bin/KDInkwise" > "$out" 2>&1) &
  pids+=($!)
}

echo "== scenario 1: old shared paths planted, the user's default state directory"
start_pad $user
start_service $user /tmp/service1.out
wait_for 10 port_open || fail "the service did not listen: $(tail -5 /tmp/service1.out)"
[ "$(ask GetDeviceInfo)" = 0 ] || fail "GetDeviceInfo failed with the id file a FIFO"
[ "$(ask GetDeviceStatus)" = 0 ] || fail "GetDeviceStatus failed"
as $user "$build/bin/inkwise-padsim" ctl --socket "$sock" send-file "$web/index.html" --name planted.bin --type 7 \
  >/dev/null 2>&1 || fail "the emulator's send-file"
state=$home/.local/state/inkwise
wait_for 5 test -s "$state/library/tempFiles/7/planted.bin" || fail "received file not in the private directory"
cmp -s "$web/index.html" "$state/library/tempFiles/7/planted.bin" || fail "received file differs"
grep -q "HidGlobal.init: not a regular file: refused" "$state/library/$today.log" \
  || fail "no refusal of the FIFO id file in the library log"
grep -q "/tmp/HidData: owned by uid $attacker (not this user)" "$state/library/$today.log" \
  || fail "no refusal of /tmp/HidData in the library log"
grep -q "KDInkwise .* started" "$state/service/$today.log" || fail "no service log in $state/service"
kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; pids=()

echo "== scenario 1b: the attacker makes the shared id file huge, a FIFO, or holds its lock"
rm -f /tmp/HidGlobal.init
start_pad $user
start_service $user /tmp/service1b.out
service_pid=${pids[-1]}
wait_for 10 port_open || fail "the service did not listen: $(tail -5 /tmp/service1b.out)"
[ "$(ask GetDeviceInfo)" = 0 ] || fail "GetDeviceInfo failed with a usable id file"
peak_kib() { awk '/^VmHWM:/ {print $2}' /proc/"$service_pid"/status; }
before=$(peak_kib)
# The file the service made (0666, as every user of the library needs it) grown by the attacker;
# then, in its place, the attacker's FIFO (sticky /tmp: only root removes the user's file).
for plant in "truncate -s 1G /tmp/HidGlobal.init" "truncate -s 4G /tmp/HidGlobal.init" \
             "mkfifo -m 0666 /tmp/HidGlobal.init"; do
  case $plant in mkfifo*) rm -f /tmp/HidGlobal.init ;; esac
  as_attacker sh -c "$plant" || fail "could not plant: $plant"
  for i in 1 2; do
    [ "$(ask GetDeviceInfo)" = 0 ] || fail "GetDeviceInfo failed after: $plant"
  done
done
rm -f /tmp/HidGlobal.init
as_attacker sh -c 'umask 0; : > /tmp/HidGlobal.init'
as_attacker flock -x /tmp/HidGlobal.init sleep 60 &
holder=$!
wait_for 5 sh -c '! flock -n /tmp/HidGlobal.init true' || fail "the attacker's lock was not taken"
for i in 1 2 3; do
  [ "$(ask GetDeviceInfo)" = 0 ] || fail "GetDeviceInfo failed while another user holds the id file's lock"
done
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
after=$(peak_kib)
# Reading a 4 GiB file whole would take gigabytes; the service's peak grows by little.
[ $((after - before)) -lt 65536 ] || fail "peak memory grew from $before to $after KiB"
for problem in "larger than 4096 bytes" "not a regular file" "locked by another process"; do
  [ "$(grep -c "HidGlobal.init: $problem" "$state/library/$today.log")" -ge 1 ] \
    || fail "the library log does not say: $problem"
done
[ "$(grep -c "HidGlobal.init: larger than 4096 bytes" "$state/library/$today.log")" -le 2 ] \
  || fail "the large id file is logged on every request"

echo "== scenario 1c: 10000 refused upgrades (any page can make a browser send them) and 3000 of the attacker's connections"
service_log=$state/service/$today.log
log_before=$(stat -c %s "$service_log")
flood() {  # uid count request-text
  as "$1" /usr/bin/python3 - "$2" "$3" <<'PY'
import socket, sys
count, request = int(sys.argv[1]), sys.argv[2].encode().decode("unicode_escape").encode()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", 12351), timeout=5)
    try:
        if request:
            s.sendall(request)
        s.recv(4096)
    except OSError:
        pass
    s.close()
PY
}
flood $user 10000 'GET / HTTP/1.1\r\nHost: 127.0.0.1:12351\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: https://evil.example\r\n\r\n' \
  || fail "the upgrade flood"
flood $attacker 3000 '' || fail "the attacker's connection flood"
[ "$(ask GetDeviceStatus)" = 0 ] || fail "the service stopped answering after the floods"
grep -q "left out" "$service_log" || fail "the log does not say how many entries were left out"
log_after=$(stat -c %s "$service_log")
echo "log grew by $((log_after - log_before)) bytes"
[ $((log_after - log_before)) -lt 32768 ] || fail "the log grew by $((log_after - log_before)) bytes under the floods"
kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; pids=()

echo "== scenario 2: the user's XDG state and run-time directories prepared by the attacker"
start_pad $user
start_service $user /tmp/service2.out XDG_STATE_HOME=/tmp/state-$user XDG_RUNTIME_DIR=/tmp/runtime-$user
wait_for 10 port_open || fail "the service did not listen: $(tail -5 /tmp/service2.out)"
[ "$(ask GetDeviceInfo)" = 0 ] || fail "GetDeviceInfo failed with the state directory refused"
grep -q "service log: /tmp/state-$user/inkwise: a symbolic link: refused" /tmp/service2.out \
  || fail "no refusal of the planted state directory: $(grep -i refus /tmp/service2.out)"
kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; pids=()

echo "== the library alone (device functions of inkwise-cli) as the user"
start_pad $user
as $user env HOME=$home LD_PRELOAD="$build/lib/libhidapi-padsim.so" INKWISE_PADSIM_SOCKET="$sock" \
  timeout 20 "$build/bin/inkwise-cli" info > /tmp/cli.out 2>&1 || fail "inkwise-cli info: $(cat /tmp/cli.out)"
kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; pids=()

echo "== victims and modes"
md5sum --quiet -c /tmp/victims.md5 || fail "a victim file changed"
[ -z "$(ls -A "$victim_dir")" ] || fail "something was created in the victim directory"
writable=$(find /tmp "$home" -xdev -user $user -perm /022 ! -type l ! -type s 2>/dev/null)
[ -z "$writable" ] || fail "group/other-writable: $writable"
readable=$(find "$home/.local" -xdev -user $user -perm /077 ! -type l ! -type s 2>/dev/null)
[ -z "$readable" ] || fail "private files open to others: $readable"

echo "== two users: the first serves, the second is told why not"
mkdir -p /tmp/home-$other && chown $other:$other /tmp/home-$other
rm -rf /tmp/HidGlobal.init
start_pad $user
start_service $user /tmp/first.out
wait_for 10 port_open || fail "the first user's service did not listen"
start_service $other /tmp/second.out
second=${pids[-1]}
wait_for 10 grep -q "Failed to create listener" /tmp/home-$other/.local/state/inkwise/service/$today.log \
  || fail "the second service did not report the port"
grep -q "alerady running" /tmp/second.out && fail "the first user's service counted as the second's instance"
as $other env HOME=/tmp/home-$other "$build/bin/inkwise-cli" status > /tmp/status.out 2>&1
grep -q "port 12351: held by user .*$user.*KDInkwise\|port 12351: held by user uid $user's" /tmp/status.out \
  || grep -q "held by user" /tmp/status.out || fail "status does not name the holder: $(cat /tmp/status.out)"
grep -q "this user's service cannot serve pages" /tmp/status.out || fail "status does not say why: $(cat /tmp/status.out)"
[ "$(ask GetDeviceStatus)" = 0 ] || fail "the first service stopped answering"
kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; pids=()

echo "== a service in another PID namespace does not stop this one"
(cd "$web" && exec env HOME=$home QT_QPA_PLATFORM=offscreen unshare --pid --net --fork --kill-child --mount-proc \
   setpriv --reuid=$user --regid=$user --clear-groups "$build/bin/KDInkwise" > /tmp/inner.out 2>&1) &
pids+=($!)
wait_for 10 grep -q "path=" /tmp/inner.out || fail "the namespaced service did not start: $(cat /tmp/inner.out)"
start_service $user /tmp/outer.out
wait_for 10 port_open || fail "this namespace's service did not start: $(cat /tmp/outer.out)"
grep -q "alerady running" /tmp/outer.out && fail "the namespaced service counted as an instance"
# ... while a second one here leaves with status 3.
(cd "$web" && env -i PATH=/usr/bin:/bin HOME=$home QT_QPA_PLATFORM=offscreen \
   setpriv --reuid=$user --regid=$user --clear-groups timeout 10 "$build/bin/KDInkwise" > /tmp/third.out 2>&1)
[ $? = 3 ] || fail "a second instance of the same user did not leave with status 3: $(cat /tmp/third.out)"
grep -q "alerady running count={[2-9]" /tmp/third.out || fail "the second instance's text: $(cat /tmp/third.out)"

[ $failures = 0 ] && echo PASS || { echo "$failures failure(s)"; exit 1; }
