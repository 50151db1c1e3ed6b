#!/bin/bash
# The package's postrm on purge removes the drop-in and the managed-policy files "inkwise-cli
# origins --system" wrote (and their directories once empty and owned by no package), and nothing
# else. Runs in a private mount namespace
# with an overlay over /etc, so the machine's /etc stays as it is.
#   postrm_purge_test.sh POSTRM INKWISE_CLI
set -u
postrm=$1
cli=$2
if [ "${3:-}" != --inside ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/inkwise-purge-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir "$scratch/upper" "$scratch/work"
  if [ "$(id -u)" = 0 ]; then unshare_args=(-m); else unshare_args=(-r -m); fi
  unshare "${unshare_args[@]}" -- "$0" "$postrm" "$cli" --inside "$scratch"
  exit $?
fi
scratch=$4
mount -t overlay inkwise-etc -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc \
  || { echo "FAIL: cannot mount an overlay over /etc in a mount namespace"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p /etc/chromium/policies/managed
echo '{}' >/etc/chromium/policies/managed/other.json
XDG_CONFIG_HOME=$scratch/config "$cli" origins --system allow https://shop.example >/dev/null \
  || fail "origins --system allow"
for f in /etc/chromium/policies/managed/inkwise.json /etc/opt/chrome/policies/managed/inkwise.json \
         /etc/inkwise/origins.d/50-inkwise-cli.conf; do
  [ -f "$f" ] || fail "$f was not written"
done

"$postrm" remove || fail "postrm remove"
[ -f /etc/chromium/policies/managed/inkwise.json ] || fail "remove (not purge) took the policy away"
"$postrm" purge || fail "postrm purge"
[ -e /etc/chromium/policies/managed/inkwise.json ] && fail "chromium's inkwise.json is still there"
[ -f /etc/chromium/policies/managed/other.json ] || fail "another policy file was removed"
[ -e /etc/opt/chrome ] && fail "chrome's emptied directories are still there"
[ -e /etc/inkwise ] && fail "/etc/inkwise is still there: $(find /etc/inkwise)"
[ -d /etc/opt ] || fail "/etc/opt was removed"
"$postrm" purge || fail "a second purge"
[ "$failures" = 0 ] && echo "postrm purge checks passed"
exit $((failures > 0))
