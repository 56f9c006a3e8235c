#!/bin/sh
# The main job: install what is needed, build, and scan the bundled samples/
# folder. Prints the scan's JSON summary, then where the saved scan and the
# reports were written. What installing and building print goes to standard
# error, so that standard output holds the summary and those lines only.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/install-deps.sh" >&2
sh "$root/scripts/build.sh" >&2
mkdir -p "$root/build/demo"
out="$root/build/demo/scan-$(date +%Y%m%d-%H%M%S)"
status=0
"$root/build/release/quillmere-apple-shared-qa" --cli scan "$root/samples" --output "$out" --duplicates || status=$?
echo
echo "saved scan: $out/scan.quillmere"
echo "records:    $out/results.jsonl"
echo "reports:    $out/reports/ (results.csv, results.jsonl, export-state.json)"
exit $status
