#!/bin/bash
# The running service and the system origin lists another user could have planted: drop-ins that
# are 0666, 0664, another user's, a link to another user's file, a FIFO or 64 MiB each allow a site;
# the service, run by a user, admits the site of the root-owned drop-in only, keeps answering (a
# FIFO never blocks it), and logs each skipped file once however many pages connect. /etc is an
# overlay in a private mount namespace (the machine's stays untouched); port and /tmp are private.
#   system_lists_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
if [ -z "${INKWISE_LISTS_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root (mount namespaces, other users)"; exit 77; }
  exec env INKWISE_LISTS_INSIDE=1 unshare --mount --net --pid --fork --mount-proc -- sh -c '
    mount -t tmpfs -o mode=1777 inkwise-lists /tmp && ip link set lo up &&
    mkdir -p /tmp/etc-upper /tmp/etc-work &&
    mount -t overlay inkwise-etc -o lowerdir=/etc,upperdir=/tmp/etc-upper,workdir=/tmp/etc-work /etc &&
    exec "$@"' lists "$0" "$@"
fi

# The users below run the build's programs: reachable for them where the checkout is not (a home
# of mode 0700).
. "$(dirname "$0")/../support/reachable.sh"
reachable_for_others "$(mktemp -d /tmp/reachable-XXXXXX)" "$build" "$(dirname "$0")/../.." || exit 1

user=4242 other=65534
home=/tmp/home-$user
mkdir -p "$home" && chown $user:$user "$home"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
as() { setpriv --reuid="$1" --regid="$1" --clear-groups env HOME=/tmp/home-$1 "${@:2}"; }
# The handshake's status for a page of ORIGIN (101 admitted, 403 refused); at most 10 s.
status_of() {
  as $user /usr/bin/python3 - "$1" <<'PY'
import asyncio, sys, websockets
async def main():
    try:
        async with websockets.connect("ws://127.0.0.1:12351/", origin=sys.argv[1], open_timeout=10):
            print(101)
    except (websockets.exceptions.InvalidStatusCode, getattr(websockets.exceptions, "InvalidStatus", ())) as e:
        print(e.response.status_code if hasattr(e, "response") else e.status_code)
    except Exception as e:
        print(type(e).__name__)
asyncio.run(main())
PY
}

d=/etc/inkwise/origins.d
mkdir -p $d && chmod 755 /etc/inkwise $d
planted='allow https://attacker.example'
echo 'allow https://good.example' >$d/10-good.conf && chmod 644 $d/10-good.conf
echo "$planted" >$d/60-open.conf && chmod 0666 $d/60-open.conf
echo "$planted" >$d/61-group.conf && chmod 0664 $d/61-group.conf
echo "$planted" >$d/62-theirs.conf && chown $other:$other $d/62-theirs.conf
mkdir -p /tmp/theirs && echo "$planted" >/tmp/theirs/list.conf && chown -R $other:$other /tmp/theirs
ln -s /tmp/theirs/list.conf $d/63-link.conf
mkfifo -m 0644 $d/64-fifo.conf
echo "$planted" >$d/65-big.conf && truncate -s 64M $d/65-big.conf

web=$(mktemp -d /tmp/web-XXXXXX) && chmod 755 "$web" && echo '<p>hi</p>' >"$web/index.html"
(cd "$web" && exec env -i PATH=/usr/bin:/bin HOME=$home QT_QPA_PLATFORM=offscreen INKWISE_NO_TRAY=1 \
   setpriv --reuid=$user --regid=$user --clear-groups "$build/bin/KDInkwise" >/tmp/service.out 2>&1) &
pid=$!
trap 'kill $pid 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 200); do as $user bash -c '(exec 3<>/dev/tcp/127.0.0.1/12351) 2>/dev/null' && break; sleep 0.05; done

for round in 1 2 3; do
  got=$(status_of https://good.example)
  [ "$got" = 101 ] || fail "round $round: the root-owned drop-in's site got $got"
  got=$(status_of https://attacker.example)
  [ "$got" = 403 ] || fail "round $round: the planted site got $got"
done
log=$home/.local/state/inkwise/service/$(date +%Y%m%d).log
for name in 60-open 61-group 62-theirs 63-link 64-fifo 65-big; do
  count=$(grep -c "origin list: skipped $d/$name.conf: " "$log")
  [ "$count" = 1 ] || fail "$name.conf logged $count times, not once"
done
grep -q "skipped $d/10-good.conf" "$log" && fail "the root-owned drop-in was skipped"

# A change to a list applies to the next page.
chmod 0644 $d/60-open.conf
got=$(status_of https://attacker.example)
[ "$got" = 101 ] || fail "after chmod 644 (root's own file again) the site got $got"

[ $failures = 0 ] && echo PASS || { echo "$failures failure(s)"; tail -5 /tmp/service.out; exit 1; }
