#!/usr/bin/env python3
"""A scan of a generated tree through the window against the command line.

Generates N small text files (default 5,000, in folders of 100), then times,
each the median of --runs runs:
  - `--cli scan TREE --output NEW` (process start included);
  - the window: launch on TREE through WebKitWebDriver, "Count pages", until
    the report is shown (route "report", results no longer loading).

    xvfb-run -a bench/page_window_bench.py --exe build/release/quillmere-apple-shared-qa
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    os.environ["QUILLMERE_TEST_EXE"] = os.path.abspath(args.exe)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
    import window_test as w

    work = tempfile.mkdtemp(prefix="quillmere-page-bench-")
    tree = os.path.join(work, "Tree")
    w.generated_tree(tree, args.files)

    cli, window, counted = [], [], []
    for run in range(args.runs):
        start = time.monotonic()
        code, _, err = w.cli("scan", tree, "--output", os.path.join(work, f"cli-{run}"))
        cli.append(time.monotonic() - start)
        if code != 0:
            sys.exit(err)

        home = os.path.join(work, f"home-{run}")
        os.mkdir(home)
        start = time.monotonic()
        session = w.Session(home, tree)
        try:
            w.until("the new-scan route", lambda: session.route() == "new")
            ready = time.monotonic()
            session.js("document.querySelector('button.count').click();")
            w.until("the report", lambda: session.js("""
                const h = document.querySelector('.app-header');
                const a = document.querySelector('.qmw-app');
                return h && h.dataset.route === 'report' && a.dataset.phase !== 'loading-results';"""))
            window.append(time.monotonic() - start)
            counted.append(time.monotonic() - ready)
        finally:
            session.end()

    c, v = statistics.median(cli), statistics.median(window)
    print(f"files={args.files} runs={args.runs} cli_scan_s={c:.2f} window_launch_to_report_s={v:.2f} "
          f"window_over_cli={100 * (v / c - 1):+.1f}% window_count_to_report_s={statistics.median(counted):.2f}")


if __name__ == "__main__":
    main()
