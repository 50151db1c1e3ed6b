#!/bin/bash
# scripts/start-service --detect-pad on fake sysfs trees: which hidraw node is a supported pad.
#   detect_pad_test.sh START_SERVICE
set -u
start_service=$1
work=$(mktemp -d /tmp/inkwise-detect-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME EXPECTED [hidrawN=HID_ID ...]
case_() {
  local name=$1 expected=$2; shift 2
  local root=$work/$name
  mkdir -p "$root/class/hidraw"
  for node in "$@"; do
    mkdir -p "$root/class/hidraw/${node%%=*}/device"
    printf 'DRIVER=hid-generic\nHID_ID=%s\nHID_NAME=test\n' "${node#*=}" >"$root/class/hidraw/${node%%=*}/device/uevent"
  done
  local got
  got=$(INKWISE_SYSFS=$root "$start_service" --detect-pad)
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: got \"$got\", want \"$expected\""
    failures=$((failures + 1))
  fi
}

case_ no-hidraw none
case_ other-devices none hidraw0=0003:0000046D:0000C52B hidraw1=0003:00001050:00000407
case_ ids-of-two-pairs-mixed none hidraw0=0003:0000261A:00000003
case_ upper-case-hex "261a:0a01 /dev/hidraw3" hidraw0=0003:0000046D:0000C52B hidraw3=0003:0000261A:00000A01
for pair in 206D:0003 0471:0017 261A:0A02 261A:0A01 2207:0019; do
  lower=$(echo "$pair" | tr 'A-F' 'a-f')
  case_ "pair-$pair" "$lower /dev/hidraw0" "hidraw0=0003:0000${pair%:*}:0000${pair#*:}"
done

[ $failures -eq 0 ] && echo PASS
exit $((failures != 0))
