#!/bin/bash
# ctest entry of the browser test: checks for chromium and node, installs the locked
# playwright-core into the build tree (npm ci; skipped when the locked version is there, so the
# test also runs offline), then runs page-test.mjs.
#   run-browser-test.sh SOURCE_DIR BUILD_DIR
# A missing chromium, node or npm fails the test (scripts/install-deps installs them).
set -euo pipefail
src=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)

chromium=${INKWISE_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "FAIL: $chromium not found (scripts/install-deps installs it)"
  exit 1
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "FAIL: node or npm not found (scripts/install-deps installs them)"
  exit 1
fi

modules=$build/browser-test
mkdir -p "$modules"
for f in package.json package-lock.json; do
  cmp -s "$here/$f" "$modules/$f" || cp "$here/$f" "$modules/$f"
done
locked=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' \
  "$modules/package-lock.json")
installed=$(node -e 'try { console.log(require(process.argv[1]).version) } catch { console.log("") }' \
  "$modules/node_modules/playwright-core/package.json")
if [ "$locked" != "$installed" ]; then
  echo "npm ci (playwright-core $locked) in $modules"
  (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error)
fi

cp "$here/page-test.mjs" "$modules/page-test.mjs"
exec node "$modules/page-test.mjs" --bin "$build/bin" --lib "$build/lib" --web "$src/web" \
  --artifacts "$build/browser-artifacts" --chromium "$chromium"
