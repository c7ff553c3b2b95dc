#!/usr/bin/env bash
# The whole test suite: installs what it needs, checks the formatting of the
# sources and runs the static check on them, builds and runs every test, then builds and runs them again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every fuzz target
# for a minute (QUENLARIS_FUZZ_SECONDS sets another time).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

echo "== format check (clang-format-14, .clang-format) =="
scripts/format-check.sh

echo "== static check (clang-tidy-14, .clang-tidy) =="
scripts/tidy.sh build/release

jobs=$(nproc)

echo "== build and test (RelWithDebInfo) =="
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENLARIS_WARNINGS_AS_ERRORS=ON -DQUENLARIS_BUILD_BENCHMARKS=ON
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer) =="
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUENLARIS_SANITIZE=address,undefined -DQUENLARIS_WARNINGS_AS_ERRORS=ON
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== fuzz targets, ${QUENLARIS_FUZZ_SECONDS:-60}s each (clang, libFuzzer + ASan + UBSan) =="
scripts/fuzz.sh "${QUENLARIS_FUZZ_SECONDS:-60}"

echo "== all tests passed =="
