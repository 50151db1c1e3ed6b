#!/bin/bash
# Builds the .deb with cpack, unpacks it into a scratch root with dpkg-deb, checks the layout and
# the package's dependencies, builds a C program against the installed header and library, and
# runs the installed launch script (and through it the installed KDInkwise) against the pad
# emulator: the page is served from the installed web directory and a GetDeviceInfo over
# WebSocket is answered.
#   package_test.sh BUILD_DIR
# Exit 77 (skipped) when dpkg-deb or the C compiler is missing.
set -uo pipefail
build=$(cd "$1" && pwd)
port=12351

for tool in dpkg-deb cpack cc /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null; then echo "SKIP: $tool not found"; exit 77; fi
done

work=$(mktemp -d /tmp/inkwise-package-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { local what=$1; shift; "$@" >/dev/null 2>&1 || fail "$what"; }
# Waits for a condition (a command) for at most $1 seconds.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

echo "== building the package"
if ! (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1); then
  tail -30 "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$work"/pkg/inkwise_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: no .deb built"; exit 1; }
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

echo "== control data"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in libqt5widgets5 libwebsockets libhidapi-hidraw0 libjsoncpp libopencv-imgcodecs psmisc libc6; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep"
done
[ "$(dpkg-deb -f "$deb" Package)" = inkwise ] || fail "package name"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/xdg/autostart/inkwise.desktop \
  || fail "the autostart entry is not a conffile"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/inkwise/origins.conf \
  || fail "the system origin list is not a conffile"

echo "== layout"
root=$work/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/KDInkwise usr/bin/kdinkoraserver.sh usr/bin/inkwise-cli; do
  [ -x "$root/$f" ] || fail "$f missing or not executable"
done
for f in usr/bin/logo.png usr/lib/libInkwiseLib.so usr/include/InkwiseDevice.h usr/share/inkwise/web/index.html \
         usr/share/inkwise/web/inkwise.js usr/share/inkwise/web/demo.js usr/share/inkwise/web/demo.css \
         usr/share/inkwise/web/signature.js usr/lib/udev/rules.d/70-inkwise.rules etc/xdg/autostart/inkwise.desktop; do
  [ -f "$root/$f" ] || fail "$f missing"
done
[ "$(head -c 8 "$root/usr/bin/logo.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "logo.png is not a PNG"
rules=$root/usr/lib/udev/rules.d/70-inkwise.rules
for pair in 206d:0003 0471:0017 261a:0a02 261a:0a01 2207:0019; do
  grep -q "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${pair%:*}\", ATTRS{idProduct}==\"${pair#*:}\", TAG+=\"uaccess\"" \
    "$rules" || fail "udev rule for $pair"
done
desktop=$root/etc/xdg/autostart/inkwise.desktop
grep -qx 'Exec=/usr/bin/kdinkoraserver.sh' "$desktop" || fail "autostart Exec line"
grep -qx 'Type=Application' "$desktop" || fail "autostart Type line"
[ "$(stat -c %a "$root/etc/inkwise/origins.conf")" = 644 ] && ! grep -qv '^#' "$root/etc/inkwise/origins.conf" \
  || fail "the shipped system origin list is not an empty list readable by all"
unresolved=$(ldd "$root/usr/bin/KDInkwise" | grep 'not found')
[ -z "$unresolved" ] || fail "KDInkwise: $unresolved"
loaded=$(ldd "$root/usr/bin/KDInkwise" | sed -n 's/^\s*libInkwiseLib.so => \(\S*\) .*/\1/p')
[ "$(readlink -f "$loaded")" = "$(readlink -f "$root/usr/lib/libInkwiseLib.so")" ] \
  || fail "KDInkwise loads $loaded, not the packaged library"

echo "== a C program on the installed header and library"
cat >"$work/client.c" <<'EOF'
#include <InkwiseDevice.h>
#include <stdio.h>
int main(void) {
    char text[64];
    GetErrorMessage(13, text);
    puts(text);
    return 0;
}
EOF
if cc -std=c11 -Wall -Werror -I"$root/usr/include" "$work/client.c" -L"$root/usr/lib" -lInkwiseLib \
      -Wl,-rpath,"$root/usr/lib" -o "$work/client" 2>"$work/cc.log"; then
  [ "$("$work/client" 2>/dev/null | tail -1)" = "Timeout!" ] || fail "the C client's output"
else
  cat "$work/cc.log"; fail "building a C program on the installed files"
fi

echo "== the installed programs against the pad emulator"
pad=$work/pad.sock
"$build/bin/inkwise-padsim" --socket "$pad" --uevents 0 --log "$work/padsim.log" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 test -S "$pad.ctl" || { echo "FAIL: the emulator did not start"; exit 1; }
export LD_PRELOAD=$build/lib/libhidapi-padsim.so INKWISE_PADSIM_SOCKET=$pad QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

info=$("$root/usr/bin/inkwise-cli" info 2>"$work/cli.err")
[ $? -eq 0 ] && [[ $info == *"signing area:    800 x 480"* ]] || { cat "$work/cli.err"; fail "installed inkwise-cli info: $info"; }

wait_for 90 bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" || { echo "FAIL: port $port stays taken"; exit 1; }
INKWISE_RESTART_DELAY=0.2 "$root/usr/bin/kdinkoraserver.sh" >"$work/service.log" 2>&1 &
launcher=$!
pids+=($launcher)
if ! wait_for 20 port_taken; then
  tail -20 "$work/service.log"
  echo "FAIL: the installed KDInkwise does not listen"; exit 1
fi
service=$(pgrep -P "$launcher" -f 'KDInkwise$' | head -1)
[ -n "$service" ] && pids=("$launcher" "$service" "${pids[@]}")
[ "$(readlink -f "/proc/$service/cwd")" = "$(readlink -f "$root/usr/share/inkwise/web")" ] \
  || fail "KDInkwise does not run in the installed web directory"

/usr/bin/python3 - "$port" "$root/usr/share/inkwise/web/index.html" >"$work/client.log" 2>&1 <<'EOF' || { cat "$work/client.log"; fail "page and GetDeviceInfo"; }
import asyncio, json, sys, urllib.request
import websockets

port, index = sys.argv[1], sys.argv[2]
page = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10).read()
assert page == open(index, "rb").read(), "the page served is not the installed index.html"

async def device_info():
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        await ws.send(json.dumps({"func": "GetDeviceInfo"}))
        while True:
            reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if reply.get("func") == "GetDeviceInfo":
                return reply

reply = asyncio.run(device_info())
print(reply)
assert reply["ret"] == "0" and reply["SignWidth"] == "800" and reply["SignHeight"] == "480", reply
EOF
cat "$work/client.log"

# The launch script goes first, so that nothing starts the program again.
kill "$launcher" 2>/dev/null; wait "$launcher" 2>/dev/null
[ -n "$service" ] && kill "$service" 2>/dev/null
wait_for 10 bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" || fail "KDInkwise did not stop"

if [ $failures -ne 0 ]; then
  echo "--- service output ---"; tail -30 "$work/service.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS"
