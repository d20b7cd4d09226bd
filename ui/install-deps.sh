#!/usr/bin/env bash
# Installs ui/node_modules from the committed lock, only when it is missing or the lock has
# changed since the last install. Used by scripts/setup and by the build.
set -euo pipefail
ui="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
installed="$ui/node_modules/.installed-package-lock.json"

# Two builds of one checkout (release and asan, say) must not install at the same time.
exec 9<"$ui/package-lock.json"
flock 9

if [[ -f "$installed" ]] && cmp -s "$ui/package-lock.json" "$installed"; then
  exit 0
fi
echo "ui: npm ci"
(cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
cp "$ui/package-lock.json" "$installed"
