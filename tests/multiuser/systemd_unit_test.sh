#!/bin/bash
# The systemd user unit: `systemd-analyze verify` finds nothing to complain about once its
# paths name the built program, and its restart rules are those the launch script follows.
# Where a `systemd --user` instance can run, the unit is started there, its program killed with
# SIGKILL, and it must run again within 2 s (this machine's PID 1 is not systemd: that part
# says so and is left out).
#   systemd_unit_test.sh UNIT_TEMPLATE BUILD_DIR
set -uo pipefail
template=$1 build=$(cd "$2" && pwd)
command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze missing (scripts/install-deps)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/inkwise-unit-XXXXXX")
manager=
cleanup() { [ -n "$manager" ] && kill "$manager" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/units" "$work/runtime" && chmod 700 "$work/runtime"
unit=$work/units/inkwise.service
sed -e "s|@INKWISE_BIN_DIR@|$build/bin|; s|@INKWISE_WEB_DIR@|$build|" "$template" > "$unit"
grep -q '@' "$unit" && fail "an unconfigured placeholder: $(grep '@' "$unit")"

out=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze verify --user "$unit" 2>&1)
[ $? = 0 ] || fail "systemd-analyze verify: $out"
# verify exits 0 on values it ignores; anything it says about the unit is a fault.
echo "$out" | grep -q "inkwise.service" && fail "systemd-analyze verify: $out"
for line in "Restart=always" "RestartPreventExitStatus=3 4" "ExecStart=$build/bin/KDInkwise" "WantedBy=default.target"; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done

export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/systemd/user" && cp "$unit" "$XDG_CONFIG_HOME/systemd/user/"
/lib/systemd/systemd --user > "$work/manager.log" 2>&1 &
manager=$!
for _ in $(seq 1 40); do
  systemctl --user is-system-running >/dev/null 2>&1 && break
  kill -0 "$manager" 2>/dev/null || break
  sleep 0.05
done
if ! systemctl --user is-system-running >/dev/null 2>&1 && ! kill -0 "$manager" 2>/dev/null; then
  echo "systemd --user cannot run here ($(head -c 200 "$work/manager.log")): start/kill/restart part left out"
  echo PASS
  exit 0
fi
systemctl --user start inkwise.service || fail "systemctl --user start inkwise"
main_pid() { systemctl --user show -p MainPID --value inkwise.service; }
first=$(main_pid)
[ "$first" -gt 0 ] || fail "no main process"
kill -9 "$first"
deadline=$((SECONDS + 2))
until pid=$(main_pid) && [ "$pid" -gt 0 ] && [ "$pid" != "$first" ]; do
  [ $SECONDS -le $deadline ] || fail "not running again within 2 s"
  sleep 0.05
done
systemctl --user stop inkwise.service
echo PASS
