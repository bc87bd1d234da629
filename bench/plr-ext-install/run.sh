#!/usr/bin/env bash
# Times plr-ext installing and deleting an add-on of N defined-entity-instance elements (default
# 50), each with an element PreCreate trigger, against pellory-fake (not run by the tests). The
# reference, measured in the same run: the fake's journal of that install and delete replayed in
# order by a minimal libcurl client over one connection against a fresh fake, plus N starts of
# the trigger program from this shell. Prints both times, their ratio (goal: at most 1.5) and the
# requests per element.
#   bench/plr-ext-install/run.sh [build-dir] [N]      (build first: yub_build build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
n=${2:-50}
for b in plr-ext pellory-fake yub-bench-plr-ext-install; do
  [ -x "$build/bin/$b" ] || { echo "build $b first ($build/bin/$b)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed to seed the fake" >&2; exit 1; }
work=$(mktemp -d /tmp/plr-ext-install-bench.XXXXXX)
fakes=()
cleanup() {
  for p in "${fakes[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

# A fresh fake in folder $1, seeded; sets port and ca.
start_fake() {
  mkdir -p "$1"
  "$build/bin/pellory-fake" --dir "$1" >"$1/out" 2>&1 &
  fakes+=($!)
  for _ in $(seq 400); do [ -s "$1/port" ] && break; sleep 0.05; done
  [ -s "$1/port" ] || { echo "pellory-fake did not start" >&2; cat "$1/out" >&2; exit 1; }
  port=$(cat "$1/port")
  ca=$1/ca.pem
  curl -sS --cacert "$ca" -X POST -H 'Content-Type: application/json' --data-binary @"$work/seed.json" \
    "https://127.0.0.1:$port/_fake/seed" >/dev/null
}

# The entities of the benchmark's type that the fake holds.
entities() {
  curl -sS --cacert "$ca" "https://127.0.0.1:$port/_fake/state" |
    python3 -c 'import json,sys; print(sum(e.get("entityType")=="urn:nebrix:type:acme:bench:1.0.0" for e in json.load(sys.stdin)["entities"]))'
}

"$build/bin/yub-bench-plr-ext-install" prepare "$work" "$n"

# --- plr-ext --------------------------------------------------------------------------------
start_fake "$work/fake1"
conn=(--host 127.0.0.1 --port "$port" --username admin --password pw --certificate-file "$ca")
instance=(--name a1 --encryption-key bench-key)
export PLR_EXT_DISABLE_DORVIK=true
cd "$work/solution"
t0=$(now_ms)
"$build/bin/plr-ext" create instance "${conn[@]}" "${instance[@]}" --no-progress >"$work/create.out" 2>&1 ||
  { echo "create instance failed:" >&2; cat "$work/create.out" >&2; exit 1; }
create_ms=$(( $(now_ms) - t0 ))
made=$(entities)
t0=$(now_ms)
"$build/bin/plr-ext" delete instance "${conn[@]}" "${instance[@]}" --no-progress >"$work/delete.out" 2>&1 ||
  { echo "delete instance failed:" >&2; cat "$work/delete.out" >&2; exit 1; }
delete_ms=$(( $(now_ms) - t0 ))
ours=$(( create_ms + delete_ms ))
left=$(entities)
[ "$made" = "$n" ] && [ "$left" = 0 ] ||
  { echo "the install made $made entities of $n, the delete left $left" >&2; exit 1; }
cd "$work"

# --- reference ------------------------------------------------------------------------------
cp "$work/fake1/journal.jsonl" "$work/journal.jsonl"
start_fake "$work/fake2"
read -r sent replay_ms failed connects refused < <("$build/bin/yub-bench-plr-ext-install" replay "$work/journal.jsonl" "$port" "$ca")
[ "$failed" = 0 ] || { echo "the replay lost $failed of $sent requests" >&2; exit 1; }
start=$(now_ms)
for _ in $(seq "$n"); do "$work/solution/hook/linux" <"$work/trigger.json"; done
starts_ms=$(( $(now_ms) - start ))
ref=$(( replay_ms + starts_ms ))

echo "plr-ext create + delete instance, $n elements with a PreCreate trigger each:"
echo "  plr-ext:   $ours ms (create $create_ms ms, delete $delete_ms ms)"
echo "  reference: $ref ms ($sent journal requests replayed over $connects connection(s): $replay_ms ms," \
     "$refused of them answered 4xx/5xx; $n trigger program starts: $starts_ms ms)"
awk -v o="$ours" -v r="$ref" -v s="$sent" -v n="$n" \
  'BEGIN { printf "  ratio %.2f (goal 1.5 at most); %.1f requests per element\n", o / r, s / n }'
