#!/bin/bash
# In the guest (scripts/vm-test), as root: the kernel HID pad (inkwise-padsim --uhid) as the
# tools meet it.
#  - the C API client on libInkwiseLib.so finds the pad through the real hidapi;
#  - /dev/hidrawN is root-only without udev: `inkwise-cli status` and `doctor` tell a user so,
#    and tell root it may open it;
#  - the package's udev rule, under `udevadm test`, tags the node "uaccess" for each supported
#    pair of ids, and leaves a pad of other ids alone.
#   pad_node_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
[ -e /dev/uhid ] || { echo "FAIL: no /dev/uhid: run this in the guest (scripts/vm-test)"; exit 1; }
for tool in udevadm setpriv; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps)"; exit 1; }
done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}
ctl=/tmp/pad.ctl
pad() { "$build/bin/inkwise-padsim" ctl --control $ctl "$@"; }
# The hidraw node of the pad now attached (the one whose HID device has these ids).
node_of() {
  local want; want=$(printf '0003:%08X:%08X' "0x$1" "0x$2")
  for d in /sys/class/hidraw/hidraw*; do
    grep -qx "HID_ID=$want" "$d/device/uevent" 2>/dev/null && { basename "$d"; return 0; }
  done
  return 1
}

"$build/bin/inkwise-padsim" --uhid --control $ctl --serial IW5000000042 > /tmp/pad.log 2>&1 &
padpid=$!
trap 'kill $padpid 2>/dev/null; wait 2>/dev/null' EXIT
wait_for 10 node_of 206d 0003 || { cat /tmp/pad.log; echo "FAIL: no hidraw node for the UHID pad"; exit 1; }
node=$(node_of 206d 0003)
echo "the pad is /dev/$node ($(stat -c '%a %U' /dev/$node))"

# The C API client, on the shared library and the real hidapi.
"$build/bin/device_api_c_client" IW5000000042 || fail "the C client did not reach the pad"

# Without udev the node is root's alone: inkwise-cli says so to a user, and not to root.
user=4242
mkdir -p /tmp/home-$user && chown $user:$user /tmp/home-$user
as_user() { setpriv --reuid=$user --regid=$user --clear-groups env HOME=/tmp/home-$user "$@"; }
as_user "$build/bin/inkwise-cli" status > /tmp/status.out 2>&1
grep -q "pad permissions: /dev/$node (206D:0003): this user may not open it" /tmp/status.out ||
  fail "status as a user: $(cat /tmp/status.out)"
as_user "$build/bin/inkwise-cli" doctor > /tmp/doctor.out 2>&1
grep -q "PROBLEM  pad 206D:0003 at /dev/$node: this user may not read it" /tmp/doctor.out ||
  fail "doctor as a user: $(cat /tmp/doctor.out)"
"$build/bin/inkwise-cli" status > /tmp/status.out 2>&1
grep -q "pad permissions: /dev/$node (206D:0003): read and write for this user" /tmp/status.out ||
  fail "status as root: $(cat /tmp/status.out)"

# The udev rule against the kernel's device, for each supported pair and for one it must not take.
mkdir -p /etc/udev/rules.d
cp "$build/packaging/70-inkwise.rules" /etc/udev/rules.d/70-inkwise.rules
pairs=$("$top/scripts/pad-ids")
[ "$(echo "$pairs" | wc -l)" -ge 5 ] || fail "scripts/pad-ids lists fewer than five pads: $pairs"
for pair in $pairs ffff:0001; do
  vid=${pair%:*} pid=${pair#*:}
  pad set vid 0x$vid >/dev/null && pad set pid 0x$pid >/dev/null && pad unplug >/dev/null && pad plug >/dev/null ||
    { fail "$pair: the pad did not replug"; continue; }
  wait_for 10 node_of "$vid" "$pid" || { fail "$pair: no hidraw node after the replug"; continue; }
  node=$(node_of "$vid" "$pid")
  # udevadm test keeps what it found in udev's database, by device number, which the next pad's
  # node reuses: start each from nothing.
  rm -rf /run/udev/data /run/udev/tags
  udevadm test --action=add "/sys/class/hidraw/$node" > /tmp/udev.out 2>&1
  tagged=no
  grep -Eq '^CURRENT_TAGS=.*:uaccess:' /tmp/udev.out && tagged=yes
  if [ "$pair" = ffff:0001 ]; then
    [ $tagged = no ] || fail "$pair: the rule tags a pad that is not supported"
  else
    [ $tagged = yes ] || fail "$pair: the rule does not tag /dev/$node uaccess: $(grep -E 'TAGS|70-inkwise' /tmp/udev.out)"
  fi
  echo "$pair: /dev/$node tagged uaccess: $tagged"
done

[ $failures -eq 0 ] && echo "all checks passed"
exit $failures
