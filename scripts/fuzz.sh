#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60). New inputs go to build/fuzz-work/NAME; the seed corpus fuzz/corpus/NAME
# is only read. A crash leaves its input in build/fuzz-work/crashes and fails.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

scripts/deps.sh
CXX=clang++-14 CC=clang-14 cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLARIS_BUILD_FUZZERS=ON \
  -DQUENLARIS_BUILD_TESTS=OFF -DQUENLARIS_SANITIZE=address,undefined \
  -DQUENLARIS_WARNINGS_AS_ERRORS=ON >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^quenlaris_add_fuzzer(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
fi
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

mkdir -p build/fuzz-work/crashes
status=0
for t in "${targets[@]}"; do
  work=build/fuzz-work/$t
  mkdir -p "$work"
  seeds=(fuzz/corpus/$t)
  [ -d "fuzz/seeds/$t" ] && seeds+=("fuzz/seeds/$t")
  # Protocol inputs are many short messages: long inputs only slow the
  # search down (the harness lowers the connection's limits to match).
  # Pages need room for long runs and big tags.
  max_len=1048576
  extra=()
  if [ "$t" = server ]; then
    max_len=1024
    # The harness turns leak checking off (objects may hold each other);
    # feature-frequency weighting costs more than it finds here.
    extra=(-detect_leaks=0 -entropic=0)
  fi
  echo "== fuzzing $t for ${seconds}s =="
  if ! build/fuzz/fuzz/${t}_fuzz -max_total_time="$seconds" -print_final_stats=1 "${extra[@]}" \
      -timeout=25 -rss_limit_mb=4096 -max_len="$max_len" \
      -artifact_prefix=build/fuzz-work/crashes/"$t"- "$work" "${seeds[@]}" 2>&1 |
      grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|property violated|Done '; then
    :
  fi
  if ls build/fuzz-work/crashes/"$t"-* >/dev/null 2>&1; then
    echo "fuzz target $t found a failure: see build/fuzz-work/crashes/"
    status=1
  fi
done
exit $status
