#!/bin/sh
# Builds the optimised configuration into build/release.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j "${QUILLMERE_JOBS:-$(nproc)}" --target quillmere-apple-shared-qa
