#!/usr/bin/env bash
# The idle keeper, in one run: CPU time over <idle> seconds with auto-start on and a heartbeat of
# 1 s (nothing configured, so every beat runs the middleware probe and the validation), then the
# resident memory of each keeper next to the minimal gRPC server of bench/keeper-rpc. Further
# keeper binaries (an earlier build, say) run side by side with the same settings, so that all
# figures come from the same minutes of the machine. CPU time is perf's task clock (the keeper's
# threads and the programs it starts) where perf is installed, and the kernel's tick counts
# (/proc/<pid>/stat, children included) in any case; on a busy virtual machine the tick counts
# charge a waking process with much of its neighbours' time.
#   bench/keeper-idle/run.sh [build-dir] [idle-seconds] [other yub-keeper ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
idle=${2:-30}
shift $(( $# > 2 ? 2 : $# ))
keepers=("$build/bin/yub-keeper" "$@")
ref=$build/bin/yub-bench-ref-server
for k in "${keepers[@]}" "$ref"; do [ -x "$k" ] || { echo "missing $k (build it first)" >&2; exit 1; }; done
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14+$15+$16+$17}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

for i in "${!keepers[@]}"; do
  mkdir -p "$work/$i/log" "$work/$i/conf"
  "${keepers[$i]}" -IP 127.0.0.1 -Port "$(free_port)" -WebPort "$(free_port)" -Heartbeat 1 -AutoStart \
    -Path "$work/$i" >/dev/null 2>&1 &
  pids+=($!)
done
"$ref" "$(free_port)" >/dev/null 2>&1 &
ref_pid=$!
pids+=($ref_pid)
sleep 3
declare -a t0
perf=$(command -v perf || true)
for i in "${!keepers[@]}"; do
  t0[$i]=$(cpu_ticks "${pids[$i]}")
  if [ -n "$perf" ]; then
    "$perf" stat -x, -e task-clock -o "$work/perf.$i" -p "${pids[$i]}" -- sleep "$idle" >/dev/null 2>&1 &
  fi
done
sleep "$idle"
wait_perf=0
while [ -n "$perf" ] && [ $wait_perf -lt 50 ] && ! grep -qs task-clock "$work/perf.$(( ${#keepers[@]} - 1 ))"; do
  sleep 0.1; wait_perf=$(( wait_perf + 1 ))
done
hz=$(getconf CLK_TCK)
echo "processes on the machine: $(ls /proc | grep -c '^[0-9]'); cores: $(nproc); idle: $idle s"
for i in "${!keepers[@]}"; do
  ticks_ms=$(( ($(cpu_ticks "${pids[$i]}") - t0[$i]) * 1000 / hz ))
  perf_ms=$(awk -F, '/task-clock/ {printf "%d", $1}' "$work/perf.$i" 2>/dev/null || true)
  awk -v k="${keepers[$i]}" -v pm="${perf_ms:--1}" -v tm="$ticks_ms" -v s="$idle" -v rss="$(rss_kb "${pids[$i]}")" -v ref="$(rss_kb "$ref_pid")" \
    'BEGIN {
       printf "%s\n  idle CPU: ", k
       if (pm >= 0) printf "task clock %d ms (%.2f%% of a core, goal <= 1%%), ", pm, pm / (s * 10)
       printf "ticks %d ms (%.2f%%)\n", tm, tm / (s * 10)
       printf "  RSS %.1f MB, %.2fx the reference server'"'"'s %.1f MB (goal <= 1.3x)\n", rss / 1024, rss / ref, ref / 1024 }'
done
