#!/bin/bash
# inkwise-cli origins through the real program: the user's list, and --system inside a private
# mount namespace whose /etc is an overlay of the machine's, so that every file the program wrote
# below /etc shows up in the overlay's upper directory (and the machine's /etc stays untouched).
#   origins_test.sh INKWISE_CLI
set -u
cli=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/inkwise-origins-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect STATUS STDOUT-PATTERN STDERR-PATTERN CMD...: the exit status, and grep -E patterns that
# must match stdout and stderr ("" for empty output).
expect() {
  local status=$1 out=$2 err=$3; shift 3
  "$@" >"$scratch/out" 2>"$scratch/err"
  local got=$?
  [ "$got" = "$status" ] || fail "$* exited $got, not $status: $(cat "$scratch/err")"
  if [ -z "$out" ]; then [ ! -s "$scratch/out" ] || fail "$* printed: $(cat "$scratch/out")"
  else grep -Eq -- "$out" "$scratch/out" || fail "$* stdout lacks /$out/: $(cat "$scratch/out")"; fi
  if [ -z "$err" ]; then [ ! -s "$scratch/err" ] || fail "$* said: $(cat "$scratch/err")"
  else grep -Eq -- "$err" "$scratch/err" || fail "$* stderr lacks /$err/: $(cat "$scratch/err")"; fi
}
same() { [ "$1" = "$2" ] || fail "$3: got [$1], expected [$2]"; }

inside_namespace() {
  local upper=$scratch/upper
  mkdir -p "$upper" "$scratch/work"
  mount -t overlay inkwise-etc -o "lowerdir=/etc,upperdir=$upper,workdir=$scratch/work" /etc || exit 97
  # A policy of someone else's in the browser's directory: never touched.
  mkdir -p /etc/chromium/policies/managed
  echo '{"HomepageLocation": "https://intranet.example"}' >/etc/chromium/policies/managed/other.json
  export XDG_CONFIG_HOME=$scratch/config

  expect 0 "allowed https://shop.example:8443 in /etc/inkwise/origins.conf" "" \
    "$cli" origins --system allow HTTPS://Shop.Example:8443/
  expect 0 "wrote /etc/opt/chrome/policies/managed/inkwise.json" "" \
    "$cli" origins allow 'https://*.Corp.example' --system
  expect 0 "denied https://bad.example" "" "$cli" origins --system deny https://bad.example
  expect 0 "allowed file://" "" "$cli" origins allow file:// --system
  for policy in /etc/chromium/policies/managed/inkwise.json /etc/opt/chrome/policies/managed/inkwise.json; do
    same "$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(sorted(d.items()))' "$policy")" \
      "[('LocalNetworkAccessAllowedForUrls', ['https://shop.example:8443', 'https://[*.]corp.example']), ('LoopbackNetworkAllowedForUrls', ['https://shop.example:8443', 'https://[*.]corp.example'])]" \
      "$policy"
    same "$(stat -c %a "$policy")" 644 "mode of $policy"
  done
  same "$(stat -c %a /etc/inkwise /etc/inkwise/origins.conf)" $'755\n644' "modes of the system list"
  # A user sees the system list; the administrator's deny wins over the user's allow, and says so.
  expect 0 "^system allow https://shop.example:8443$" "" "$cli" origins list
  expect 0 "allowed https://bad.example in $XDG_CONFIG_HOME/inkwise/origins.conf" \
    "/etc/inkwise/origins.conf denies https://bad.example" "$cli" origins allow https://bad.example
  expect 0 "^user   allow https://bad.example$" "" "$cli" origins list
  expect 0 "^system deny  https://bad.example$" "" "$cli" origins list
  # --system list shows the system list only.
  same "$("$cli" origins list --system | cut -c1-6 | sort -u)" system "origins list --system"

  # Forgetting the last allowed sites removes the policy files, and only them.
  expect 0 "forgot https://shop.example:8443" "" "$cli" origins --system forget https://shop.example:8443
  expect 0 "wrote /etc/chromium/policies/managed/inkwise.json" "" "$cli" origins --system forget file://
  expect 0 "removed /etc/chromium/policies/managed/inkwise.json" "" \
    "$cli" origins --system forget 'https://*.corp.example'
  same "$(cd "$upper" && find . -type f | sort)" \
    "$(printf '%s\n' ./chromium/policies/managed/other.json ./inkwise/origins.conf)" \
    "files written below /etc"
  same "$(grep -v '^#' /etc/inkwise/origins.conf)" "deny https://bad.example" "the system list"
  same "$(cat /etc/chromium/policies/managed/other.json)" '{"HomepageLocation": "https://intranet.example"}' \
    "the other policy"
  # A user cannot change the system list.
  if command -v setpriv >/dev/null; then
    chmod 0755 "$scratch"
    expect 5 "" "run it as root" setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$cli" origins --system allow https://x.example
    same "$(grep -c x.example /etc/inkwise/origins.conf)" 0 "the system list after a user's attempt"
  else
    fail "setpriv is missing"
  fi
  exit $((failures > 0))
}

if [ "${1:-}" = --inside ]; then
  cli=$2
  scratch=$3
  trap - EXIT
  inside_namespace
fi

# The user's own list.
export XDG_CONFIG_HOME=$scratch/user
list=$XDG_CONFIG_HOME/inkwise/origins.conf
expect 0 "^allowed https://shop.example in $list$" "" "$cli" origins allow HTTPS://Shop.Example:443/
expect 0 "^denied https://evil.example:8443 in $list$" "" "$cli" origins deny https://EVIL.example:8443
expect 0 "^denied https://shop.example in $list$" "" "$cli" origins deny https://shop.example
same "$(stat -c %a "$XDG_CONFIG_HOME/inkwise")" 700 "mode of the user's directory"
echo "nonsense here" >>"$list"
expect 0 "^user   deny  https://shop.example$" "skipped $list:[0-9]+: expected" "$cli" origins list
expect 0 "^forgot https://evil.example:8443" "" "$cli" origins forget https://evil.example:8443
expect 0 "was not in $list" "" "$cli" origins forget https://evil.example:8443
same "$(grep -v '^#' "$list")" $'deny https://shop.example\nnonsense here' "the user's list"
# Usage errors.
expect 2 "" "not an origin: https://shop.example/path" "$cli" origins allow https://shop.example/path
expect 2 "" "not an origin: https://user@shop.example" "$cli" origins deny https://user@shop.example
expect 2 "" "needs one ORIGIN" "$cli" origins allow
expect 2 "" "unexpected argument" "$cli" origins list https://a.example
expect 2 "" "unknown origins command" "$cli" origins add https://a.example
expect 2 "" "unknown option --global" "$cli" origins --global allow https://a.example
expect 2 "" "needs list, allow, deny or forget" "$cli" origins

# The system list, in a mount namespace of its own (as root, or as root of a user namespace).
if [ "$(id -u)" = 0 ]; then unshare_args=(-m); else unshare_args=(-r -m); fi
unshare "${unshare_args[@]}" -- "$0" --inside "$cli" "$scratch"
rc=$?
[ "$rc" = 97 ] && { echo "cannot mount an overlay over /etc in a mount namespace" >&2; exit 1; }
[ "$rc" = 0 ] || failures=$((failures + 1))
[ -e /etc/inkwise/origins.conf ] && grep -q bad.example /etc/inkwise/origins.conf && fail "the machine's /etc was changed"
[ "$failures" = 0 ] && echo "all origins checks passed"
exit $((failures > 0))
