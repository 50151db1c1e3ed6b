#!/bin/bash
# The package's life on a machine, as an administrator meets it, in a throwaway root: a private
# mount, PID and network namespace whose /etc, /usr and /var are overlays of the machine's (every
# file dpkg writes lands in the overlays' upper directories; the machine stays as it is) and whose
# /tmp and /run are its own (what the service leaves below /tmp stays there).
#   install -> a user's service runs (launch script, as another user) and the administrator adds
#   a site with "inkwise-cli origins --system" -> upgrade to a newer package whose origins.conf
#   changed (no conffile question; the running service comes back as the new program) -> remove
#   (no process of the package left, nothing starts again, the port is free) -> purge (nothing of
#   the package left below /etc, /usr or /var).
#   lifecycle_test.sh BUILD_DIR        (as root)
set -uo pipefail
build=$(cd "$1" && pwd)
port=12351
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
failures=0

if [ "${2:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "FAIL: runs as root (dpkg in a throwaway root)"; exit 1; }
  for tool in dpkg dpkg-deb cpack unshare setpriv ip md5sum; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool not found (scripts/install-deps installs it)"; exit 1; }
  done
  # Outside /etc, /usr, /var and /tmp (overlaid or private inside).
  work=$(mktemp -d "$build/lifecycle-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "== building the packages"
  if ! (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1); then
    tail -30 "$work/cpack.log"; echo "FAIL: cpack"; exit 1
  fi
  deb=$(ls "$work"/pkg/inkwise_*.deb | head -1)
  # The next version: the same programs, a changed origins.conf (a new comment line).
  version=$(dpkg-deb -f "$deb" Version)
  dpkg-deb -R "$deb" "$work/next"
  sed -i "s/^Version: .*/Version: $version+next1/" "$work/next/DEBIAN/control"
  echo "# (changed in the next version)" >>"$work/next/etc/inkwise/origins.conf"
  if [ -f "$work/next/DEBIAN/md5sums" ]; then
    sum=$(cd "$work/next" && md5sum etc/inkwise/origins.conf)
    sed -i "s|^[0-9a-f]*  etc/inkwise/origins.conf$|$sum|" "$work/next/DEBIAN/md5sums"
  fi
  dpkg-deb -b --root-owner-group "$work/next" "$work/inkwise_next.deb" >/dev/null || { echo "FAIL: the next version"; exit 1; }
  unshare -m -p -n --fork --mount-proc -- "$0" "$build" --inside "$work"
  exit $?
fi

work=$3
lib=$(ls "$work"/pkg/libinkwiselib1_*.deb | head -1)
deb=$(ls "$work"/pkg/inkwise_*.deb | head -1)
for dir in etc usr var; do
  # The machine's own tree stays in sight, to tell what the packages left from what was there.
  mkdir -p "$work/overlay/$dir/upper" "$work/overlay/$dir/work" "$work/machine/$dir"
  mount --bind "/$dir" "$work/machine/$dir"
  mount -t overlay "inkwise-$dir" \
    -o "lowerdir=/$dir,upperdir=$work/overlay/$dir/upper,workdir=$work/overlay/$dir/work" "/$dir" \
    || { echo "FAIL: cannot mount an overlay over /$dir"; exit 1; }
done
mount -t tmpfs inkwise-run /run
mount -t tmpfs -o mode=1777 inkwise-tmp /tmp
ip link set lo up

wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
port_free() { ! port_taken; }
# The pids of the package's programs: the service by its executable, the launch script by name.
services() {
  for dir in /proc/[0-9]*; do
    case $(readlink "$dir/exe" 2>/dev/null) in /usr/bin/KDInkwise*) echo "${dir#/proc/}" ;; esac
  done
}
launchers() { pgrep -f kdinkoraserver.sh; }
no_programs() { [ -z "$(services)$(launchers)" ]; }
one_new_service() {
  local pids; pids=$(services)
  [ -n "$pids" ] && [ "$pids" != "$1" ] && [ "$(readlink "/proc/$pids/exe")" = /usr/bin/KDInkwise ] && port_taken
}
# dpkg with no terminal: a conffile question would end it with an error.
run_dpkg() { dpkg --force-confdef "$@" </dev/null >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }; }

echo "== install"
run_dpkg -i "$lib" "$deb" || fail "dpkg -i"
# In the private /tmp: the user can reach it wherever the build tree is (a checkout below a home of
# mode 0700 too).
home=/tmp/home-65534
mkdir -p "$home"
chown 65534:65534 "$home"
setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$home" PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen \
  INKWISE_RESTART_DELAY=0.2 /usr/lib/inkwise/kdinkoraserver.sh >"$work/service.log" 2>&1 &
wait_for 30 port_taken || { tail "$work/service.log"; fail "the installed service does not listen"; }
first=$(services)
[ "$(stat -c %u "/proc/$first")" = 65534 ] || fail "the service does not run as the user"
/usr/bin/inkwise-cli origins --system allow https://shop.example >/dev/null || fail "origins --system allow"
[ -f /etc/chromium/policies/managed/inkwise.json ] || fail "origins --system wrote no browser policy"

echo "== upgrade"
run_dpkg -i "$work/inkwise_next.deb" || fail "the upgrade stopped (a conffile question?)"
grep -q 'changed in the next version' /etc/inkwise/origins.conf || fail "the shipped origins.conf was not updated"
grep -qx 'allow https://shop.example' /etc/inkwise/origins.d/50-inkwise-cli.conf || fail "the administrator's site is gone"
wait_for 30 one_new_service "$first" \
  || fail "the service did not come back as the new program: $(services) $(for p in $(services); do readlink /proc/$p/exe; done)"
[ "$(launchers | wc -l)" = 1 ] || fail "launch scripts: $(launchers | wc -l)"

echo "== remove"
run_dpkg -r inkwise || fail "dpkg -r"
wait_for 20 no_programs || fail "still running after removal: $(ps -e -o pid,args)"
port_free || fail "the port is still held after removal"
sleep 2
no_programs || fail "something started again after removal: $(ps -e -o pid,args)"
[ -f /etc/inkwise/origins.d/50-inkwise-cli.conf ] || fail "remove (not purge) took the administrator's list away"

echo "== purge"
run_dpkg -P inkwise libinkwiselib1 || fail "dpkg -P"
# Whatever the overlays hold that the machine had not (directories dpkg only passed through are
# copied up: they count when the machine lacks them), but dpkg's own records and caches.
left=$(for dir in etc usr var; do
  (cd "$work/overlay/$dir/upper" && find . -mindepth 1) | sed "s|^\./|$dir/|" | while read -r path; do
    [ -d "$work/overlay/$dir/upper/${path#*/}" ] && [ -e "$work/machine/$path" ] && continue
    [ -e "/$path" ] || [ -L "/$path" ] || continue  # a whiteout: removed again
    echo "$path"
  done
done | grep -v -e '^var/lib/dpkg/' -e '^var/log/' -e '^var/cache/' -e '^etc/ld.so.cache$' || true)
[ -z "$left" ] || fail "left after purge: $left"
for path in /etc/inkwise /etc/opt/chrome /usr/lib/inkwise /usr/share/inkwise /usr/bin/KDInkwise; do
  [ -e "$path" ] && fail "$path is left after purge"
done
[ -d "$home/.local/state/inkwise" ] || echo "note: the user's state directory was not made"

if [ $failures -ne 0 ]; then
  echo "--- service output ---"; tail -20 "$work/service.log"
  echo "$failures check(s) failed"; exit 1
fi
echo PASS
