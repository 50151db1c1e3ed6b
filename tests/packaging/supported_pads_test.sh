#!/bin/bash
# The shell and udev copies of the supported-pad list match the library's header, in its order:
#   supported_pads_test.sh SOURCE_DIR
set -u
src=$1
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
check scripts/start-service "$(sed -n 's/^pads=" *\(.*[^ ]\) *"$/\1/p' "$src/scripts/start-service" | tr ' ' '\n')"
check packaging/70-inkwise.rules "$(sed -n 's/.*idVendor}=="\([0-9a-f]*\)".*idProduct}=="\([0-9a-f]*\)".*/\1:\2/p' \
  "$src/packaging/70-inkwise.rules")"
[ $failures -eq 0 ] && echo PASS
exit $((failures != 0))
