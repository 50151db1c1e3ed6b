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

  dropin=/etc/inkwise/origins.d/50-inkwise-cli.conf
  expect 0 "allowed https://shop.example:8443 in $dropin" "" \
    "$cli" origins --system allow HTTPS://Shop.Example:8443/
  expect 0 "wrote /etc/opt/chrome/policies/managed/inkwise.json" "" \
    "$cli" origins allow 'https://*.Corp.example' --system
  expect 0 "denied https://bad.example" "" "$cli" origins --system deny https://bad.example
  expect 2 "" "file:// is not a site" "$cli" origins allow file:// --system
  # What configuration management drops in: read in name order, a deny anywhere wins.
  printf '%s\n' 'allow https://intranet.example' 'deny https://bad.corp.example' 'allow https://shop.example:8443' \
    'allow null' >/etc/inkwise/origins.d/10-fleet.conf
  echo 'allow https://old.example' >/etc/inkwise/origins.d/10-fleet.conf.dpkg-old
  expect 0 "wrote /etc/chromium/policies/managed/inkwise.json" "10-fleet.conf:4: null is not a site" \
    "$cli" origins sync
  for policy in /etc/chromium/policies/managed/inkwise.json /etc/opt/chrome/policies/managed/inkwise.json; do
    same "$(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(sorted(d.items()))' "$policy")" \
      "[('LocalNetworkAccessAllowedForUrls', ['https://intranet.example', 'https://shop.example:8443', 'https://shop.example:8443', 'https://[*.]corp.example']), ('LoopbackNetworkAllowedForUrls', ['https://intranet.example', 'https://shop.example:8443', 'https://shop.example:8443', 'https://[*.]corp.example'])]" \
      "$policy"
    same "$(stat -c %a "$policy")" 644 "mode of $policy"
  done
  same "$(stat -c %a /etc/inkwise/origins.d "$dropin")" $'755\n644' "modes of the drop-in"
  [[ $("$cli" doctor 2>&1) == *"PROBLEM  system origin list: skipped /etc/inkwise/origins.d/10-fleet.conf:4: null is not a site"* ]] \
    || fail "doctor does not report the skipped system list line"
  sed -i '/null/d' /etc/inkwise/origins.d/10-fleet.conf
  # A user sees the system lists, with where each entry stands.
  expect 0 "^system allow https://shop.example:8443  $dropin:5$" "" "$cli" origins list
  expect 0 "^system allow https://intranet.example  /etc/inkwise/origins.d/10-fleet.conf:1$" "" "$cli" origins list
  # Precedence notes name what really is in the files; a deny wins in either list.
  expect 0 "allowed https://bad.example in $XDG_CONFIG_HOME/inkwise/origins.conf" \
    "note: $dropin:7 denies https://bad.example; a deny wins over an allow, so https://bad.example stays refused" \
    "$cli" origins allow https://bad.example
  expect 0 "allowed https://\*.corp.example" "10-fleet.conf:2 denies https://bad.corp.example" \
    "$cli" origins allow 'https://*.corp.example'
  expect 0 "denied https://intranet.example" \
    "10-fleet.conf:1 allows https://intranet.example; your deny wins over that allow for you" \
    "$cli" origins deny https://intranet.example
  expect 0 "allowed https://fresh.example" "" "$cli" origins allow https://fresh.example
  expect 0 "^user   allow https://bad.example$" "" "$cli" origins list
  # --system list shows the system lists only.
  same "$("$cli" origins list --system | cut -c1-6 | sort -u)" system "origins list --system"

  # Only the sites the administrator lists: the users' lists are not used.
  expect 0 "administrator-only yes in $dropin" "" "$cli" origins --system administrator-only yes
  expect 0 "^administrator-only yes \($dropin:8\)" "" "$cli" origins list
  [[ $("$cli" origins list) == *"user "* ]] && fail "origins list shows a user list that is not used"
  [[ $("$cli" doctor 2>&1) == *"ok       sites: only those the system lists allow (administrator-only yes at $dropin:8)"* ]] \
    || fail "doctor does not show the administrator-only setting"
  expect 0 "allowed https://other.example" "note: $dropin:8 says administrator-only yes" \
    "$cli" origins allow https://other.example
  echo 'administrator-only yes' >>/etc/inkwise/origins.d/10-fleet.conf
  expect 0 "administrator-only no in $dropin" "10-fleet.conf:4 says administrator-only yes" \
    "$cli" origins --system administrator-only no
  rm /etc/inkwise/origins.d/10-fleet.conf /etc/inkwise/origins.d/10-fleet.conf.dpkg-old

  # Forgetting the last allowed sites removes the policy files, and only them.
  expect 0 "forgot https://shop.example:8443" "" "$cli" origins --system forget https://shop.example:8443
  echo 'allow https://kept.example' >/etc/inkwise/origins.d/20-kept.conf
  expect 0 "was not in $dropin" "20-kept.conf:1 still allows https://kept.example; inkwise-cli does not write" \
    "$cli" origins --system forget https://kept.example
  rm /etc/inkwise/origins.d/20-kept.conf
  expect 0 "removed /etc/chromium/policies/managed/inkwise.json" "" \
    "$cli" origins --system forget 'https://*.corp.example'
  same "$(cd "$upper" && find . -type f | sort)" \
    "$(printf '%s\n' ./chromium/policies/managed/other.json ./inkwise/origins.d/50-inkwise-cli.conf)" \
    "files written below /etc (the shipped origins.conf is never rewritten)"
  same "$(grep -v '^#' "$dropin")" $'deny https://bad.example\nadministrator-only no' "the tool's drop-in"
  same "$(cat /etc/chromium/policies/managed/other.json)" '{"HomepageLocation": "https://intranet.example"}' \
    "the other policy"
  # Drop-ins that someone else could write, or that are no plain file, are skipped and reported:
  # what they allow stays unknown, and doctor names each, at once (a FIFO never blocks it).
  d=/etc/inkwise/origins.d
  planted='allow https://attacker.example'
  echo "$planted" >$d/60-open.conf && chmod 0666 $d/60-open.conf
  echo "$planted" >$d/61-group.conf && chmod 0664 $d/61-group.conf
  mkfifo -m 0644 $d/62-fifo.conf
  echo "$planted" >$d/63-big.conf && truncate -s 64M $d/63-big.conf
  ln -s /dev/zero $d/64-zero.conf
  others=()
  echo "$planted" >$d/65-theirs.conf
  if chown 65534:65534 $d/65-theirs.conf 2>/dev/null; then
    echo "$planted" >"$scratch/theirs.conf" && chown 65534:65534 "$scratch/theirs.conf"
    ln -s "$scratch/theirs.conf" $d/66-link.conf
    others=("65-theirs.conf: owned by uid 65534" "66-link.conf: owned by uid 65534")
  else
    echo "note: no other user in this user namespace; the other-owner rows need root" >&2
    rm $d/65-theirs.conf
  fi
  timeout 20 "$cli" doctor >"$scratch/doctor" 2>&1
  [ $? = 124 ] && fail "doctor hung on the planted drop-ins"
  for row in "60-open.conf: mode 0666, writable by others" "61-group.conf: mode 0664, writable by its group"     "62-fifo.conf: not a regular file" "63-big.conf: larger than 1 MiB" "64-zero.conf: not a regular file"     "${others[@]}"; do
    grep -qF "PROBLEM  system origin list not read: $d/$row" "$scratch/doctor" ||
      fail "doctor does not report $row: $(cat "$scratch/doctor")"
  done
  timeout 20 "$cli" origins list --system >"$scratch/list" 2>&1
  grep -q "attacker" "$scratch/list" && fail "a planted drop-in was read: $(cat "$scratch/list")"
  rm -f $d/6[0-6]-*.conf
  # administrator-only says yes in any case and any of its spellings; what is neither counts as yes.
  for value in Yes TRUE on 1 perhaps; do
    echo "administrator-only $value" >$d/70-setting.conf
    [[ $("$cli" doctor 2>&1) == *"ok       sites: only those the system lists allow (administrator-only yes at $d/70-setting.conf:1)"* ]] ||
      fail "administrator-only $value does not keep the users out"
  done
  [[ $("$cli" doctor 2>&1) == *'PROBLEM  system origin list: skipped '$d'/70-setting.conf:1: administrator-only "perhaps" is neither yes nor no'* ]] ||
    fail "doctor does not report administrator-only perhaps"
  rm $d/70-setting.conf

  # A user cannot change the system list.
  if command -v setpriv >/dev/null; then
    chmod 0755 "$scratch"
    # The program and its library, reachable for that user where the checkout is not (a home of
    # mode 0700).
    . "$(dirname "$0")/../support/reachable.sh"
    mkdir -m 0700 "$scratch/hold"
    reachable_for_others "$scratch/hold" "$(dirname "$cli")/.." || exit 1
    expect 5 "" "run it as root" setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$cli" origins --system allow https://x.example
    expect 5 "" "run it as root" setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" origins sync
    same "$(grep -c x.example "$dropin")" 0 "the system list after a user's attempt"
  else
    fail "setpriv is missing"
  fi
  exit $((failures > 0))
}

if [ "${1:-}" = --inside ]; then
  rmdir "$scratch"  # made above, for the outer run only
  cli=$2
  scratch=$3
  trap - EXIT
  inside_namespace
fi

[ -e /etc/inkwise/origins.d ] && touch "$scratch/etc-had-origins.d"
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
rm "$list"
# Only real web origins: each refused with why, or normalised as browsers send it.
while IFS='|' read -r origin status said; do
  if [ "$status" = 0 ]; then expect 0 "^allowed $said in $list$" "" "$cli" origins allow "$origin"
  else expect 2 "" "$said" "$cli" origins allow "$origin"; fi
done <<'EOF'
null|2|null is not a site: every sandboxed frame and every local file sends it
file://|2|file:// is not a site: every local file shares it
file:///home/me/page.html|2|not an origin: file:///home/me/page.html
ftp://files.example|2|only http:// and https:// sites can use the pad, not ftp://
chrome-extension://abcdef|2|not chrome-extension://
http://*.|2|not an origin: http://\*\.
https://*.com|2|https://\*\.com: com is a public suffix
https://*.co.uk|2|co.uk is a public suffix
https://*|2|not an origin
https://shop.example/path|2|not an origin: https://shop.example/path
https://user@shop.example|2|not an origin: https://user@shop.example
https://xn--zz.example|2|not a valid internationalised name
https://Bücher.Example|0|https://xn--bcher-kva.example
https://*.Bücher.de:8443|0|https://\*\.xn--bcher-kva.de:8443
http://10.0.0.5:8080|0|http://10.0.0.5:8080
EOF
same "$(grep -c 'null\|file:\|ftp:\|chrome' "$list")" 0 "refused origins written"
# A line an earlier version accepted can still be forgotten.
echo 'allow null' >>"$list"
expect 0 "^forgot null" "" "$cli" origins forget null
# Usage errors.

expect 2 "" "needs one ORIGIN" "$cli" origins allow
expect 2 "" "unexpected argument" "$cli" origins list https://a.example
expect 2 "" "unknown origins command" "$cli" origins add https://a.example
expect 2 "" "unknown option --global" "$cli" origins --global allow https://a.example
expect 2 "" "needs list, allow, deny, forget, administrator-only or sync" "$cli" origins
expect 2 "" "a system setting: add --system" "$cli" origins administrator-only yes
expect 2 "" "needs yes or no" "$cli" origins administrator-only maybe --system

# The system list, in a mount namespace of its own (as root, or as root of a user namespace).
if [ "$(id -u)" = 0 ]; then unshare_args=(-m); else unshare_args=(-r -m); fi
unshare "${unshare_args[@]}" -- "$0" --inside "$cli" "$scratch"
rc=$?
[ "$rc" = 97 ] && { echo "cannot mount an overlay over /etc in a mount namespace" >&2; exit 1; }
[ "$rc" = 0 ] || failures=$((failures + 1))
[ -e /etc/inkwise/origins.d ] && [ ! -e "$scratch/etc-had-origins.d" ] && fail "the machine's /etc was changed"
[ "$failures" = 0 ] && echo "all origins checks passed"
exit $((failures > 0))
