#!/usr/bin/env python3
"""The window against the command line.

A scan of a generated tree: generates N small text files (default 5,000, in
folders of 100), then times, each the median of --runs runs:
  - `--cli scan TREE --output NEW` (process start included);
  - the window: launch on TREE through WebKitWebDriver, "Count pages", until
    the report is shown (route "report", results no longer loading).

    xvfb-run -a bench/page_window_bench.py --exe build/release/quillmere-apple-shared-qa

With --export-records N instead, the export of a saved scan of N records (the
journal of bench/cli_bench.py), timed --runs times one after the other
(default once here; the median is printed):
  - `--cli export DOC --output NEW` (process start included);
  - in one window opened on DOC: "Export", a new folder typed into the
    toolkit's folder dialog, from the dialog's acceptance until the receipt
    reads "Reports exported".
Each pair of results.csv files must be the same bytes.

    xvfb-run -a -s "-screen 0 1400x1000x24" /usr/bin/python3 bench/page_window_bench.py \\
        --exe build/release/quillmere-apple-shared-qa --export-records 100000
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--export-records", type=int)
    args = parser.parse_args()
    os.environ["QUILLMERE_TEST_EXE"] = os.path.abspath(args.exe)
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    sys.path.insert(0, os.path.join(here, "..", "tests", "window"))
    import window_test as w

    if args.export_records:
        return export(w, os.path.abspath(args.exe), args.export_records, args.runs or 1)
    args.runs = args.runs or 3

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



def export(w, exe, records, runs):
    import cli_bench

    work = tempfile.mkdtemp(prefix="quillmere-export-bench-")
    try:
        doc, _ = cli_bench.saved_scan(exe, work, records)

        home = os.path.join(work, "home")
        os.mkdir(home)
        session = w.Session(home, doc)
        cli, window = [], []
        try:
            w.until("the report", lambda: session.route() == "report" and session.js(w.SHOWN))
            for run in range(runs):  # one after the other, under the same load
                cli_out = os.path.join(work, f"cli-{run}")
                start = time.monotonic()
                done = subprocess.run([exe, "--cli", "export", doc, "--output", cli_out], capture_output=True, text=True)
                cli.append(time.monotonic() - start)
                if done.returncode != 0:
                    sys.exit(done.stderr)
                chosen = os.path.join(work, f"chosen-{run}")
                os.mkdir(chosen)
                session.click(session.button("Export"))
                start = w.choose_folder(chosen)
                # This export's receipt, not the last run's: its folder or a failure.
                receipt = w.until("the receipt", lambda: (lambda r: r if r and (
                    chosen + os.sep in r or not r.startswith("Reports exported")) else None)(session.js(w.RECEIPT)))
                window.append(time.monotonic() - start)
                if not receipt.startswith("Reports exported"):
                    sys.exit("the window's export: " + receipt)
                [folder] = os.listdir(chosen)
                if not filecmp.cmp(os.path.join(cli_out, "results.csv"), os.path.join(chosen, folder, "results.csv"),
                                   shallow=False):
                    sys.exit("results.csv differs")
        finally:
            session.end()
        c, v = statistics.median(cli), statistics.median(window)
        print(f"records={records} runs={runs} cli_export_s={c:.3f} window_export_s={v:.3f} "
              f"window_over_cli={100 * (v / c - 1):+.1f}% "
              f"({'met' if v <= 1.1 * c else 'MISSED'} at most 10% slower; results.csv the same bytes)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
