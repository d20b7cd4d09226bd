#!/usr/bin/env bash
# "--validate-content-release" of the built launcher against a release made by sorn-release and
# served by a real nginx: the release as published passes with the summary line; a tampered
# manifest, a changed payload and a "localhost" endpoint each fail with their text and status 1.
#   content_release_validation.sh LAUNCHER SORN_RELEASE
set -euo pipefail
launcher=$1
release_tool=$2
nginx_server="$(cd "$(dirname "$0")/../support" && pwd)/nginx-server"

work=$(mktemp -d "${TMPDIR:-/tmp}/sorn-content-release-XXXXXX")
cleanup() {
  "$nginx_server" stop "$work/nginx" || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
problem() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A client with a zstd file, a raw file, an empty file, the executable and a default.
client="$work/client"
mkdir -p "$client/Data" "$client/defaults"
printf '#!/bin/sh\nexit 0\n' >"$client/game"
head -n 40000 < <(yes "sorn map tile row 0123456789") >"$client/Data/map.sorn"
{
  printf 'A'
  head -c 200000 /dev/urandom
} >"$client/Data/textures.sorn"
: >"$client/Data/empty.sorn"
printf 'resolution 1920 1080\n' >"$client/defaults/kelv.ini"

key=$("$release_tool" keygen --out "$work/key.json" | sed -n 's/^public key: //p')
"$release_tool" publish --client "$client" --key "$work/key.json" --version 1.0.0 \
  --out "$work/trees/good/launcher/v1" >/dev/null

# Two broken copies of the same tree.
cp -R "$work/trees/good" "$work/trees/tampered-manifest"
sed -i 's/"version": "1.0.0"/"version": "1.0.1"/' "$work/trees/tampered-manifest/launcher/v1/manifest.json"
grep -q '"version": "1.0.1"' "$work/trees/tampered-manifest/launcher/v1/manifest.json"
cp -R "$work/trees/good" "$work/trees/changed-payload"
# Random bytes do not compress, so the file is published raw under its own digest.
textures="$work/trees/changed-payload/launcher/v1/files/payloads/$(sha256sum "$client/Data/textures.sorn" | cut -d' ' -f1).raw"
printf 'B' | dd of="$textures" bs=1 count=1 conv=notrunc status=none

base=$("$nginx_server" start "$work/nginx" "$work/trees")
port=${base##*:}

# Runs the mode with the endpoint; checks the exit status, standard output and standard error.
expect() {
  local name=$1 endpoint=$2 status=$3 out_pattern=$4 err_text=$5 rc=0
  mkdir -p "$work/tmp"
  TMPDIR="$work/tmp" "$launcher" --validate-content-release --endpoint "$endpoint" \
    --public-key-hex="$key" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq "$status" ] || problem "$name: exit status $rc, wanted $status ($(cat "$work/err"))"
  if [ -z "$out_pattern" ]; then
    [ ! -s "$work/out" ] || problem "$name: standard output [$(cat "$work/out")], wanted none"
  elif ! grep -Eqx "$out_pattern" "$work/out" || [ "$(wc -l <"$work/out")" -ne 1 ]; then
    problem "$name: standard output [$(cat "$work/out")]"
  fi
  [ "$(cat "$work/err")" = "$err_text" ] ||
    problem "$name: standard error [$(cat "$work/err")], wanted [$err_text]"
  # The throw-away launcher folder is gone whatever the outcome.
  [ -z "$(ls -A "$work/tmp")" ] || problem "$name: left $(ls -A "$work/tmp")"
}

elapsed='(0s|[1-9][0-9]{0,2}ms|([1-9][0-9]*h)?([0-9]+m)?[0-9]+(\.[0-9]{0,2}[1-9])?s)'
expect "published release" "$base/good/launcher/v1" 0 \
  "launcher content release validation passed: files=4 defaults=1 elapsed=$elapsed fresh-install schema1-full-scan-no-op defaults-preserved signed-metadata" \
  ""
expect "tampered manifest" "$base/tampered-manifest/launcher/v1" 1 "" \
  "launcher content release validation: launcher manifest signature verification failed"
expect "changed payload" "$base/changed-payload/launcher/v1" 1 "" \
  "launcher content release validation: payload sha256/size verification failed: Data/textures.sorn"
requests=$(wc -l <"$work/nginx/access.log")
expect "localhost endpoint" "http://localhost:$port/good/launcher/v1" 1 "" \
  "launcher content release validation: content validation requires an isolated loopback HTTP endpoint"

# The refused endpoint never reached the server.
[ "$(wc -l <"$work/nginx/access.log")" -eq "$requests" ] || problem "the localhost endpoint was requested"

[ "$failures" -eq 0 ] || exit 1
echo "content release validation: all cases passed"
