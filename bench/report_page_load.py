#!/usr/bin/env python3
"""Load time of a report page, or of the live dashboard, in headless Chromium.

usage: report_page_load.py PAGE [RUNS]
       report_page_load.py http://127.0.0.1:PORT/ [RUNS]

Loads PAGE RUNS times (default 5), each in a fresh tab, and prints the median time from
navigation to the load event (the page renders its list before that event), then the median
time one filter keystroke takes to re-render and the time "Expand all" takes.
Write the page first with: export_bench --write_page=PAGE

Given the dashboard's address instead, prints the time from navigation to the page's first
application list (its performance mark "vantrel:apps-listed"): of the first run, the server's
first answer, and the median of the others, whose answers the server keeps until the database
changes.
"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from cdp import Browser  # noqa: E402

TIMED = """(() => {
  const t0 = performance.now();
  %s
  document.body.offsetHeight;  // force layout
  return performance.now() - t0;
})()"""


def dashboard(url, runs):
    listed = []
    with tempfile.TemporaryDirectory() as tmp, Browser(os.path.join(tmp, "chromium.log"), timeout=120) as browser:
        for _ in range(runs):
            page = browser.new_page()
            page.load(url)
            at = None
            deadline = time.monotonic() + 60
            while at is None and time.monotonic() < deadline:
                at = page.eval("(performance.getEntriesByName('vantrel:apps-listed')[0] || {}).startTime")
                time.sleep(0.01)
            cards = page.eval("document.querySelectorAll('#list .card').length")
            listed.append(at if at is not None else float("inf"))
            print("run %d: application list (%d cards) at %.0f ms" % (len(listed), cards, listed[-1]))
            page.send("Page.close")
    later = statistics.median(listed[1:]) if len(listed) > 1 else float("nan")
    print("navigation to the first application list: first run %.0f ms, later runs median %.0f ms"
          % (listed[0], later))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    if sys.argv[1].startswith("http://"):
        dashboard(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 5)
        return
    page_path = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    loads, filters, expands = [], [], []
    with tempfile.TemporaryDirectory() as tmp, Browser(os.path.join(tmp, "chromium.log"), timeout=120) as browser:
        for _ in range(runs):
            page = browser.new_page()
            loads.append(page.load("file://" + page_path) * 1000)
            filters.append(page.eval(TIMED % "const q = document.getElementById('q'); q.value = 'example.org'; q.dispatchEvent(new Event('input'));"))
            page.eval(TIMED % "const q = document.getElementById('q'); q.value = ''; q.dispatchEvent(new Event('input'));")
            expands.append(page.eval(TIMED % "document.getElementById('expand').click();"))
            page.send("Page.close")
    size = os.path.getsize(page_path)
    print("page %s: %d bytes (%.1f MiB)" % (page_path, size, size / 1048576))
    print("load to load event: median %.0f ms (runs: %s)" % (statistics.median(loads), ", ".join("%.0f" % x for x in loads)))
    print("filter 'example.org' re-render: median %.0f ms" % statistics.median(filters))
    print("Expand all re-render: median %.0f ms" % statistics.median(expands))


if __name__ == "__main__":
    main()
