#!/usr/bin/env python3
"""A correction through the window against the command line, on a large
saved scan.

Imports a saved scan of N records (default 100,000; the journal of
bench/cli_bench.py), then, in the same run, times each the median of --runs:
  - `--cli correct DOC --decision '{"kind":"assigned","pages":"1"}'` on a record
    of more than one page (process start included);
  - the window opened on DOC through WebKitWebDriver: from the click on
    "Count as 1 page" of a file of more than one page until the new revision's
    headline figure is shown (one window; each run corrects another file of
    the newest revision, which holds as many records); also printed, when
    the revision's file was first seen in the service's "Revisions" folder.

    xvfb-run -a -s "-screen 0 1400x1000x24" /usr/bin/python3 bench/page_correct_bench.py \\
        --exe build/release/quillmere-apple-shared-qa
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# The first file row of the "All files" view whose pages are more than 1,
# not yet corrected in this run.
PICK = """return [...document.querySelectorAll('.file-table tbody tr')].find((r) => {
      const cells = r.querySelectorAll('td');
      const pages = cells.length ? cells[cells.length - 1].textContent.replace(/,/g, '') : '';
      return /^[0-9]+$/.test(pages) && Number(pages) > 1 && !r.dataset.benched;
    }) || null;"""
FIGURE = "const f = document.querySelector('.headline-figure'); return f ? f.textContent : null;"


def revisions(home):
    """How many revision files the window's service has written under `home`."""
    return sum(n.endswith(".quillmere") for d, _, names in os.walk(os.path.join(home, "data"))
               if os.path.basename(d) == "Revisions" for n in names)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default="build/release/quillmere-apple-shared-qa")
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    exe = os.path.abspath(args.exe)
    os.environ["QUILLMERE_TEST_EXE"] = exe
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))
    import cli_bench
    import window_test as w

    work = tempfile.mkdtemp(prefix="quillmere-correct-bench-")
    try:
        doc, _ = cli_bench.saved_scan(exe, work, args.records)
        code, out, err = w.cli("inspect", doc)
        if code != 0:
            sys.exit(err)
        summary = json.loads(out)
        code, out, err = w.cli("query", doc, "--brief", "--limit", "1000")
        if code != 0:
            sys.exit(err)
        index = next(r["recordIndex"] for r in json.loads(out)["records"]
                     if ((r.get("metrics") or {}).get("pdfPages") or 0) > 1)

        cli = []
        for run in range(args.runs):
            argv = [exe, "--cli", "correct", doc, "--scan-id", summary["scanId"], "--revision",
                    str(summary["revision"]), "--record-index", str(index),
                    "--decision", '{"kind":"assigned","pages":"1"}', "--output", os.path.join(work, f"cli-{run}")]
            start = time.monotonic()
            done = subprocess.run(argv, capture_output=True, text=True)
            cli.append(time.monotonic() - start)
            if done.returncode != 0:
                sys.exit(done.stderr)

        home = os.path.join(work, "home")
        os.mkdir(home)
        session = w.Session(home, doc)
        window, written = [], []
        try:
            w.until("the report", lambda: session.route() == "report" and session.js(w.SHOWN))
            session.click(session.find("""return [...document.querySelectorAll('[role=tab]')]
                .find((b) => b.textContent.startsWith('All files'));"""))
            for run in range(args.runs):
                row = session.find(PICK)
                session.js("arguments[0].dataset.benched = '1';", row)
                session.click(session.find("return arguments[0].querySelector('button.file-name');", row))
                button = session.find("""return [...document.querySelectorAll('.inspector button')]
                    .find((b) => b.textContent === 'Count as 1 page' && !b.disabled);""")
                before = session.js(FIGURE)
                start = time.monotonic()
                session.click(button)
                def shown():
                    if len(written) == run and revisions(home) > run:
                        written.append(time.monotonic() - start)
                    return (lambda f: f and f != before)(session.js(FIGURE))
                w.until("the new revision", shown)
                window.append(time.monotonic() - start)
                w.until("the report read", lambda: session.js(w.SHOWN))
        finally:
            session.end()

        c, v = statistics.median(cli), statistics.median(window)
        print(f"records={args.records} runs={args.runs} cli_correct_s={c:.3f} "
              f"window_count_as_one_page_to_revision_s={v:.3f} window_over_cli={v / c:.2f}x "
              f"window_revision_file_seen_s={statistics.median(written) if written else float('nan'):.3f} "
              f"({'met' if v <= 1.5 * c else 'MISSED'} at most 1.5x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
