#!/usr/bin/env bash
# Runs every fuzz target for a while, all at once, built with clang++ and AddressSanitizer and
# UndefinedBehaviorSanitizer, and prints one line of figures per target:
#   tools/fuzz.sh [seconds]        (default 600 seconds per target)
# The corpus a target grows stays in build-fuzz/work/<target>/corpus for the next time, and a
# crashing input is kept in build-fuzz/work/<target>/artifacts (reproduce it by passing that
# file to build-fuzz/<target>).
set -euo pipefail

seconds="${1:-600}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
cxx="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$cxx" ]; then
  echo "clang++ is needed (packages clang and libclang-rt-14-dev)" >&2
  exit 2
fi

cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

targets=(fuzz_linelist fuzz_inifile fuzz_placeholder fuzz_changes)
mkdir -p "$build/work"
pids=()
for target in "${targets[@]}"; do
  sh "$root/tests/fuzz/run_fuzzer.sh" "$build/$target" "$root/tests/fuzz/corpus/$target" "$build/work/$target" \
    -max_total_time="$seconds" -timeout=30 >"$build/work/$target.result" 2>&1 &
  pids+=("$!")
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for target in "${targets[@]}"; do
  cat "$build/work/$target.result"
done
exit "$status"
