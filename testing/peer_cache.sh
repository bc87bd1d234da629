#!/usr/bin/env bash
# peer_cache.sh KIND SOURCE OUT: makes a test peer from one source file as OUT, through a folder
# outside the build keyed by the source, the toolchain and this recipe, so that a second build
# folder or clone builds none.
#   KIND jar  a jar of one Java class with its main (the JDK's javac and jar)
#   KIND go   a one-file Go program, standard library only, built offline
#   YUBREL_PEER_CACHE  the folder (default /var/cache/yubrel-peers); where it cannot be written,
#                      a folder beside OUT
set -euo pipefail
kind=$1
src=$2
out=$3
recipe=1
name=$(basename "$src")
stem=${name%.*}
case $kind in
  jar) tool="$(javac -version 2>&1) $(jar --version 2>&1)" ;;
  go) tool=$(go version) ;;
  *) echo "peer_cache.sh: unknown kind $kind" >&2; exit 2 ;;
esac
key=$( { printf 'kind=%s recipe=%s tool=%s\n' "$kind" "$recipe" "$tool"; cat "$src"; } |
  sha256sum | cut -c1-16)

cache=${YUBREL_PEER_CACHE:-/var/cache/yubrel-peers}
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache=$(dirname "$out")/.peer-cache
  mkdir -p "$cache"
fi
entry=$cache/$kind-$stem-$key

if [ ! -e "$entry/.complete" ]; then
  exec 8>"$cache/.lock-$kind-$stem-$key"
  flock 8
  if [ ! -e "$entry/.complete" ]; then
    rm -rf "$entry.tmp"
    mkdir -p "$entry.tmp"
    case $kind in
      jar)
        javac -d "$entry.tmp/classes" "$src"
        jar --create --file "$entry.tmp/peer" --main-class "$stem" -C "$entry.tmp/classes" .
        rm -rf "$entry.tmp/classes" ;;
      go)
        # No network and no module lookups: the program uses the standard library only.
        (cd "$entry.tmp" && env GOCACHE="$entry.tmp/gocache" GOPATH="$entry.tmp/gopath" \
          GO111MODULE=off GOTOOLCHAIN=local GOPROXY=off GOFLAGS= CGO_ENABLED=0 \
          go build -o "$entry.tmp/peer" "$src")
        chmod -R u+w "$entry.tmp/gopath" 2>/dev/null || true
        rm -rf "$entry.tmp/gocache" "$entry.tmp/gopath" ;;
    esac
    printf 'kind=%s recipe=%s tool=%s source=%s\n' "$kind" "$recipe" "$tool" "$src" >"$entry.tmp/key"
    touch "$entry.tmp/.complete"
    rm -rf "$entry"
    mv "$entry.tmp" "$entry"
  fi
  exec 8>&-
fi

# Copied, not linked: a test may change or remove its copy.
if ! cmp -s "$entry/peer" "$out"; then
  mkdir -p "$(dirname "$out")"
  cp "$entry/peer" "$out.tmp.$$"
  mv -f "$out.tmp.$$" "$out"
fi
# A newer time stamp than the source's: make and the callers that compare times see it fresh.
touch "$out"
