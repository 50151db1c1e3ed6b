#!/bin/bash
# The launch script starts the program by its full path, without arguments, in the web root,
# starts it again each time it ends, and can be found by its name as the tray's exit action
# looks for it; it stops, saying so once, when the program ends with 3 (already running) or 4
# (the port belongs to someone else).
set -u
script=$1
top=$(mktemp -d /tmp/inkwise-launch-XXXXXX)
work=$top
launcher=
cleanup() {
  [ -n "$launcher" ] && kill -9 "$launcher" 2>/dev/null
  rm -rf "$top"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/web" "$work/bin"
cat > "$work/bin/KDInkwise" <<'PROGRAM'
#!/bin/bash
echo "$(pwd)|$#|$0" >> "$(dirname "$0")/../runs.log"
PROGRAM
chmod +x "$work/bin/KDInkwise"

INKWISE_PROGRAM="$work/bin/KDInkwise" INKWISE_WEB_ROOT="$work/web" INKWISE_RESTART_DELAY=0.05 \
  "$script" > "$work/launcher.log" 2>&1 &
launcher=$!

deadline=$((SECONDS + 10))
until [ -f "$work/runs.log" ] && [ "$(wc -l < "$work/runs.log")" -ge 3 ]; do
  [ $SECONDS -lt $deadline ] || fail "the program was not started three times: $(cat "$work/launcher.log")"
  kill -0 "$launcher" 2>/dev/null || fail "the launch script ended: $(cat "$work/launcher.log")"
  sleep 0.05
done

while IFS='|' read -r cwd argc argv0; do
  [ "$cwd" = "$work/web" ] || fail "started in $cwd, not in the web root"
  [ "$argc" = 0 ] || fail "started with $argc arguments"
  [ "$argv0" = "$work/bin/KDInkwise" ] || fail "started as $argv0, not by its full path"
done < "$work/runs.log"

# Signal 0 only checks that the name finds the script.
killall -s 0 kdinkoraserver.sh 2>/dev/null || fail "killall does not find kdinkoraserver.sh by name"
kill -9 "$launcher"
launcher=

# A start already under way when the script was killed may still write to the first log, so
# each case below starts from a fresh directory of its own.
fresh_case() {
  work=$(mktemp -d "$top/case-XXXXXX")
  mkdir -p "$work/web" "$work/bin"
}

# Statuses that stop the script: one start, the status passed on, one line saying why.
for case in "3|already runs" "4|port 12351 is held"; do
  status=${case%%|*} text=${case#*|}
  fresh_case
  printf '#!/bin/bash\necho run >> "$(dirname "$0")/../runs.log"\nexit %s\n' "$status" > "$work/bin/KDInkwise"
  chmod +x "$work/bin/KDInkwise"
  INKWISE_PROGRAM="$work/bin/KDInkwise" INKWISE_WEB_ROOT="$work/web" INKWISE_RESTART_DELAY=0.05 \
    timeout 10 "$script" > "$work/launcher.log" 2>&1
  got=$?
  [ "$got" = "$status" ] || fail "status $status: the script ended with $got: $(cat "$work/launcher.log")"
  [ "$(wc -l < "$work/runs.log")" = 1 ] || fail "status $status: the program was started $(wc -l < "$work/runs.log") times"
  [ "$(grep -c "$text" "$work/launcher.log")" = 1 ] || fail "status $status: not said once: $(cat "$work/launcher.log")"
done
# The program gone (the package removed): the script says so once and ends with 0, no loop.
fresh_case
printf '#!/bin/bash\necho run >> "$(dirname "$0")/../runs.log"\nrm -f "$0"\nexit 1\n' > "$work/bin/KDInkwise"
chmod +x "$work/bin/KDInkwise"
INKWISE_PROGRAM="$work/bin/KDInkwise" INKWISE_WEB_ROOT="$work/web" INKWISE_RESTART_DELAY=0.05 \
  timeout 10 "$script" > "$work/launcher.log" 2>&1
got=$?
[ "$got" = 0 ] || fail "program gone: the script ended with $got: $(cat "$work/launcher.log")"
[ "$(wc -l < "$work/runs.log")" = 1 ] || fail "program gone: started $(wc -l < "$work/runs.log") times"
[ "$(grep -c "is gone" "$work/launcher.log")" = 1 ] || fail "program gone: not said once: $(cat "$work/launcher.log")"
echo PASS
