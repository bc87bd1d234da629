#!/usr/bin/env bash
# The idle keeper, in one run: CPU time over <idle> seconds with auto-start on and a heartbeat of
# 1 s (nothing configured, so every beat runs the middleware probe and the validation), then the
# resident memory of each keeper next to the minimal gRPC server of bench/keeper-rpc. Further
# keeper binaries (an earlier build, say) run side by side with the same settings, so that all
# figures come from the same minutes of the machine. CPU time: the kernel's tick counts of the
# keeper and of the programs it started and collected (/proc/<pid>/stat), and the scheduler's
# exact run time of its threads (/proc/<pid>/task/*/schedstat; not the programs it starts).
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
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Ports first: a command substitution on the line of a background command runs in the process
# that becomes the keeper, whose counts would then hold it.
for i in "${!keepers[@]}"; do
  mkdir -p "$work/$i/log" "$work/$i/conf"
  port=$(free_port); web=$(free_port)
  "${keepers[$i]}" -IP 127.0.0.1 -Port "$port" -WebPort "$web" -Heartbeat 1 -AutoStart -Path "$work/$i" \
    >/dev/null 2>&1 &
  pids+=($!)
done
port=$(free_port)
"$ref" "$port" >/dev/null 2>&1 &
ref_pid=$!
pids+=($ref_pid)
sleep 3
declare -a t0 r0
for i in "${!keepers[@]}"; do t0[$i]=$(cpu_ticks "${pids[$i]}"); r0[$i]=$(run_ns "${pids[$i]}"); done
sleep "$idle"
hz=$(getconf CLK_TCK)
echo "processes on the machine: $(ls /proc | grep -c '^[0-9]'); cores: $(nproc); idle: $idle s"
for i in "${!keepers[@]}"; do
  ticks_ms=$(( ($(cpu_ticks "${pids[$i]}") - t0[$i]) * 1000 / hz ))
  run_ms=$(( ($(run_ns "${pids[$i]}") - r0[$i]) / 1000000 ))
  awk -v k="${keepers[$i]}" -v rm="$run_ms" -v tm="$ticks_ms" -v s="$idle" -v rss="$(rss_kb "${pids[$i]}")" -v ref="$(rss_kb "$ref_pid")" \
    'BEGIN {
       printf "%s\n  idle CPU with the programs it starts: %d ms (%.2f%% of a core, goal <= 1%%); its threads alone: %d ms (%.2f%%)\n", k, tm, tm / (s * 10), rm, rm / (s * 10)
       printf "  RSS %.1f MB, %.2fx the reference server'"'"'s %.1f MB (goal <= 1.3x)\n", rss / 1024, rss / ref, ref / 1024 }'
done

