#!/usr/bin/env bash
# Builds the quenlaris command if needed and runs it on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
if [ ! -x build/release/quenlaris ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build/release --target quenlaris >/dev/null
build/release/quenlaris --version
