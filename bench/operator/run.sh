#!/usr/bin/env bash
# yub-operator figures: (1) time from an entity change in the Pellory fake (a new, already
# validated configuration) to the Deployment applied with it, against the watch interval;
# (2) resident memory and idle CPU of the operator with one app, next to yub-fake-apiserver's own.
# Runs the built programs: pellory-fake, yub-fake-apiserver and yub-operator, on loopback.
# Usage: bench/operator/run.sh [build-dir] [watch-interval-seconds] [changes] [idle-seconds]
set -euo pipefail
build=${1:-build}; interval=${2:-2}; changes=${3:-10}; idle=${4:-30}
bin=$build/bin
for p in yub-operator yub-fake-apiserver pellory-fake; do
  [ -x "$bin/$p" ] || { echo "build $p first ($bin/$p missing)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'kill ${op_pid:-} ${api_pid:-} ${plr_pid:-} 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14+$15) * 1000 / hz)}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

"$bin/yub-fake-apiserver" --groups cert-manager,contour,yubrel >"$dir/api.out" &
api_pid=$!
until grep -q listening "$dir/api.out" 2>/dev/null; do sleep 0.05; done
api=$(sed -n 's/^listening on //p' "$dir/api.out")
mkdir -p "$dir/plr"
"$bin/pellory-fake" --dir "$dir/plr" &
plr_pid=$!
until [ -s "$dir/plr/port" ]; do sleep 0.05; done
plr=https://127.0.0.1:$(cat "$dir/plr/port")

cat >"$dir/kubeconfig" <<KC
apiVersion: v1
kind: Config
clusters: [{name: fake, cluster: {server: "$api"}}]
users: [{name: u, user: {}}]
contexts: [{name: c, context: {cluster: fake, user: u, namespace: plr-yub}}]
current-context: c
KC
cat >"$dir/config.yaml" <<CFG
apiVersion: yubrel.halvek.io/v1alpha1
kind: OperatorConfig
syncPeriod: 10m
leaderElection: {leaderElect: true, resourceName: yub-operator-lock, resourceNamespace: plr-yub}
metrics: {bindAddress: "127.0.0.1:0"}
health: {healthProbeBindAddress: "127.0.0.1:0"}
clusterID: bench
yubNamespace: plr-yub
reconciliationInterval: 1m
rdeInstanceName: bench
clusterName: bench
plr: {url: "$plr", insecure: true, timeout: 30s, tokenExpiration: 1h, org: System, enabled: true,
      watchIntervals: {YUBApp: ${interval}s}}
CFG
version=$( ("$bin/yub-operator" -log-devel=false -config /nonexistent 2>&1 || true) | python3 -c '
import json, sys
for line in sys.stdin:
    try:
        r = json.loads(line)
    except ValueError:
        continue
    if r.get("msg") == "Build info":
        print(r["version"]); break')
id=urn:nebrix:entity:halvek:yubRel:1.0.0:b3nch
deployment=$api/apis/apps/v1/namespaces/plr-yub/deployments/plr-yub-server-b3nch
# The entity as stored now with configuration and validation set to uid $1 (the first time: new).
entity_with() {
  python3 - "$1" "$version" "$id" "$plr" <<'PY'
import base64, json, ssl, sys, urllib.request
uid, version, eid, plr = sys.argv[1:5]
enc = lambda s: "enc:" + base64.b64encode(s.encode()).decode()
spec = {"s3Replicas": 1, "managementReplicas": 1,
        "s3Endpoint": {"url": "https://s3.bench.example", "region": "us-west-2"}, "adminEndpoint": {"url": ""},
        "plr": {"endpoint": "https://elsewhere.example", "clientName": "yub", "refreshToken": enc("rt")},
        "tls": {"tlsSource": "SELFSIGNED"},
        "database": {"configType": "external", "hostname": "db.example", "port": 5432, "dbName": "yub",
                     "username": "yub", "password": enc("pw"), "sslMode": "DISABLE"},
        "currentPlatform": "amazon",
        "platforms": [{"platform": "amazon", "accessKey": enc("AKID"), "secretKey": enc("sk"), "region": "eu-1"}]}
ctx = ssl._create_unverified_context()
state = json.load(urllib.request.urlopen(plr + "/_fake/state", context=ctx))
record = next((e for e in state.get("entities", []) if e.get("id") == eid), None)
if record is None:
    record = {"id": eid, "entityType": "urn:nebrix:type:halvek:yubRel:1.0.0", "name": "bench",
              "entity": {"productInfo": {"operatorVersion": version, "serverVersion": "3.0.1",
                                         "serverImageRepository": "registry.example/yub"},
                         "requestedDeletionDate": None, "service": {}}}
record["entity"]["configuration"] = {"uid": uid, "spec": spec}
record["entity"]["validation"] = {"configurationReference": uid, "conditions": [], "spec": spec}
print(json.dumps({"entities": [record]}))
PY
}
seed() { curl -fsk -X POST -H 'Content-Type: application/json' --data-binary @- "$plr/_fake/seed" >/dev/null; }
applied() { curl -fs "$deployment" 2>/dev/null | grep -q "\"plr-yub-$1\""; }

entity_with cfg-0 | seed
PLR_BASIC_AUTH=$(printf 'admin@System:pw' | base64 -w0) "$bin/yub-operator" -config "$dir/config.yaml" \
  -kubeconfig "$dir/kubeconfig" -log-devel=false -log-level=error 2>"$dir/op.err" &
op_pid=$!
until applied cfg-0; do sleep 0.05; kill -0 $op_pid || { cat "$dir/op.err" >&2; exit 1; }; done
echo "watch interval: ${interval} s; goal: applied within $(( interval + 1 )) s of the change"
total=0; worst=0
for i in $(seq 1 "$changes"); do
  sleep 0.$(( RANDOM % 10 ))  # the change lands anywhere in the poll cycle
  entity_with "cfg-$i" | seed
  t0=$(now_ms)
  until applied "cfg-$i"; do sleep 0.02; done
  ms=$(( $(now_ms) - t0 ))
  total=$(( total + ms )); [ $ms -gt $worst ] && worst=$ms
  echo "change $i: Deployment applied after $ms ms"
done
echo "change to applied Deployment: mean $(( total / changes )) ms, worst $worst ms (interval $(( interval * 1000 )) ms)"

sleep 3
o0=$(cpu_ms $op_pid); a0=$(cpu_ms $api_pid); sleep "$idle"; o1=$(cpu_ms $op_pid); a1=$(cpu_ms $api_pid)
echo "idle over ${idle} s with one app: yub-operator CPU $(( o1 - o0 )) ms, RSS $(( $(rss_kib $op_pid) / 1024 )) MiB;" \
  "yub-fake-apiserver CPU $(( a1 - a0 )) ms, RSS $(( $(rss_kib $api_pid) / 1024 )) MiB"
