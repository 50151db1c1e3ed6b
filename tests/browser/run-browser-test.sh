#!/bin/bash
# ctest entry of the browser tests: checks for the browser and node, installs the locked npm
# packages (playwright-core, puppeteer-core, typescript) into the build tree (npm ci; skipped
# when the lock is unchanged since the last install, so the tests also run offline), then runs
# one test:
#   run-browser-test.sh SOURCE_DIR BUILD_DIR demo|client-chromium|client-firefox|types|origins
#   run-browser-test.sh SOURCE_DIR BUILD_DIR modules   only installs the npm packages (for a test
#                                                       run without a network afterwards)
# origins runs in a mount namespace whose /etc is an overlay of the machine's: the browser's
# managed policy and the system origin list that `inkwise-cli origins --system` writes stay
# inside it.
# The browsers, the service and the pad run through tests/support/isolated.sh (as root: a network,
# process list and /tmp of their own, so the machine's own service on port 12351 is not in the way).
# A missing browser, node or npm fails the test (scripts/install-deps installs them).
set -euo pipefail
src=$1
build=$2
what=$3
here=$(cd "$(dirname "$0")" && pwd)
modules=$build/browser-test
isolated=$src/tests/support/isolated.sh

chromium=${INKWISE_CHROMIUM:-/usr/bin/chromium}
firefox=${INKWISE_FIREFOX:-/usr/bin/firefox-esr}
common=(--bin "$build/bin" --lib "$build/lib" --web "$src/web")

if [ "$what" = origins-inside ]; then
  scratch=$4
  mount -t overlay inkwise-etc -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
  exec "$isolated" node "$modules/origin-test.mjs" "${common[@]}" --chromium "$chromium" \
    --page "$modules/origin-page.html" --client-page "$modules/client-page.html"
fi

case $what in
  demo|client-chromium|origins) browser=$chromium ;;
  client-firefox) browser=$firefox ;;
  types|modules) browser= ;;
  *) echo "unknown test $what" >&2; exit 2 ;;
esac
if [ -n "$browser" ] && [ ! -x "$browser" ]; then
  echo "FAIL: $browser not found (scripts/install-deps installs it)"
  exit 1
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "FAIL: node or npm not found (scripts/install-deps installs them)"
  exit 1
fi

mkdir -p "$modules"
for f in package.json package-lock.json; do
  cmp -s "$here/$f" "$modules/$f" || cp "$here/$f" "$modules/$f"
done
# npm ci leaves a copy of the lock it installed; a different lock installs again. Several
# tests may start at once: one installs, the others wait for it.
(
  flock 9
  if ! cmp -s "$modules/package-lock.json" "$modules/node_modules/.inkwise-installed-lock"; then
    echo "npm ci in $modules"
    (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$modules/package-lock.json" "$modules/node_modules/.inkwise-installed-lock"
  fi
) 9>"$modules/.npm-lock"
[ "$what" = modules ] && exit 0

# Next to node_modules, so that their imports of the drivers resolve.
for f in harness.mjs page-test.mjs client-test-browser.mjs client-page.html origin-test.mjs origin-page.html; do
  cp "$here/$f" "$modules/$f"
done
case $what in
  demo)
    exec "$isolated" node "$modules/page-test.mjs" "${common[@]}" --artifacts "$build/browser-artifacts" --chromium "$chromium" ;;
  client-chromium|client-firefox)
    exec "$isolated" node "$modules/client-test-browser.mjs" "${common[@]}" --browser "${what#client-}" \
      --executable "$browser" --artifacts "$build/browser-artifacts-$what" ;;
  types)
    # The declarations as a page uses them, and the module against its declarations (the
    # module alone in impl/, so that its types come from its code).
    types=$modules/types
    rm -rf "$types"
    mkdir -p "$types/web" "$types/impl"
    cp "$here"/types/usage.ts "$here"/types/conforms.ts "$here"/types/tsconfig.json "$types/"
    cp "$src/web/inkwise.js" "$src/web/inkwise.d.ts" "$types/web/"
    cp "$src/web/inkwise.js" "$types/impl/"
    cd "$types"
    exec "$modules/node_modules/.bin/tsc" -p . ;;
  origins)
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/inkwise-origin-etc-XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir "$scratch/upper" "$scratch/work"
    if [ "$(id -u)" = 0 ]; then unshare_args=(-m); else unshare_args=(-r -m); fi
    unshare "${unshare_args[@]}" -- "$0" "$src" "$build" origins-inside "$scratch" ;;
esac
