#!/usr/bin/env python3
"""Load time of a report page in headless Chromium.

usage: report_page_load.py PAGE [RUNS]

Loads PAGE RUNS times (default 5), each in a fresh tab, and prints the median time from
navigation to the load event (the page renders its list before that event), then the median
time one filter keystroke takes to re-render and the time "Expand all" takes.
Write the page first with: export_bench --write_page=PAGE
"""
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from cdp import Browser  # noqa: E402

TIMED = """(() => {
  const t0 = performance.now();
  %s
  document.body.offsetHeight;  // force layout
  return performance.now() - t0;
})()"""


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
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
