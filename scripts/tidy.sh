#!/usr/bin/env bash
# The static check: clang-tidy-14 with the checks of .clang-tidy over every
# source under src/, using the compile commands of a build tree (default
# build/release, configured here when it has none). Fails on any finding.
# usage: scripts/tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENLARIS_WARNINGS_AS_ERRORS=ON -DQUENLARIS_BUILD_BENCHMARKS=ON >/dev/null
fi
# run-clang-tidy prints every file it checks; only the findings matter.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if run-clang-tidy-14 -p "$build" -j "$(nproc)" -quiet "$PWD/src/" >"$log" 2>&1; then
  echo "clang-tidy: no findings in src/"
else
  grep -E "(error|warning): " "$log" | sort -u || cat "$log"
  echo "clang-tidy: findings above (checks: .clang-tidy)" >&2
  exit 1
fi
