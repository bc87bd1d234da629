#!/usr/bin/env bash
# Times yub-cli as a whole program (not run by the tests):
#   1. push-images of 12 archives with concurrency 4 against a stub tool that takes 200 ms per
#      archive, against the ideal of 3 x 200 ms;
#   2. checksum throughput over a 1 GiB package, against xxhsum over the same files.
# Usage: bench/image-pusher/run.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build}/bin/yub-cli
[ -x "$bin" ] || { echo "build yub-cli first ($bin)" >&2; exit 1; }
work=$(mktemp -d /tmp/yub-cli-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

# --- 1. parallel push -------------------------------------------------------------------
pkg=$work/push
mkdir -p "$pkg/bundles" "$pkg/images" "$pkg/dependencies/boxtel"
cp "$bin" "$pkg/yub-cli"
for i in $(seq -w 1 12); do echo "image $i" > "$pkg/images/img-$i.tar"; done
cat > "$pkg/dependencies/boxtel/boxtel" <<'SH'
#!/bin/sh
sleep 0.2
SH
chmod +x "$pkg/dependencies/boxtel/boxtel"
runs=()
for r in 1 2 3 4 5; do
  start=$(now_ms)
  "$pkg/yub-cli" push-images --project P --username u --password p --concurrency 4 >/dev/null
  runs+=($(( $(now_ms) - start )))
done
sorted=($(printf '%s\n' "${runs[@]}" | sort -n))
# What three calls of the stub cost one after another here (start-up of sh and sleep included).
start=$(now_ms)
for i in 1 2 3; do "$pkg/dependencies/boxtel/boxtel"; done
floor=$(( $(now_ms) - start ))
echo "push: 12 archives x 200 ms, concurrency 4: runs ${runs[*]} ms; median ${sorted[2]} ms, min ${sorted[0]} ms"
echo "      ideal 600 ms; three stub calls in a row on this machine: $floor ms"

# --- 2. checksum throughput -------------------------------------------------------------
pkg=$work/sum
mkdir -p "$pkg/bundles" "$pkg/images/core" "$pkg/dependencies/boxtel"
cp "$bin" "$pkg/yub-cli"
head -c $((64 << 20)) /dev/urandom > "$pkg/bundles/operator.tar"
for i in 1 2 3 4 5 6 7; do head -c $((128 << 20)) /dev/urandom > "$pkg/images/core/img-$i.tar"; done
head -c $((64 << 20)) /dev/urandom > "$pkg/dependencies/boxtel/boxtel"
# The members in their hashing order, each walked in byte order.
mapfile -t files < <(cd "$pkg" && for m in bundles images dependencies; do find "$m" -type f | LC_ALL=C sort; done)
bytes=$(cd "$pkg" && cat "${files[@]}" | wc -c)
mib=$((bytes >> 20))
cat "$pkg"/bundles/* "$pkg"/images/core/* "$pkg"/dependencies/boxtel/* > /dev/null  # warm the page cache

best() { printf '%s\n' "$@" | sort -n | head -1; }
mbps() { awk -v b="$bytes" -v ms="$1" 'BEGIN { printf "%.0f", b / 1e6 / (ms / 1000) }'; }
ours=(); theirs=(); stream=()
for r in 1 2 3; do
  start=$(now_ms); sum=$("$pkg/yub-cli" checksum --package "$pkg" 2>/dev/null); ours+=($(( $(now_ms) - start )))
  start=$(now_ms); (cd "$pkg" && xxhsum -H1 "${files[@]}" >/dev/null 2>&1); theirs+=($(( $(now_ms) - start )))
  start=$(now_ms)
  ref=$(cd "$pkg" && for f in "${files[@]}"; do printf '%s' "$f"; cat "$f"; done | xxhsum -H1 2>/dev/null | cut -c1-16)
  stream+=($(( $(now_ms) - start )))
done
[ "$sum" = "$ref" ] || { echo "checksum $sum differs from xxhsum of the same stream $ref" >&2; exit 1; }
o=$(best "${ours[@]}"); t=$(best "${theirs[@]}"); s=$(best "${stream[@]}")
echo "checksum: ${mib} MiB in ${#files[@]} files, best of 3 (warm cache):"
echo "  yub-cli checksum:                  $o ms, $(mbps "$o") MB/s (sum $sum)"
echo "  xxhsum -H1 over the files:         $t ms, $(mbps "$t") MB/s"
echo "  names+contents piped to xxhsum -H1: $s ms, $(mbps "$s") MB/s (same digest)"
