#!/bin/bash
# Runs SHARDS copies of a fault-test program at once, each through run_private.sh (a network,
# process list and library directories of its own), sharing out INKWISE_FAULT_CYCLES between them. The replugs
# mostly wait on the device manager's delays, so the copies overlap almost fully. Without
# namespaces the copies would hear each other's kernel events: then one copy runs them all.
# Each copy's output is prefixed with its number; the run fails when any copy fails.
#   run_shards.sh SHARDS PROGRAM [ARGS...]
set -o pipefail
shards=$1
shift
total=${INKWISE_FAULT_CYCLES:-200}
here=$(dirname "$0")
if ! { [ "$(id -u)" = 0 ] && unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; }; then
  shards=1
fi
pids=()
for ((i = 0; i < shards; i++)); do
  cycles=$(( total / shards + (i < total % shards ? 1 : 0) ))
  ( INKWISE_FAULT_CYCLES=$cycles "$here/run_private.sh" "$@" 2>&1 | sed -u "s/^/[$i] /" ) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
