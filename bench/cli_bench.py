#!/usr/bin/env python3
"""Saved-scan commands of the command line on a large saved scan.

Writes a legacy journal of N records (default 100,000 files in nested folders:
PDFs with page counts, locked and unsupported files with warnings, duplicate
fingerprints), imports it into a saved scan with the command line, then times,
process start included, `inspect`, `report`, `query --limit 1000`, `export`,
`capabilities`, `schema` and `help`, and in the same run the pipeline

    sqlite3 -readonly DOC 'SELECT payload FROM records' | jq -c . >/dev/null

that merely reads and re-prints every stored record. Each figure is the median
of --runs runs.

    bench/cli_bench.py --exe build/release/quillmere-apple-shared-qa
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def journal_line(i, rng):
    folder = f"batch{i % 97:02d}/part{i % 13}/box{i % 5}"
    kind = i % 10
    record = {
        "recordType": "file",
        "sizeBytes": rng.randint(1_000, 5_000_000),
        "modifiedUnixMs": 1_700_000_000_000 + i,
        "warnings": [],
        "coverageIssue": False,
    }
    if kind < 7:
        record.update(relativePath=f"{folder}/doc{i}.pdf", status="ok",
                      metrics={"pdfPages": rng.randint(1, 400)},
                      contentSha256=f"{(i % 40_000):064X}")
    elif kind < 8:
        record.update(relativePath=f"{folder}/locked{i}.pdf", status="passwordRequired",
                      warnings=["Password required"])
    else:
        record.update(relativePath=f"{folder}/notes{i}.bin", status="unsupported",
                      warnings=["Unsupported file type"])
    return json.dumps(record, separators=(",", ":"))


def write_journal(path, count):
    rng = random.Random(20240517)
    with open(path, "w", encoding="utf-8") as out:
        for i in range(count):
            out.write(journal_line(i, rng) + "\n")
        out.write(json.dumps({"recordType": "summary", "schemaVersion": 1, "status": "complete"}) + "\n")


def saved_scan(exe, work, count):
    """The saved scan of a journal of `count` records imported in `work`, and
    the seconds its import took."""
    journal = os.path.join(work, "journal.jsonl")
    write_journal(journal, count)
    doc = os.path.join(work, "scan.quillmere")
    return doc, timed([exe, "--cli", "import", journal, "--output", doc], work)


def timed(argv, cwd, shell=False):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {argv}\n{done.stderr.decode(errors='replace')}")
    return elapsed


def median(argv, cwd, runs, shell=False, fresh=None):
    times = []
    for n in range(runs):
        if fresh:
            fresh(n)
        times.append(timed(argv(n) if callable(argv) else argv, cwd, shell))
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default="build/release/quillmere-apple-shared-qa")
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    exe = os.path.abspath(args.exe)
    for tool in ("sqlite3", "jq"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed for the comparison pipeline")

    work = tempfile.mkdtemp(prefix="quillmere-cli-bench-")
    try:
        doc, imported = saved_scan(exe, work, args.records)
        print(f"records {args.records}, document {os.path.getsize(doc) / 1e6:.1f} MB, import {imported:.2f} s")

        cli = lambda *words: [exe, "--cli", *words]  # noqa: E731
        pipeline = f"sqlite3 -readonly {doc} 'SELECT payload FROM records' | jq -c . >/dev/null"
        figures = [
            ("sqlite3 | jq -c (reference)", median(pipeline, work, args.runs, shell=True)),
            ("inspect", median(cli("inspect", doc), work, args.runs)),
            ("report", median(cli("report", doc), work, args.runs)),
            ("query --limit 1000", median(cli("query", doc, "--limit", "1000"), work, args.runs)),
            ("export", median(lambda n: cli("export", doc, "--output", os.path.join(work, f"export{n}")),
                              work, args.runs)),
            ("capabilities", median(cli("capabilities"), work, args.runs)),
            ("schema", median(cli("schema"), work, args.runs)),
            ("help", median(cli("help"), work, args.runs)),
        ]
        reference = figures[0][1]
        for name, seconds in figures:
            print(f"{name:30s} {seconds * 1000:10.1f} ms  {seconds / reference:6.2f} x reference")
        by_name = dict(figures)
        checks = [
            ("report no slower than the reference", by_name["report"] <= reference),
            ("export within 1.5 x the reference", by_name["export"] <= 1.5 * reference),
            ("capabilities, schema and help under 20 ms",
             max(by_name["capabilities"], by_name["schema"], by_name["help"]) < 0.020),
        ]
        for name, ok in checks:
            print(f"{'met' if ok else 'MISSED':6s} {name}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
