#!/bin/sh
# The main job: install what is needed, build, and run the program.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/install-deps.sh"
sh "$root/scripts/build.sh"
"$root/build/release/quillmere-apple-shared-qa" --version
