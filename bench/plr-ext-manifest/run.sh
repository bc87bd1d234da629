#!/usr/bin/env bash
# Times plr-ext reading large solution manifests (not run by the tests): a solution folder whose
# manifest.yaml declares N inputs (each becomes a flag of create, delete and upgrade instance),
# and one whose description is M MB long. Each case runs `plr-ext version` in the folder, which
# reads the manifest and declares every command's flags before it prints; the wall time, the CPU
# time (user and system: the figure to compare on a busy machine) and the peak resident memory of
# the run are printed, with its exit status and the first line of its error output (a manifest
# over the size limit is refused).
#   bench/plr-ext-manifest/run.sh [build-dir]       (build first: cmake --build build --target plr-ext)
#   PLR_EXT=/path/to/plr-ext bench/plr-ext-manifest/run.sh   (another binary, e.g. an older build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
bin=${PLR_EXT:-$build/bin/plr-ext}
[ -x "$bin" ] || { echo "build plr-ext first ($bin)" >&2; exit 1; }
work=$(mktemp -d /tmp/plr-ext-manifest-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

head_yaml='name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB'

inputs() {  # folder, count
  mkdir -p "$1"
  { echo "$head_yaml"; echo "inputs:"
    python3 -c "import sys
for i in range(int(sys.argv[1])): print(f'  - name: input{i}\n    description: Input number {i}')" "$2"
  } >"$1/manifest.yaml"
}

description() {  # folder, megabytes
  mkdir -p "$1"
  { echo "$head_yaml"; printf 'description: '
    python3 -c "import sys; sys.stdout.write('x' * (int(sys.argv[1]) * 1000000 - 1) + '\n')" "$2"
  } >"$1/manifest.yaml"
}

run() {  # label, folder
  local t0 t1 rc
  t0=$(date +%s%N)
  set +e
  (cd "$2" && PLR_EXT_DISABLE_DORVIK=true /usr/bin/time -f '%M %U %S' -o "$work/rss" timeout 600 "$bin" version \
      >"$work/out" 2>"$work/err")
  rc=$?
  set -e
  t1=$(date +%s%N)
  read -r rss user sys < <(tail -1 "$work/rss")
  printf '%-26s wall %7.2f s  cpu %7.2f s  %5d MB  exit %d  %s\n' "$1" "$(echo "($t1 - $t0) / 1000000000" | bc -l)" \
    "$(echo "$user + $sys" | bc -l)" $(( rss / 1024 )) "$rc" "$(head -c 120 "$work/err" | head -1)"
}

echo "plr-ext: $bin"
for n in 5000 40000; do inputs "$work/in$n" "$n"; run "$n inputs ($(( $(stat -c %s "$work/in$n/manifest.yaml") / 1024 )) KB)" "$work/in$n"; done
for mb in 2 8 50; do description "$work/d$mb" "$mb"; run "description of $mb MB" "$work/d$mb"; done
