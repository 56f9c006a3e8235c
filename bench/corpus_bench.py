#!/usr/bin/env python3
"""Scan throughput of the command line on a generated mixed corpus.

Generates a corpus of N files (default 5,000: text, CSV, PDF, PNG and BMP
images, WAV and MP4 media, ZIP archives with members), scans it with the
command line with 1 and 4 parser threads, and prints files per second, MB per
second and the peak resident memory of each run. When exiftool is installed
it also times `exiftool -r` reading the page counts and durations of the same
tree, for comparison.

    bench/corpus_bench.py --exe build/release/quillmere-apple-shared-qa
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import make_samples as samples  # noqa: E402  (the demo's fixture generators)


def corpus_file(i, rng):
    """The relative path and bytes of file number i."""
    folder = f"batch{i % 50:02d}/part{i % 7}"
    kind = i % 20
    if kind < 6:
        return f"{folder}/note{i}.txt", samples.text_body(rng.randint(2, 40)).encode()
    if kind < 9:
        rows = "".join(f"{r},Series {r % 4},{r * 3},{r * 41}\n" for r in range(rng.randint(5, 400)))
        return f"{folder}/table{i}.csv", ("box,series,folders,pages\n" + rows).encode()
    if kind < 13:
        return f"{folder}/doc{i}.pdf", samples.pdf([(612, 792)] * rng.randint(1, 30))
    if kind < 15:
        return f"{folder}/scan{i}.png", samples.png(rng.randint(16, 96), rng.randint(16, 96))
    if kind < 16:
        return f"{folder}/scan{i}.bmp", samples.bmp(rng.randint(8, 64), rng.randint(8, 64))
    if kind < 17:
        return f"{folder}/voice{i}.wav", samples.wav(rng.uniform(0.1, 2.0))
    if kind < 18:
        return f"{folder}/clip{i}.mp4", samples.fixture("media/clip.mp4")
    members = [
        ("box/minutes.txt", samples.text_body(rng.randint(2, 20)).encode()),
        ("box/index.csv", b"item,pages\n1,4\n2,7\n"),
        ("box/letter.pdf", samples.pdf([(595, 842)] * rng.randint(1, 5))),
    ]
    return f"{folder}/bundle{i}.zip", samples.zip_bytes(members)


def make_corpus(root, count):
    rng = random.Random(20240517)
    total = 0
    for i in range(count):
        rel, data = corpus_file(i, rng)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        total += len(data)
    return total


def run(argv, out_path, err_path):
    """Runs argv to its end; returns (seconds, peak resident KiB, exit code, stdout bytes)."""
    start = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
                                       (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)])
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    with open(out_path, "rb") as f:
        out = f.read()
    return seconds, usage.ru_maxrss, os.waitstatus_to_exitcode(status), out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(os.path.dirname(__file__), "..", "build", "release",
                                                      "quillmere-apple-shared-qa"))
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--threads", default="1,4")
    args = parser.parse_args()
    exe = os.path.abspath(args.exe)
    if not os.access(exe, os.X_OK):
        sys.exit(f"no executable at {exe}; build it or pass --exe")

    work = tempfile.mkdtemp(prefix="quillmere-corpus-")
    out_path = os.path.join(work, "stdout")
    err_path = os.path.join(work, "stderr")
    try:
        corpus = os.path.join(work, "corpus")
        size = make_corpus(corpus, args.files)
        mb = size / 1e6
        print(f"corpus: {args.files} files, {mb:.1f} MB in {corpus}")
        print(f"{'run':<28}{'seconds':>9}{'files/s':>10}{'MB/s':>9}{'peak RSS MiB':>14}  records")
        for threads in [int(t) for t in args.threads.split(",")]:
            dest = os.path.join(work, f"out-{threads}")
            seconds, rss_kib, code, out = run([exe, "--cli", "scan", corpus, "--output", dest,
                                               "--concurrency", str(threads)], out_path, err_path)
            if code not in (0, 2):
                with open(err_path, "rb") as f:
                    sys.exit(f"scan failed with exit code {code}: {f.read().decode(errors='replace')}")
            summary = json.loads(out)
            print(f"{'quillmere scan, ' + str(threads) + ' thread(s)':<28}{seconds:>9.2f}"
                  f"{args.files / seconds:>10.0f}{mb / seconds:>9.2f}{rss_kib / 1024:>14.1f}  {summary['files']}")
            shutil.rmtree(dest)
        exiftool = shutil.which("exiftool")
        if exiftool is None:
            print("exiftool -r: not installed (Debian package libimage-exiftool-perl)")
        else:
            seconds, rss_kib, code, _ = run([exiftool, "-r", "-q", "-q", "-n", "-T", "-PageCount", "-Duration",
                                             corpus], out_path, err_path)
            print(f"{'exiftool -r':<28}{seconds:>9.2f}{args.files / seconds:>10.0f}{mb / seconds:>9.2f}"
                  f"{rss_kib / 1024:>14.1f}  (exit {code})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
