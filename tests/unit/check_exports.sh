#!/bin/bash
# Compares the dynamic symbols a library defines with the expected list (one name per line).
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
wanted=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
if [ "$actual" != "$wanted" ]; then
  echo "exported names differ from $expected (< exported only, > expected only):"
  diff <(echo "$actual") <(echo "$wanted") || true
  exit 1
fi
echo "exports match ($(echo "$actual" | wc -l) names)"
