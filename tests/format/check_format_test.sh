#!/bin/bash
# scripts/check-format on a scratch checkout with the tree's .clang-format: passes while every
# file is laid out, fails naming the one file that is not (and only it), passes again once
# clang-format -i has fixed it.
#   check_format_test.sh SOURCE_DIR
set -u
src=$1
check=$src/scripts/check-format
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cd "$work" || exit 1
git init -q . || { echo "FAIL: git init"; exit 1; }
cp "$src/.clang-format" .
cat >good.cpp <<'CPP'
// Laid out as .clang-format says.
int Twice(int x) { return 2 * x; }
CPP
mkdir sub
cat >sub/good.h <<'CPP'
#pragma once

int Twice(int x);
CPP
git add .

out=$("$check" "$work" 2>&1) || fail "a laid-out tree is refused: $out"

printf 'int  Thrice( int x ){return 3*x;}\n' >sub/bad.h
git add sub/bad.h
if out=$("$check" "$work" 2>&1); then
  fail "a mis-formatted file passes: $out"
else
  grep -q '^  sub/bad.h$' <<<"$out" || fail "the mis-formatted file is not named: $out"
  grep -q '^  .*good' <<<"$out" && fail "a laid-out file is named: $out"
fi

clang-format -i sub/bad.h
out=$("$check" "$work" 2>&1) || fail "the fixed tree is refused: $out"

[ "$failures" -eq 0 ] && echo "PASS" || exit 1
