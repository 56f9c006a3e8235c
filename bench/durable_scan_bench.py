#!/usr/bin/env python3
"""A scan into a folder on disk and on tmpfs, beside its durable commits alone.

Generates the mixed corpus of corpus_bench.py (default 2,500 small files:
text, CSV, PDF, images, media, ZIP archives with members), then, --runs
times in turn:

- scans it with the command line into a new folder on disk (--disk, default
  /var/tmp) and into one on tmpfs (--tmpfs, default /dev/shm);
- stores the records of the disk scan's saved document again, one row per
  durable commit, into a fresh database on the same disk with the saved
  scan's own settings (WAL, synchronous FULL, the records table and its seven
  indexes): the time the commits alone take there.

Prints the median, lowest and highest time of each, the peak resident memory
of the scans, and the ratio of the disk scan to the larger of the tmpfs scan
and the commits alone. The machine is shared: the spread of the runs says how
noisy the figures are.

On a disk that others keep busy a durable commit may cost several times what
it costs on a quiet one, and the scan then waits on little else.
--sync-delay-us N stands in a disk of known commit latency for the real one:
the "disk" folder is then on tmpfs, and every fsync and fdatasync there (the
scan's and the commits alone's) first sleeps N microseconds, through a small
preloaded library built with cc.

    /usr/bin/python3 bench/durable_scan_bench.py --exe build/release/quillmere-apple-shared-qa
    /usr/bin/python3 bench/durable_scan_bench.py --exe build/release/quillmere-apple-shared-qa --sync-delay-us 600
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_bench  # noqa: E402  (the generated corpus and the timed run)

RECORDS_SCHEMA = """
CREATE TABLE records (seq INTEGER PRIMARY KEY, path TEXT NOT NULL, kind TEXT NOT NULL, outcome TEXT NOT NULL,
                      size INTEGER, modified INTEGER, pages INTEGER, cells INTEGER, payload TEXT NOT NULL);
CREATE INDEX records_path ON records(path,seq);
CREATE INDEX records_kind ON records(kind,seq);
CREATE INDEX records_outcome ON records(outcome,seq);
CREATE INDEX records_size ON records(size,seq);
CREATE INDEX records_pages ON records(pages,seq);
CREATE INDEX records_cells ON records(cells,seq);
CREATE INDEX records_modified ON records(modified,seq);
"""


SYNC_DELAY_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void delay(void) {
    static long ns = -1;
    if (ns < 0) {
        const char* us = getenv("QUILLMERE_BENCH_SYNC_DELAY_US");
        ns = us ? atol(us) * 1000L : 0;
    }
    struct timespec t = {ns / 1000000000L, ns % 1000000000L};
    while (ns > 0 && nanosleep(&t, &t) != 0) {
    }
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    delay();
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    delay();
    return real(fd);
}
"""


def sync_delay_library(work):
    """The preloaded library that delays every fsync and fdatasync."""
    source = os.path.join(work, "sync_delay.c")
    library = os.path.join(work, "sync_delay.so")
    with open(source, "w") as f:
        f.write(SYNC_DELAY_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
    return library


def scan(exe, corpus, dest, threads, work):
    """Seconds, peak resident KiB and records stored of one scan into `dest`."""
    out_path = os.path.join(work, "stdout")
    err_path = os.path.join(work, "stderr")
    seconds, rss_kib, code, out = corpus_bench.run(
        [exe, "--cli", "scan", corpus, "--output", dest, "--concurrency", str(threads)], out_path, err_path)
    if code not in (0, 2):
        with open(err_path, "rb") as f:
            sys.exit(f"scan failed with exit code {code}: {f.read().decode(errors='replace')}")
    json.loads(out)
    return seconds, rss_kib


def stored_rows(document):
    with sqlite3.connect(f"file:{document}?mode=ro", uri=True) as con:
        return con.execute(
            "SELECT path, kind, outcome, size, modified, pages, cells, payload FROM records ORDER BY seq").fetchall()


def commits_alone(rows, folder):
    """Seconds to store `rows` one durable commit each in a fresh database in `folder`."""
    path = os.path.join(folder, "commits.sqlite")
    con = sqlite3.connect(path, isolation_level=None)
    try:
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("PRAGMA synchronous=FULL")
        con.executescript(RECORDS_SCHEMA)
        insert = "INSERT INTO records (path, kind, outcome, size, modified, pages, cells, payload) VALUES (?,?,?,?,?,?,?,?)"
        start = time.monotonic()
        for row in rows:
            con.execute(insert, row)  # autocommit: one durable commit per row
        return time.monotonic() - start
    finally:
        con.close()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)


def commits_in_child(document, folder):
    """commits_alone in a fresh interpreter, so that a preloaded library applies to it."""
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--commit-rows", document, "--disk", folder],
                          check=True, stdout=subprocess.PIPE, text=True)
    return float(done.stdout)


def spread(values):
    return f"{statistics.median(values):8.2f} s  (lowest {min(values):.2f}, highest {max(values):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(os.path.dirname(__file__), "..", "build", "release",
                                                      "quillmere-apple-shared-qa"))
    parser.add_argument("--files", type=int, default=2500)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--disk", default="/var/tmp", help="a folder on disk for the corpus and the disk scans")
    parser.add_argument("--tmpfs", default="/dev/shm", help="a folder on tmpfs for the tmpfs scans")
    parser.add_argument("--sync-delay-us", type=int, default=0,
                        help="a disk of this commit latency on tmpfs in place of --disk")
    parser.add_argument("--commit-rows", help=argparse.SUPPRESS)  # the commits alone, in a child
    args = parser.parse_args()
    if args.commit_rows:
        print(commits_alone(stored_rows(args.commit_rows), args.disk))
        return
    exe = os.path.abspath(args.exe)
    if not os.access(exe, os.X_OK):
        sys.exit(f"no executable at {exe}; build it or pass --exe")

    disk = tempfile.mkdtemp(prefix="quillmere-durable-", dir=args.tmpfs if args.sync_delay_us else args.disk)
    shm = tempfile.mkdtemp(prefix="quillmere-durable-", dir=args.tmpfs)
    disk_name = f"{args.sync_delay_us} us a sync" if args.sync_delay_us else args.disk
    try:
        if args.sync_delay_us:
            os.environ["LD_PRELOAD"] = sync_delay_library(shm)
            os.environ["QUILLMERE_BENCH_SYNC_DELAY_US"] = str(args.sync_delay_us)
        corpus = os.path.join(disk, "corpus")
        size = corpus_bench.make_corpus(corpus, args.files)
        print(f"corpus: {args.files} files, {size / 1e6:.1f} MB in {corpus}; {args.threads} parser threads")
        times = {"disk": [], "tmpfs": [], "commits": []}
        peak = {"disk": 0, "tmpfs": 0}
        rows = 0
        for n in range(args.runs):
            for where, folder in (("disk", disk), ("tmpfs", shm)):
                dest = os.path.join(folder, f"out-{n}")
                # The tmpfs scan's syncs are never delayed.
                delay = os.environ.pop("QUILLMERE_BENCH_SYNC_DELAY_US", None) if where == "tmpfs" else None
                seconds, rss_kib = scan(exe, corpus, dest, args.threads, disk)
                if delay is not None:
                    os.environ["QUILLMERE_BENCH_SYNC_DELAY_US"] = delay
                times[where].append(seconds)
                peak[where] = max(peak[where], rss_kib)
                if where == "disk":
                    document = os.path.join(dest, "scan.quillmere")
                    rows = len(stored_rows(document))
                    times["commits"].append(commits_in_child(document, disk))
                shutil.rmtree(dest)
        print(f"scan into {disk_name} (disk):    {spread(times['disk'])}  peak RSS {peak['disk'] / 1024:.0f} MiB")
        print(f"scan into {args.tmpfs} (tmpfs):  {spread(times['tmpfs'])}  peak RSS {peak['tmpfs'] / 1024:.0f} MiB")
        print(f"{rows} durable commits on disk:  {spread(times['commits'])}")
        bound = max(statistics.median(times["tmpfs"]), statistics.median(times["commits"]))
        print(f"disk scan / max(tmpfs scan, commits alone): {statistics.median(times['disk']) / bound:.2f}"
              f" (medians of {args.runs} runs)")
    finally:
        shutil.rmtree(disk, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
