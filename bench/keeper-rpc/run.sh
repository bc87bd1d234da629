#!/usr/bin/env bash
# Keeper RPC figures, side by side with the reference (build first: yub_build build).
#   bench/keeper-rpc/run.sh [build-dir] [runs]
# 1. whole-process wall time of `yub args show` (dynamic and static) and of the one-shot
#    reference client, interleaved, median of <runs>;
# 2. 8 clients, a channel each, 20000 unary calls in all: keeper TestRPC vs reference Ping;
# 3. resident memory of the idle keeper and the idle reference server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
runs=${2:-41}
bin=$build/bin
work=$(mktemp -d)
trap 'kill $keeper_pid $ref_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/log" "$work/conf"
kport=$(free_port); wport=$(free_port); rport=$(free_port)
"$bin/yub-keeper" -Path "$work" -Port "$kport" -WebPort "$wport" >/dev/null 2>&1 &
keeper_pid=$!
"$bin/yub-bench-ref-server" "$rport" &
ref_pid=$!
for _ in $(seq 100); do
  "$bin/yub" --port "$kport" args show >/dev/null 2>&1 && "$bin/yub-bench-ref-client" "$rport" 2>/dev/null && break
  sleep 0.1
done
sleep 1
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
keeper_idle=$(rss $keeper_pid); ref_idle=$(rss $ref_pid)

python3 - "$runs" "$bin" "$kport" "$rport" <<'PY'
import statistics, subprocess, sys, time
runs, bin, kport, rport = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
cmds = {
    "yub args show (dynamic)": [f"{bin}/yub", "--port", kport, "args", "show"],
    "yub args show (static)": [f"{bin}/yub-static", "--port", kport, "args", "show"],
    "reference one-shot client": [f"{bin}/yub-bench-ref-client", rport],
}
times = {k: [] for k in cmds}
for _ in range(runs):
    for name, argv in cmds.items():
        t0 = time.perf_counter()
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times[name].append((time.perf_counter() - t0) * 1000)
        if r.returncode != 0:
            sys.exit(f"{name} failed with status {r.returncode}")
ref = statistics.median(times["reference one-shot client"])
print(f"whole-process wall time, median of {runs} (ms):")
for name, ts in times.items():
    m = statistics.median(ts)
    print(f"  {name:28s} {m:7.1f}   ({m / ref:.2f}x reference)")
PY

echo "8 clients, 20000 calls:"
"$bin/yub-bench-rpc-load" keeper "$kport" 8 20000 | sed 's/^/  /'
"$bin/yub-bench-rpc-load" ref "$rport" 8 20000 | sed 's/^/  /'
echo "idle resident memory (KB): keeper $keeper_idle, reference server $ref_idle"
echo "after the load (KB):       keeper $(rss $keeper_pid), reference server $(rss $ref_pid)"
