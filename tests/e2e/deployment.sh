#!/usr/bin/env bash
# tools/deployment/deploy builds a deployment whose launcher and updater embed its own
# endpoint and key, whose game and self-update releases verify under that key and install
# through the launcher, and whose nginx serves the origin files until it is stopped; asked to,
# it adds generated game data and serves the payloads at a limited rate.
#   deployment.sh BUILD_DIR
set -euo pipefail
build=$1
deploy="$(cd "$(dirname "$0")/../../tools/deployment" && pwd)/deploy"

work=$(mktemp -d "${TMPDIR:-/tmp}/sorn-deployment-XXXXXX")
cleanup() {
  "$deploy" stop "$work/d" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
problem() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$deploy" create "$work/d" --build "$build" --limit-rate 2m --game-data 16 >"$work/out"
# shellcheck source=/dev/null
. "$work/d/deployment.env"
grep -qx "release endpoint: $ENDPOINT (nginx at $NGINX_URL)" "$work/out" || problem "summary: $(cat "$work/out")"
[[ "$ENDPOINT" =~ ^http://127\.0\.0\.1:[0-9]+/launcher/v1$ ]] || problem "endpoint $ENDPOINT"

# The embedded configuration is the deployment's, in both programs.
for program in "$LAUNCHER_DIR/Sorn-MMO.exe" "$DEPLOYMENT/build/LauncherUpdater.exe"; do
  for text in "$ENDPOINT" "$PUBLIC_KEY"; do
    grep -qF "$text" "$program" || problem "$program does not embed $text"
  done
done
cmp -s "$LAUNCHER_DIR/Sorn-MMO.exe" "$DEPLOYMENT/build/Sorn-MMO.exe" || problem "launcher folder copy differs"

"$RELEASE_TOOL" verify --release "$DEPLOYMENT/www/launcher/v1" --public-key-hex "$PUBLIC_KEY" \
  >"$work/verify" 2>&1 || problem "verify: $(cat "$work/verify")"
grep -q "^ok: launcher version $LAUNCHER_VERSION: Sorn-MMO.exe" "$work/verify" || problem "no self-update release: $(cat "$work/verify")"
TMPDIR="$work" "$LAUNCHER_DIR/Sorn-MMO.exe" --validate-content-release --endpoint "$ENDPOINT" \
  --public-key-hex "$PUBLIC_KEY" >"$work/validate" 2>&1 || problem "install: $(cat "$work/validate")"

# The generated data: the same bytes in every deployment, which do not compress.
[ "$(sha256sum <"$DEPLOYMENT/client/1.0.0/Data/packs/region-000.pak" | cut -c1-64)" = \
  554aa7964e12d649ccfa244b3a748dd038ea73641d1041a9070359d61358e534 ] || problem "generated data"
[ "$(stat -c %s "$DEPLOYMENT/client/1.0.0/Data/packs/region-001.pak")" = 8388608 ] || problem "16 MiB in two packs"
pack="$ENDPOINT/files/payloads/554aa7964e12d649ccfa244b3a748dd038ea73641d1041a9070359d61358e534.raw"
# A payload comes at the limited rate.
got=$(curl -s -o /dev/null -w '%{size_download}' --max-time 1 "$pack" || true)
[ "${got:-0}" -gt 0 ] && [ "$got" -lt 8388608 ] || problem "payload in one second at 2m: $got bytes"

[ "$(curl -sf "$ORIGIN/ip.txt")" = "$GAME_SERVER" ] || problem "ip.txt"
# Bodies are read whole before matching: grep -q ends at the first match, and curl, still
# writing a body past its 4 KiB buffer, would fail on the closed pipe.
served() { curl -sf "$1" || echo "(curl failed: $?)"; }
grep -q '"pinned": true' <<<"$(served "$ORIGIN/noti.json")" || problem "noti.json"

# The next release changes, adds and removes one file each.
"$deploy" update-game "$work/d" 1.1.0
. "$work/d/deployment.env"
[ "$GAME_VERSION" = 1.1.0 ] || problem "game version $GAME_VERSION"
manifest=$(served "$ENDPOINT/manifest.json")
grep -q '"version": "1.1.0"' <<<"$manifest" || problem "1.1.0 not served: ${manifest:0:300}"
diff -r "$DEPLOYMENT/client/1.0.0" "$DEPLOYMENT/client/1.1.0" >"$work/diff" || true
[ "$(grep -c . "$work/diff")" -ge 3 ] || problem "release diff: $(cat "$work/diff")"

"$deploy" stop "$work/d"
! curl -s -o /dev/null "$ORIGIN/ip.txt" || problem "nginx still serves after stop"

[ "$failures" -eq 0 ] || exit 1
echo "deployment: all checks passed"
