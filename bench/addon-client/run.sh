#!/usr/bin/env bash
# The add-on client figures with their references in the same run (build first: yub_build build):
# whole-collection reads against one page at a time, TransferWithProgress against curl -T of the
# same 256 MiB file to the same fake, a 50-poll task wait against its ideal, and UploadTemplateFile of
# an OVA with two 64 MiB disks against curl PUTting the same three files one after another.
#   bench/addon-client/run.sh [build-dir] [extra google-benchmark flags]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
[ $# -gt 0 ] && shift
bin=$build/bin/yub-bench-addon-client
[ -x "$bin" ] || { echo "build yub-bench-addon-client first ($bin)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed for the upload reference" >&2; exit 1; }
echo "curl: $(curl --version | head -1)"
"$bin" "$@"
