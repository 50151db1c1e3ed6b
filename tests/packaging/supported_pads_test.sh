#!/bin/bash
# The udev rule the build wrote and the pads scripts/start-service looks for are the library's
# list, in its order (this test reads the header on its own):
#   supported_pads_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$2
header=$src/basebank/baselib/api/SupportedPads.h
# "vid:pid" in lower-case hex, one a line, from the header's {0xVVVV, 0xPPPP} entries.
want=$(grep -o '{0x[0-9A-Fa-f]\{4\}, *0x[0-9A-Fa-f]\{4\}}' "$header" |
       sed 's/{0x\(....\), *0x\(....\)}/\1:\2/' | tr 'A-F' 'a-f')
[ -n "$want" ] || { echo "FAIL: no pairs found in $header"; exit 1; }

failures=0
check() {
  local what=$1 got=$2
  if [ "$got" != "$want" ]; then
    echo "FAIL $what lists:"; echo "$got"; echo "want (from SupportedPads.h):"; echo "$want"
    failures=$((failures + 1))
  fi
}
rule=$build/packaging/70-inkwise.rules
[ -f "$rule" ] || { echo "FAIL: the build wrote no $rule"; exit 1; }
check "$rule" "$(sed -n 's/^SUBSYSTEM=="hidraw", KERNELS=="0003:\([0-9A-F]\{4\}\):\([0-9A-F]\{4\}\)\.\*", TAG+="uaccess"$/\1:\2/p' "$rule" | tr 'A-F' 'a-f')"
# Every other line of the rule is a comment: udev would read anything else.
others=$(grep -v '^#' "$rule" | grep -cv '^SUBSYSTEM=="hidraw", KERNELS=="0003:[0-9A-F]\{4\}:[0-9A-F]\{4\}\.\*", TAG+="uaccess"$')
[ "$others" = 0 ] || { echo "FAIL: $rule has $others lines that are neither a rule nor a comment"; failures=$((failures + 1)); }
check "scripts/pad-ids" "$("$src/scripts/pad-ids")"
[ $failures -eq 0 ] && echo PASS
exit $((failures != 0))
