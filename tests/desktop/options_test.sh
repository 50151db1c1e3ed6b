#!/bin/sh
# KDInkwise --help and --version print and end with 0 without serving (not even the
# single-instance check or the log); an unknown option prints the usage on standard error and
# ends with 2.
#   options_test.sh KDINKWISE
set -u
program=$1
work=$(mktemp -d /tmp/inkwise-options-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fail=0
expect() {  # expect NAME STATUS PATTERN-ON-STDOUT PATTERN-ON-STDERR ARGS... ('' : anything)
  name=$1 status=$2 out=$3 err=$4
  shift 4
  # No display and a private state directory: a program that served would leave a log there.
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
    timeout 10 "$program" "$@" >"$work/out" 2>"$work/err"
  got=$?
  if [ "$got" != "$status" ]; then echo "$name: exit status $got, expected $status"; fail=1; fi
  if [ -n "$out" ]; then grep -q -- "$out" "$work/out" || { echo "$name: stdout lacks '$out':"; cat "$work/out"; fail=1; }; fi
  if [ -n "$err" ]; then grep -q -- "$err" "$work/err" || { echo "$name: stderr lacks '$err':"; cat "$work/err"; fail=1; }; fi
  if [ -e "$work/state" ] || [ -e "$work/run" ]; then echo "$name: the program started serving"; fail=1; fi
}
expect help 0 '^Usage: KDInkwise \[--no-tray\]' '' --help
expect help-with-no-tray 0 '--version' '' --no-tray --help
expect version 0 '^KDInkwise [0-9][0-9.]*$' '' --version
expect unknown 2 '' "unknown option '--bogus'" --bogus
expect unknown-after-no-tray 2 '' '^Usage: KDInkwise' --no-tray -x
[ "$fail" = 0 ] && echo "options_test: every case held"
exit "$fail"
