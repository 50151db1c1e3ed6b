#!/bin/bash
# Builds the .debs with cpack (inkwise, libinkwiselib1, libinkwiselib-dev), checks them with
# lintian (any error or warning that the packages' overrides in packaging/debian/lintian/ do not
# list with a reason fails), unpacks them into a scratch root with dpkg-deb, checks the layout, the
# control data, hardening and the packages' dependencies, builds a C program against the installed
# header and library, and runs the installed launch script (and through it the installed
# KDInkwise) against the pad emulator: the page is served from the installed web directory and a
# GetDeviceInfo over WebSocket is answered.
#   package_test.sh BUILD_DIR
# A missing tool fails the test (scripts/install-deps installs them all).
set -uo pipefail
build=$(cd "$1" && pwd)
port=12351

for tool in dpkg-deb dpkg-architecture cpack cc /usr/bin/python3 lintian hardening-check readelf man; do
  if ! command -v "$tool" >/dev/null; then echo "FAIL: $tool not found (scripts/install-deps installs it)"; exit 1; fi
done
multiarch=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Control-flow protection is compiled in, but Debian 12's C start-up objects carry no CET marking,
# so the linker drops it from every program of that release: not checked. Branch protection is an
# arm64 feature, which hardening-check 2.25 (Debian 13) asks for on every architecture: checked on
# arm64 only, where the versions that know it (--nobranchprotection) ask for it rightly.
hardening_args=(--nocfprotection)
if [[ $(hardening-check --help 2>&1) == *--nobranchprotection* ]] && [ "$(dpkg --print-architecture)" != arm64 ]; then
  hardening_args+=(--nobranchprotection)
fi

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
# A member of a package's control archive. (Outputs are matched from a string, not a pipe: with
# pipefail, a grep -q that stops reading early fails the pipeline.)
control_file() { dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2" 2>/dev/null; }

echo "== building the packages"
if ! (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1); then
  tail -30 "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$work"/pkg/inkwise_*.deb 2>/dev/null | head -1)
lib=$(ls "$work"/pkg/libinkwiselib1_*.deb 2>/dev/null | head -1)
dev=$(ls "$work"/pkg/libinkwiselib-dev_*.deb 2>/dev/null | head -1)
if [ -z "$deb" ] || [ -z "$lib" ] || [ -z "$dev" ]; then ls "$work/pkg"; echo "FAIL: not all three .debs built"; exit 1; fi
for p in "$deb" "$lib" "$dev"; do echo "built $(basename "$p") ($(stat -c %s "$p") bytes)"; done

echo "== lintian"
# lintian applies the overrides the packages ship (/usr/share/lintian/overrides) by itself.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$lib" "$dev" >"$work/lintian.log" 2>&1
lintian_status=$?
cat "$work/lintian.log"
if [ $lintian_status -ne 0 ] || grep -qE '^[EW]: ' "$work/lintian.log"; then
  fail "lintian reports errors or warnings: fix them, or override them with a reason"
fi

echo "== control data"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "inkwise Depends: $depends"
for dep in libqt5widgets5 libwebsockets libopencv-imgcodecs psmisc libc6 "libinkwiselib1 (= $version)"; do
  [[ $depends == *"$dep"* ]] || fail "inkwise Depends lacks $dep"
done
lib_depends=$(dpkg-deb -f "$lib" Depends)
echo "libinkwiselib1 Depends: $lib_depends"
for dep in libhidapi-hidraw0 libjsoncpp libc6; do
  [[ $lib_depends == *"$dep"* ]] || fail "libinkwiselib1 Depends lacks $dep"
done
[[ $(dpkg-deb -f "$dev" Depends) == *"libinkwiselib1 (= $version)"* ]] || fail "libinkwiselib-dev Depends"
[ "$(dpkg-deb -f "$deb" Package)" = inkwise ] || fail "package name"
[ "$(dpkg-deb -f "$lib" Section)" = libs ] || fail "the library's section"
grep -qx /etc/xdg/autostart/inkwise.desktop <<<"$(control_file "$deb" conffiles)" || fail "the autostart entry is not a conffile"
grep -qx 'activate-noawait ldconfig' <<<"$(control_file "$lib" triggers)" || fail "the library package lacks the ldconfig trigger"
grep -q '^libInkwiseLib 1 libinkwiselib1' <<<"$(control_file "$lib" shlibs)" || fail "the library package lacks its shlibs entry"
grep -q 'udevadm control --reload-rules' <<<"$(control_file "$deb" postrm)" || fail "postrm does not reload the udev rules"
grep -qx /etc/inkwise/origins.conf <<<"$(control_file "$deb" conffiles)" || fail "the system origin list is not a conffile"
grep -q 'policies/managed' <<<"$(control_file "$deb" postrm)" || fail "postrm does not purge the browsers' policy files"
grep -q 'stop_all' <<<"$(control_file "$deb" prerm)" || fail "the package has no prerm that stops the services"
grep -q 'origins sync' <<<"$(control_file "$deb" postinst)" || fail "postinst does not rebuild the browsers' policy files"

echo "== layout"
root=$work/root
for p in "$deb" "$lib" "$dev"; do dpkg-deb -x "$p" "$root"; done
for f in usr/bin/KDInkwise usr/bin/inkwise-cli usr/lib/inkwise/kdinkoraserver.sh; do
  [ -x "$root/$f" ] || fail "$f missing or not executable"
done
[ "$(ls "$root/usr/bin" | tr '\n' ' ')" = "KDInkwise inkwise-cli " ] || fail "usr/bin holds more than the programs: $(ls "$root/usr/bin")"
for f in usr/share/inkwise/logo.png "$multiarch/libInkwiseLib.so.1" usr/include/InkwiseDevice.h \
         usr/share/inkwise/web/index.html usr/share/inkwise/web/inkwise.js usr/share/inkwise/web/demo.js \
         usr/share/inkwise/web/demo.css usr/share/inkwise/web/signature.js usr/lib/udev/rules.d/70-inkwise.rules \
         usr/share/metainfo/com.example.inkwise.Inkwise.metainfo.xml \
         etc/xdg/autostart/inkwise.desktop etc/inkwise/origins.conf usr/lib/systemd/user/inkwise.service; do
  [ -f "$root/$f" ] || fail "$f missing"
done
for p in inkwise libinkwiselib1 libinkwiselib-dev; do
  for f in copyright changelog.gz; do [ -f "$root/usr/share/doc/$p/$f" ] || fail "usr/share/doc/$p/$f missing"; done
done
[ "$(readlink "$root/$multiarch/libInkwiseLib.so")" = libInkwiseLib.so.1 ] || fail "libInkwiseLib.so is not a link to libInkwiseLib.so.1"
[[ $(dpkg-deb -c "$dev") == *"/libInkwiseLib.so -> libInkwiseLib.so.1"* ]] || fail "the link is not in the -dev package"
grep -q 'Library soname: \[libInkwiseLib.so.1\]' <<<"$(readelf -d "$root/$multiarch/libInkwiseLib.so.1")" || fail "SONAME"
for f in usr/bin/KDInkwise usr/bin/inkwise-cli "$multiarch/libInkwiseLib.so.1"; do
  if grep -qE 'RPATH|RUNPATH' <<<"$(readelf -d "$root/$f")"; then fail "$f carries an RPATH"; fi
  hardening-check "${hardening_args[@]}" "$root/$f" >"$work/hardening.log" 2>&1 \
    || { cat "$work/hardening.log"; fail "$f is not hardened"; }
done
for page in KDInkwise inkwise-cli kdinkoraserver.sh; do
  manual=$root/usr/share/man/man1/$page.1.gz
  if [ ! -f "$manual" ]; then fail "no manual page $page"; continue; fi
  warnings=$(zcat "$manual" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -Tutf8 - 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "manual page $page: $warnings"
done
[ "$(head -c 8 "$root/usr/share/inkwise/logo.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "logo.png is not a PNG"
rules=$root/usr/lib/udev/rules.d/70-inkwise.rules
for pair in 206d:0003 0471:0017 261a:0a02 261a:0a01 2207:0019; do
  ids=$(echo "$pair" | tr 'a-f:' 'A-F ')
  grep -qF "SUBSYSTEM==\"hidraw\", KERNELS==\"0003:${ids% *}:${ids#* }.*\", TAG+=\"uaccess\"" \
    "$rules" || fail "udev rule for $pair"
done
desktop=$root/etc/xdg/autostart/inkwise.desktop
grep -qx 'Exec=/usr/lib/inkwise/kdinkoraserver.sh --autostart' "$desktop" || fail "autostart Exec line"
grep -qx 'Icon=/usr/share/inkwise/logo.png' "$desktop" || fail "autostart Icon line"
grep -qx 'Type=Application' "$desktop" || fail "autostart Type line"
# The systemd user unit names the installed program and web pages.
unit=$root/usr/lib/systemd/user/inkwise.service
for line in ExecStart=/usr/bin/KDInkwise WorkingDirectory=/usr/share/inkwise/web ConditionPathExists=/usr/bin/KDInkwise; do
  grep -qx "$line" "$unit" 2>/dev/null || fail "the systemd user unit lacks $line"
  [ -e "$root${line#*=}" ] || fail "the systemd user unit's ${line%%=*} names a path the packages do not hold"
done
[ "$(stat -c %a "$root/etc/inkwise/origins.conf")" = 644 ] && ! grep -qv '^#' "$root/etc/inkwise/origins.conf" \
  || fail "the shipped system origin list is not an empty list readable by all"
# Installed, the programs find the library in the multiarch directory: here the scratch root's.
export LD_LIBRARY_PATH=$root/$multiarch
unresolved=$(ldd "$root/usr/bin/KDInkwise" | grep 'not found')
[ -z "$unresolved" ] || fail "KDInkwise: $unresolved"
loaded=$(ldd "$root/usr/bin/KDInkwise" | sed -n 's/^\s*libInkwiseLib.so.1 => \(\S*\) .*/\1/p')
[ "$(readlink -f "$loaded")" = "$(readlink -f "$root/$multiarch/libInkwiseLib.so.1")" ] \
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
if cc -std=c11 -Wall -Werror -I"$root/usr/include" "$work/client.c" -L"$root/$multiarch" -lInkwiseLib \
      -o "$work/client" 2>"$work/cc.log"; then
  [ "$("$work/client" 2>/dev/null | tail -1)" = "Timeout!" ] || fail "the C client's output"
  grep -q 'NEEDED.*\[libInkwiseLib.so.1\]' <<<"$(readelf -d "$work/client")" || fail "the C client does not name libInkwiseLib.so.1"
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
# The service on a display of its own: offscreen it makes no tray icon or window, so it would
# never look for the installed icon.
Xvfb -displayfd 9 -nolisten tcp -screen 0 800x600x24 9>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$work/display" || { cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb INKWISE_RESTART_DELAY=0.2 \
  "$root/usr/lib/inkwise/kdinkoraserver.sh" >"$work/service.log" 2>&1 &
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
grep -q "iconpath::$root/usr/share/inkwise/logo.png" "$work/service.log" || fail "KDInkwise does not take the installed tray icon"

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
