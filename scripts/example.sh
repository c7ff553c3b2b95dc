#!/usr/bin/env bash
# Builds the quenlaris command if needed and runs it on the bundled example:
# the links of the small saved site in examples/site, one JSON line per event.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build/release --target quenlaris >/dev/null
build/release/src/cli/quenlaris extract --manifest examples/site/manifest.tsv \
  --spider-ext-domains
