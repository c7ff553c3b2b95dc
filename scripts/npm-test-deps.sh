#!/usr/bin/env bash
# Installs the npm packages the end-to-end tests write their fixtures with
# (warcio, to write web archive records as another tool writes them) into
# DIR/node_modules. The npm cache stays outside the source tree. Safe to run
# again: a package already at its version is left as it is.
#
# Usage: scripts/npm-test-deps.sh DIR
set -euo pipefail

dir=${1:?usage: scripts/npm-test-deps.sh DIR}
warcio_version=2.4.11

command -v npm >/dev/null 2>&1 || { echo "npm-test-deps.sh: npm is missing (scripts/deps.sh installs it)" >&2; exit 1; }
installed=$(node -p "require('$dir/node_modules/warcio/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$warcio_version" ]; then
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --silent \
    --cache "${XDG_CACHE_HOME:-$HOME/.cache}/quenlaris-npm" \
    "warcio@$warcio_version" >&2
fi
