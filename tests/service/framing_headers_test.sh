#!/bin/bash
# Every HTTP answer of the running service forbids framing (X-Frame-Options: DENY and
# Content-Security-Policy: frame-ancestors 'none'), read by curl: a page, the origin probe, a
# missing file, a refused Host, a refused method, a refused upgrade. Run through isolated.sh (the
# port and /tmp are private).
#   framing_headers_test.sh KDINKWISE WEB_DIR
set -u
service=$1
web=$2
command -v curl >/dev/null || { echo "FAIL: curl is missing (scripts/install-deps)"; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/inkwise-framing-XXXXXX")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
(cd "$web" && exec env HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=offscreen \
   INKWISE_NO_TRAY=1 "$service" >"$scratch/service.out" 2>&1) &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:12351/ && break; sleep 0.05; done

url=http://127.0.0.1:12351
key='Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='
while IFS='|' read -r name status args; do
  eval "set -- $args"
  curl -s -D "$scratch/headers" -o /dev/null --max-time 10 "$@"
  got=$(head -1 "$scratch/headers" | cut -d' ' -f2)
  [ "$got" = "$status" ] || fail "$name: status $got, not $status: $(cat "$scratch/headers")"
  grep -qix $'x-frame-options: DENY\r' "$scratch/headers" || fail "$name: no X-Frame-Options: DENY"
  grep -qix $'content-security-policy: frame-ancestors \'none\'\r' "$scratch/headers" ||
    fail "$name: no frame-ancestors 'none'"
done <<EOF2
the demo page|200|$url/
a script|200|$url/inkwise.js
the origin probe|200|-H 'Origin: http://127.0.0.1:12351' $url/inkwise/origin
a missing file|404|$url/missing.html
another Host|403|-H 'Host: evil.example' $url/
another method|405|-X POST $url/
a refused upgrade|403|-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' -H '$key' -H 'Origin: https://evil.example' $url/
EOF2
[ $failures = 0 ] && echo PASS || { echo "$failures failure(s)"; cat "$scratch/service.out" | tail -5; exit 1; }
