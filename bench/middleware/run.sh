#!/usr/bin/env bash
# Middleware figures: (1) start-to-ready of the stand-in, run with the command line the keeper
# builds (exec java ... -jar <Path>/zomi.jar, plain HTTP), until GET /api/v1/core answers 200;
# (2) the keeper's CPU time while idle with auto-start on (heartbeat 1 s, nothing configured, so
# every beat runs the process probe and the validation).
# Usage: bench/middleware/run.sh [build-dir] [idle-seconds]
set -euo pipefail
build=${1:-build}; idle=${2:-30}
jar=$build/testing/middleware-standin.jar
[ -f "$jar" ] || { echo "build the tests first ($jar missing)" >&2; exit 1; }
dir=$(mktemp -d); trap 'kill -9 ${java_pid:-} ${keeper_pid:-} 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/conf" "$dir/log/keeper"; cp "$jar" "$dir/zomi.jar"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'zomi.system.info = B64:AAAAAAAAAAAAAAAAAAAAAA==\n' > "$dir/conf/halvek-zomi.conf"
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  (cd "$dir" && exec env -i sh -c "exec java -Dlog4j2.formatMsgNoLookups=true -jar '$dir/zomi.jar' --wendle.profiles.active=prod '--security.require-ssl=false' '--server.port=$port'") &
  java_pid=$!
  until curl -fs "http://127.0.0.1:$port/api/v1/core" >/dev/null; do sleep 0.01; done
  echo "start-to-ready run $i: $(( ($(date +%s%N) - start) / 1000000 )) ms"
  kill -9 $java_pid; wait $java_pid 2>/dev/null || true
done
rm -f "$dir/conf/halvek-zomi.conf"
kp=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
wp=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/bin/yub-keeper" -IP 127.0.0.1 -Port "$kp" -WebPort "$wp" -Heartbeat 1 -AutoStart -Path "$dir" &
keeper_pid=$!
sleep 3
t0=$(awk '{print $14+$15+$16+$17}' /proc/$keeper_pid/stat); sleep "$idle"; t1=$(awk '{print $14+$15+$16+$17}' /proc/$keeper_pid/stat)
hz=$(getconf CLK_TCK)
echo "keeper idle CPU with its probes (heartbeat 1 s, auto-start on): $(( (t1 - t0) * 1000 / hz )) ms over ${idle} s"
