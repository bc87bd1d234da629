#!/usr/bin/env bash
# Keeps every core busy for a while, to find tests that pass only on an idle machine. Not run by
# CI. Each worker is a shell busy loop that `timeout` ends, so the load stops by itself.
#   testing/cpu_hog.sh SECONDS [-j WORKERS]                 load for SECONDS
#   testing/cpu_hog.sh SECONDS [-j WORKERS] -- COMMAND...   run COMMAND under the load; the load
#                                                           ends with it (or after SECONDS)
# WORKERS defaults to the number of cores. Exits with COMMAND's status when one is given.
set -euo pipefail

usage() { echo "usage: testing/cpu_hog.sh SECONDS [-j WORKERS] [-- COMMAND...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
secs=$1
shift
[[ $secs =~ ^[0-9]+$ ]] && [ "$secs" -gt 0 ] || usage
workers=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    -j) workers=${2:-}; [[ $workers =~ ^[0-9]+$ ]] || usage; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done

pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
}
trap stop EXIT
for ((i = 0; i < workers; i++)); do
  timeout "$secs" sh -c 'while :; do :; done' &
  pids+=($!)
done
echo "cpu_hog: $workers busy workers for at most $secs s" >&2

if [ $# -gt 0 ]; then
  set +e
  "$@"
  status=$?
  set -e
  exit $status
fi
wait "${pids[@]}" 2>/dev/null || true
