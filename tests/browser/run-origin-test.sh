#!/bin/bash
# ctest entry of origin-test.mjs: checks for chromium and node, installs the locked npm packages
# into the build tree when they are missing, then runs the test in a mount namespace whose /etc
# is an overlay of the machine's (the browser's managed policy and the system origin list that
# `inkwise-cli origins --system` writes stay inside it).
#   run-origin-test.sh SOURCE_DIR BUILD_DIR
# A missing chromium, node, npm or openssl fails the test (scripts/install-deps installs them).
set -euo pipefail
src=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
chromium=${INKWISE_CHROMIUM:-/usr/bin/chromium}

if [ "${3:-}" = --inside ]; then
  scratch=$4
  mount -t overlay inkwise-etc -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
  exec node "$build/browser-test/origin-test.mjs" --bin "$build/bin" --lib "$build/lib" --web "$src/web" \
    --chromium "$chromium" --page "$here/origin-page.html"
fi

for tool in "$chromium" node npm openssl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found (scripts/install-deps installs it)"; exit 1; }
done
modules=$build/browser-test
if [ ! -f "$modules/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$modules"
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error)
fi
# Next to its node_modules, so that the import of playwright-core resolves.
cp "$here/origin-test.mjs" "$modules/"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/inkwise-origin-etc-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/upper" "$scratch/work"
if [ "$(id -u)" = 0 ]; then unshare_args=(-m); else unshare_args=(-r -m); fi
unshare "${unshare_args[@]}" -- "$0" "$src" "$build" --inside "$scratch"
