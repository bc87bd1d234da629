#!/usr/bin/env bash
# sign.sh DEST: copies both versions of the sample add-on into DEST and signs them for a Pellory
# stand-in, with one vendor made on the spot (plr-ext-sign, built with the tests, on PATH or in
# build/bin), so that 1.1.0 can upgrade an instance of 1.0.0. Prints the two folders.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: sign.sh DEST}
sign=$(command -v plr-ext-sign || echo "$here/../../build/bin/plr-ext-sign")
mkdir -p "$dest"
for v in notes-1.0.0 notes-1.1.0; do
  rm -rf "${dest:?}/$v"
  cp -r "$here/$v" "$dest/$v"
done
"$sign" "$dest/notes-1.0.0" "$dest/notes-1.1.0"
echo "$dest/notes-1.0.0"
echo "$dest/notes-1.1.0"
