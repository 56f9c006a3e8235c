#!/bin/sh
# Builds both configurations (optimised with debug info; AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every test under CTest.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QUILLMERE_JOBS:-$(nproc)}
# The browser suite's tooling (playwright-core, typescript), from its lockfile.
(cd "$root/tests/web" && npm ci --no-audit --no-fund --loglevel=error)
for config in release asan; do
  dir="$root/build/$config"
  case $config in
    release) flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
    asan) flags="-DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_SANITIZE=ON -DQUILLMERE_BENCH=OFF" ;;
  esac
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$dir" -G Ninja $flags
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
echo "test.sh: both configurations passed"
