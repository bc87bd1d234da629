#!/usr/bin/env bash
# labels_select.sh CTEST BUILD_DIR LABEL...: every label the tree declares selects at least one
# test with `ctest -L`. Prints each label with the tests it selects; fails on a label that
# selects none (a label lost on its way to the test's properties).
set -uo pipefail
ctest=$1
build=$2
shift 2
failed=0
for label in "$@"; do
  # -L takes a regular expression: anchored, "a" does not select the tests of "a-b".
  out=$("$ctest" --test-dir "$build" -N -L "^${label}\$") || { echo "$label: ctest failed"; failed=1; continue; }
  tests=$(sed -n 's/^ *Test *#[0-9]*: //p' <<<"$out")
  n=$(grep -c . <<<"$tests")
  echo "$label: $n"
  if [ "$n" -eq 0 ]; then
    echo "  selects no test"
    failed=1
  else
    sed 's/^/  /' <<<"$tests"
  fi
done
exit $failed
