#!/bin/bash
# Fails when a shipped program or library defines a function that the C library defines too (recv,
# send, read, open, malloc, ...): such a definition takes the C library's place for the whole
# process, every library in it included. The C library's own dynamic symbols are the reference.
# Usage: check_no_libc_definitions.sh <program or library>...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 <elf>..." >&2; exit 2; }
command -v nm >/dev/null || { echo "nm is missing (binutils)" >&2; exit 1; }
# The C library the first file is linked against, as the dynamic loader finds it.
libc=$(ldd "$1" | awk '$1 == "libc.so.6" { print $3 }')
[ -n "$libc" ] && [ -r "$libc" ] || { echo "cannot find the C library $1 is linked against" >&2; exit 1; }
# Functions only (text, weak and indirect symbols): a program that reads stdout or stderr holds a
# copy of them by design.
names() { nm -D --defined-only "$1" | awk '$2 ~ /^[TWi]$/ { sub(/@.*/, "", $3); print $3 }' | sort -u; }
libc_names=$(names "$libc")
[ "$(echo "$libc_names" | wc -l)" -gt 1000 ] || { echo "$libc: too few dynamic symbols, not the C library?" >&2; exit 1; }
failed=0
for elf in "$@"; do
  [ -r "$elf" ] || { echo "$elf: missing" >&2; failed=1; continue; }
  both=$(comm -12 <(names "$elf") <(echo "$libc_names"))
  if [ -n "$both" ]; then
    echo "$elf defines what $libc defines:"
    echo "$both" | sed 's/^/  /'
    failed=1
  else
    echo "$elf: no C library function defined"
  fi
done
exit $failed
