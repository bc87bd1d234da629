#!/usr/bin/env bash
# readme_session.sh SOURCE_DIR BIN_DIR NAME [LIMIT_S]: runs the README's session NAME as written
# (the shell block after the line "<!-- session: NAME -->"), from the checkout, with BIN_DIR
# first on PATH, under `bash -e -o pipefail` and a time limit (default 180 s). The session runs
# in a process group of its own, which is ended afterwards whatever the session left running;
# its temporary files go to a private TMPDIR, removed at the end. Fails when the block is
# missing or empty, or when the session fails or runs out of time.
set -uo pipefail
src=$1 bin=$2 name=$3 limit=${4:-180}
work=$(mktemp -d)
cleanup() {
  [ -n "${pid:-}" ] && kill -TERM -- "-$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The block: from the marker's next fenced line up to the fence that closes it.
awk -v marker="<!-- session: $name -->" '
  $0 == marker { found = 1; next }
  found == 1 && /^```/ { found = 2; next }
  found == 2 && /^```/ { exit }
  found == 2 { print }
' "$src/README.md" >"$work/session.sh"
if ! grep -q '[^[:space:]]' "$work/session.sh"; then
  echo "README.md has no session \"$name\"" >&2
  exit 1
fi
mkdir "$work/tmp"
cd "$src"
# setsid: the session leads a new process group, so that its stand-ins can be ended with it.
PATH="$bin:$PATH" TMPDIR="$work/tmp" \
  setsid timeout --foreground -k 5 "$limit" bash -e -o pipefail -x "$work/session.sh" </dev/null &
pid=$!
wait "$pid"
status=$?
[ $status -eq 124 ] && echo "session \"$name\" ran longer than $limit s" >&2
exit $status
