"""Drives python3-kubernetes against a fake API server for the C++ tests.

watch KUBECONFIG NS: lists ConfigMaps, prints "READY", then prints "<TYPE> <name>" for each
event of a watch from the list's resourceVersion until a DELETED arrives.
objects KUBECONFIG NS: a Secret written with string_data reads back base64 in data, and a
Lease replaced with a stale resourceVersion raises 409; prints what it saw.
namespaces KUBECONFIG NS: makes namespace NS, then prints "<code> <reason> <message>" for a
missing ConfigMap in NS, a ConfigMap created in the missing namespace "nope" and one named
"Op_8!" in NS.
"""
import base64
import json
import sys

from kubernetes import client, config, watch
from kubernetes.client.rest import ApiException


def main():
    mode, kubeconfig, ns = sys.argv[1:4]
    config.load_kube_config(config_file=kubeconfig)
    core = client.CoreV1Api()
    if mode == "watch":
        listed = core.list_namespaced_config_map(ns)
        print("READY", flush=True)
        w = watch.Watch()
        for event in w.stream(core.list_namespaced_config_map, ns,
                              resource_version=listed.metadata.resource_version, timeout_seconds=60):
            print(event["type"], event["object"].metadata.name, flush=True)
            if event["type"] == "DELETED":
                w.stop()
        return
    if mode == "namespaces":
        core.create_namespace(client.V1Namespace(metadata=client.V1ObjectMeta(name=ns)))
        attempts = [
            lambda: core.read_namespaced_config_map("nosuch", ns),
            lambda: core.create_namespaced_config_map(
                "nope", client.V1ConfigMap(metadata=client.V1ObjectMeta(name="x"))),
            lambda: core.create_namespaced_config_map(
                ns, client.V1ConfigMap(metadata=client.V1ObjectMeta(name="Op_8!"))),
        ]
        for attempt in attempts:
            try:
                attempt()
                print("ACCEPTED", flush=True)
            except ApiException as e:
                body = json.loads(e.body)
                print(e.status, body["reason"], body["message"], flush=True)
        return
    secret = client.V1Secret(metadata=client.V1ObjectMeta(name="py-secret"),
                             string_data={"password": "s3cret"})
    core.create_namespaced_secret(ns, secret)
    back = core.read_namespaced_secret("py-secret", ns)
    print("SECRET", back.data["password"], base64.b64decode(back.data["password"]).decode(),
          back.string_data, flush=True)
    leases = client.CoordinationV1Api()
    lease = client.V1Lease(metadata=client.V1ObjectMeta(name="py-lease"),
                           spec=client.V1LeaseSpec(holder_identity="a", lease_duration_seconds=15))
    created = leases.create_namespaced_lease(ns, lease)
    fresh = leases.read_namespaced_lease("py-lease", ns)
    fresh.spec.holder_identity = "b"
    leases.replace_namespaced_lease("py-lease", ns, fresh)
    created.spec.holder_identity = "c"
    try:
        leases.replace_namespaced_lease("py-lease", ns, created)
        print("LEASE replaced", flush=True)
    except ApiException as e:
        print("LEASE", e.status, flush=True)
    print("HOLDER", leases.read_namespaced_lease("py-lease", ns).spec.holder_identity, flush=True)


if __name__ == "__main__":
    main()
