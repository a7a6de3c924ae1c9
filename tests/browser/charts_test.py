#!/usr/bin/env python3
"""The charts of the dashboard and of the report page in headless Chromium.

usage: charts_test.py VANTREL OUT_DIR

Writes known hour and day rows into a database, serves it with the real binary and writes the
report page from it, then checks in the browser (cdp.py) that each chart's bars stand for those
rows (heights in proportion, one stack part per application or direction), that hovering a bar
shows its figures and busiest destinations, and that the switch between hours and days redraws
them. Screenshots land in OUT_DIR, in the dark and the light colour scheme.
"""
import datetime
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402
from checks import check, check_eq, click, empty_database, finish, serving, wait_for  # noqa: E402

NOW = datetime.datetime.now(datetime.timezone.utc)
PLOT = 120  # the charts' plot height, in the SVG's units
HOSTILE = "<i>App9</i><img src=x>"
RECOUNT = (pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "recount_sums.sql").read_text()


def hour(ago):
    return (NOW - datetime.timedelta(hours=ago)).strftime("%Y-%m-%dT%H")


def day(ago):
    return (NOW - datetime.timedelta(days=ago)).strftime("%Y-%m-%d")


def hour_label(key):
    return key[:10] + " " + key[11:13] + ":00 UTC"


# Editor (id 1) has three busy hours and two days; curl (id 2) one of each; App3 .. App9 one
# small hour each, so that the machine chart names six applications and sums three as "other".
def seed(db):
    with sqlite3.connect(db) as conn:
        # App9's name is markup, which the charts must show as text.
        apps = [(1, "Editor"), (2, "curl")] + [(k, "App%d" % k) for k in range(3, 9)] + [(9, HOSTILE)]
        conn.executemany("INSERT INTO application(app_id, identity_key, name, platform, first_seen, last_seen)"
                         " VALUES (?, 'name:' || ?, ?, 'linux', 'x', 'x')", [(i, n, n) for i, n in apps])
        conn.executemany("INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)"
                         " VALUES (?, ?, 4, 'x', 'x')", [(1, "192.0.2.1"), (2, "192.0.2.2")])
        conn.execute("INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen)"
                     " VALUES (1, 'api.example.com', 'example.com', 'x', 'x')")
        seen = NOW.strftime("%Y-%m-%dT%H:%M:%S.000Z")
        conn.executemany("INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol,"
                         " best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out,"
                         " total_bytes_in, last_aggregated_at) VALUES (?, ?, ?, ?, ?, 5, ?, ?, 1, 1, 1, 'x')",
                         [(1, 1, 1, 443, "tcp", seen, seen), (1, None, 2, 53, "udp", seen, seen),
                          (2, 1, 1, 443, "tcp", seen, seen)])
        activity = [(hour(1), 1, 4, 3000, 9000), (hour(3), 1, 2, 1000, 2000), (hour(30), 1, 1, 500, 500),
                    (hour(1), 2, 1, 100, 400), (hour(60), 1, 1, 99999, 99999)]
        activity += [(hour(2), k, 1, 10 * k, 0) for k in range(3, 10)]
        conn.executemany("INSERT INTO app_hour_activity(hour, app_id, connections, bytes_out, bytes_in)"
                         " VALUES (?, ?, ?, ?, ?)", activity)
        conn.executemany("INSERT INTO app_endpoint_hourly(hour, app_id, endpoint_id, domain_id, remote_port,"
                         " l4_protocol, connections, bytes_out, bytes_in) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         [(hour(1), 1, 1, 1, 443, "tcp", 3, 2000, 8000), (hour(1), 1, 2, 0, 53, "udp", 1, 1000, 1000),
                          (hour(3), 1, 1, 1, 443, "tcp", 2, 1000, 2000), (hour(1), 2, 1, 1, 443, "tcp", 1, 100, 400)])
        conn.executemany("INSERT INTO app_endpoint_daily(app_id, domain_id, endpoint_id, remote_port, l4_protocol,"
                         " day, first_seen, last_seen, observation_count, bytes_out, bytes_in)"
                         " VALUES (?, ?, ?, ?, ?, ?, 'x', 'x', ?, ?, ?)",
                         [(1, 1, 1, 443, "tcp", day(0), 5, 2000, 8000), (1, None, 2, 53, "udp", day(0), 2, 1000, 1000),
                          (1, 1, 1, 443, "tcp", day(10), 1, 100, 100), (2, 1, 1, 443, "tcp", day(0), 1, 100, 400),
                          (1, 1, 1, 443, "tcp", day(120), 9, 99999, 99999)])
        conn.executescript(RECOUNT)


BARS = """(() => {
  const svg = document.querySelector(%r);
  if (!svg) return null;
  return Array.from(svg.querySelectorAll('g.bar')).map(g => [g.getAttribute('data-t'),
    Array.from(g.querySelectorAll('rect:not(.hit)')).map(r => [r.getAttribute('class'), Number(r.getAttribute('data-v')),
      Number(r.getAttribute('height'))])]);
})()"""


def bars(page, selector):
    """The bars of the chart at `selector`: [key, [[segment class, value, height], ...]]."""
    return page.eval(BARS % selector) or []


def check_bars(page, selector, want, what):
    """`want`: {key: [value of each stacked part, in order]}; heights must follow the values,
    the tallest bar filling the plot."""
    got = bars(page, selector)
    check_eq({k: [v for _, v, _ in parts] for k, parts in got}, want, what + ": bars and their parts")
    tallest = max(sum(v) for v in want.values())
    for key, parts in got:
        for cls, value, height in parts:
            check(abs(height - value / tallest * PLOT) < 0.01,
                  "%s: %s part %s is %.3f high for %d of %d" % (what, key, cls, height, value, tallest))
    check_eq([k for k, _ in got], sorted(want), what + ": bars oldest first")


def hover(page, selector, key):
    """Moves the mouse over the bar of `key` and returns the tooltip's text ('' when hidden)."""
    bar = "%s g.bar[data-t=%r] .hit" % (selector, key)
    page.eval("document.querySelector(%r).scrollIntoView({block: 'center'})" % bar)
    box = page.eval("(() => { const r = document.querySelector(%r).getBoundingClientRect();"
                    " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % bar)
    page.send("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": box[0], "y": box[1]})
    return wait_for(page, "(() => { const t = document.querySelector('.chart-tip');"
                          " return t && !t.hidden ? t.textContent : ''; })()", 3.0) or ""


def schemes(page, out, name):
    """Screenshots of the page as it stands in the dark and in the light colour scheme."""
    for scheme in ("dark", "light"):
        page.send("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        page.screenshot(os.path.join(out, "%s-%s.png" % (name, scheme)))
    page.send("Emulation.setEmulatedMedia", {"features": []})


# What each chart shows of the fixture.
MACHINE_HOURS = {hour(1): [12000, 500], hour(2): [90, 80, 70, 60, 120], hour(3): [3000], hour(30): [1000]}
MACHINE_DAYS = {day(0): [12000, 500], day(10): [200]}
EDITOR_HOURS = {hour(1): [3000, 9000], hour(3): [1000, 2000], hour(30): [500, 500]}
EDITOR_DAYS = {day(0): [3000, 9000], day(10): [100, 100]}
EDITOR_TIP = "\n".join([hour_label(hour(1)), "3.0 kB out, 9.0 kB in, 4 connections",
                        "api.example.com:443/tcp: 10.0 kB", "192.0.2.2:53/udp: 2.0 kB"])
EDITOR_DAY_TIP = "\n".join([day(0) + " UTC", "3.0 kB out, 9.0 kB in, 7 observations",
                            "api.example.com:443/tcp: 10.0 kB", "192.0.2.2:53/udp: 2.0 kB"])
MACHINE_TIP = "\n".join([hour_label(hour(1)), "Editor: 3.0 kB out, 9.0 kB in", "curl: 100 B out, 400 B in"])
MACHINE_OTHER_TIP = "\n".join([hour_label(hour(2)), HOSTILE + ": 90 B out, 0 B in", "App8: 80 B out, 0 B in",
                               "App7: 70 B out, 0 B in", "App6: 60 B out, 0 B in", "other: 120 B out, 0 B in"])
def check_destination_hours(page, card, what):
    """The chart of Editor's api.example.com:443/tcp by the hour, open under its row in `card`."""
    check_bars(page, card + " tr.dest-chart svg.chart", {hour(1): [2000, 8000], hour(3): [1000, 2000]},
               what + ": api.example.com's chart by the hour")
    check_eq(hover(page, card + " tr.dest-chart", hour(1)),
             hour_label(hour(1)) + "\n2.0 kB out, 8.0 kB in, 3 connections", what + ": destination tooltip")


LEGEND = "Array.from(document.querySelectorAll(%r)).map(k => k.textContent)"


def dashboard(browser, base, out):
    page = browser.new_page(1280, 900)
    page.load(base + "/")
    wait_for(page, "!!document.querySelector('#machine svg.chart g.bar')")
    machine = "#machine svg.chart"
    # The parts of a bar are the applications in the legend's order, "other" last; the empty
    # parts (curl in hour 2, everyone but Editor in hour 3) are not drawn.
    check_bars(page, machine, MACHINE_HOURS, "machine chart by the hour")
    check_eq(page.eval(LEGEND % "#machine .chart-legend .key"),
             ["Editor", "curl", HOSTILE, "App8", "App7", "App6", "other"], "machine chart's legend")
    check_eq(page.eval("document.querySelectorAll('#machine img, #machine i:not(.swatch), .chart-tip *').length"), 0,
             "a name's markup stays text")
    check_eq([c for c, _, _ in dict(bars(page, machine))[hour(2)]], ["s2", "s3", "s4", "s5", "s6"],
             "hour 2's parts take the colours of their applications")
    check_eq(hover(page, "#machine", hour(1)), MACHINE_TIP, "machine tooltip")
    check_eq(hover(page, "#machine", hour(2)), MACHINE_OTHER_TIP, "machine tooltip with other")
    page.screenshot(os.path.join(out, "dashboard-machine-tooltip.png"))

    click(page, '#list section[data-id="1"] .head')
    card = '#list section[data-id="1"]'
    wait_for(page, "!!document.querySelector('%s .activity svg.chart g.bar')" % card)
    check_bars(page, card + " .activity svg.chart", EDITOR_HOURS, "Editor's chart by the hour")
    check_eq(hover(page, card + " .activity", hour(1)), EDITOR_TIP, "Editor's tooltip names its busiest destinations")
    page.screenshot(os.path.join(out, "dashboard-app-tooltip.png"))

    # A destination's chart opens under its row.
    wait_for(page, "!!document.querySelector('%s .page table.dests tbody tr:not(.group)')" % card)
    click(page, card + " .page table.dests tbody tr:not(.group) td.domain")
    wait_for(page, "!!document.querySelector('%s tr.dest-chart svg.chart g.bar')" % card)
    check_destination_hours(page, card, "dashboard")
    schemes(page, out, "dashboard-charts")

    # By the day: each chart switches on its own.
    click(page, card + ' tr.dest-chart .by[data-by="day"]')
    wait_for(page, "!!document.querySelector('%s tr.dest-chart svg.chart g.bar[data-t=\"%s\"]')" % (card, day(0)))
    check_bars(page, card + " tr.dest-chart svg.chart", {day(0): [2000, 8000], day(10): [100, 100]},
               "api.example.com's chart by the day")
    click(page, card + ' .activity .by[data-by="day"]')
    wait_for(page, "!!document.querySelector('%s .activity svg.chart g.bar[data-t=\"%s\"]')" % (card, day(0)))
    check_bars(page, card + " .activity svg.chart", EDITOR_DAYS, "Editor's chart by the day")
    check_eq(hover(page, card + " .activity", day(0)), EDITOR_DAY_TIP, "Editor's tooltip by the day")
    check_bars(page, machine, MACHINE_HOURS, "the machine chart keeps its hours")
    click(page, '#machine .by[data-by="day"]')
    check_bars(page, machine, MACHINE_DAYS, "machine chart by the day")
    check_eq(page.eval("document.querySelector('#machine .by[aria-pressed=\"true\"]').textContent"), "90 days",
             "the switch shows the days")
    # A click on the row again closes its chart.
    click(page, card + " .page table.dests tbody tr:not(.group):not(.dest-chart) td.domain")
    check(wait_for(page, "!document.querySelector('%s tr.dest-chart')" % card, 3.0), "a second click closes the chart")
    click(page, '#machine .by[data-by="hour"]')
    page.eval("window.scrollTo(0, 0)")
    page.send("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": 5, "y": 5})
    page.screenshot(os.path.join(out, "dashboard.png"))
    # The overview for a person: the machine chart over the one card a filter leaves, open,
    # with a bar's tooltip.
    page.eval("(() => { const q = document.getElementById('q'); q.value = 'Editor';"
              " q.dispatchEvent(new Event('input')); })()")
    wait_for(page, "!!document.querySelector('%s .activity svg.chart g.bar')" % card)
    click(page, card + ' .activity .by[data-by="hour"]')
    wait_for(page, "!!document.querySelector('%s .activity svg.chart g.bar[data-t=\"%s\"]')" % (card, hour(1)))
    page.resize(1280, 1080)
    page.eval("window.scrollTo(0, 0)")
    hover(page, card + " .activity", hour(1))
    page.screenshot(os.path.join(out, "overview.png"))
    page.resize(1280, 900)
    check_eq(page.errors(), [], "no script errors on the dashboard")


def report_page(browser, path, out):
    page = browser.new_page(1280, 900)
    page.load(pathlib.Path(path).as_uri())
    machine = "#machine svg.chart"
    check_bars(page, machine, MACHINE_HOURS, "page: machine chart by the hour")
    check_eq(hover(page, "#machine", hour(1)), MACHINE_TIP, "page: machine tooltip")
    names = page.eval("Array.from(document.querySelectorAll('#list .card .name')).map(n => n.textContent)")
    click(page, "#list .card:nth-of-type(%d) .head" % (names.index("Editor") + 1))
    card = "#list .card.open"
    check_bars(page, card + " .activity svg.chart", EDITOR_HOURS, "page: Editor's chart by the hour")
    check_eq(hover(page, card + " .activity", hour(1)), EDITOR_TIP, "page: Editor's tooltip")
    # A destination's chart under its row, from the page's own data.
    click(page, card + " .body tbody tr td.domain")
    check_destination_hours(page, card, "page")
    schemes(page, out, "report-charts")
    click(page, card + ' .activity .by[data-by="day"]')
    check_bars(page, card + " .activity svg.chart", EDITOR_DAYS, "page: Editor's chart by the day")
    check_bars(page, machine, MACHINE_DAYS, "page: the machine chart follows the switch")
    # By the day the page carries each application's sums alone.
    check_eq(hover(page, card + " .activity", day(0)), "\n".join(EDITOR_DAY_TIP.split("\n")[:2]),
             "page: Editor's tooltip by the day")
    check_eq(page.eval("document.querySelector('tr.dest-chart .loading').textContent"),
             "This page carries the charts of destinations by the hour only.", "page: no destination by the day")
    click(page, card + " .body tbody tr:not(.dest-chart) td.domain")
    check_eq(page.eval("document.querySelectorAll('tr.dest-chart').length"), 0, "page: a second click closes it")
    check_eq(page.errors(), [], "no script errors on the page")


def main():
    vantrel, out = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vtf-charts-")
    try:
        db = empty_database(vantrel, work)
        seed(db)
        page_path = os.path.join(out, "report.html")
        subprocess.run([vantrel, "--db", db, "report", "-f", "html", "-o", page_path], check=True,
                       stderr=subprocess.DEVNULL)
        with serving(vantrel, db) as base, Browser(os.path.join(out, "chromium.log")) as browser:
            dashboard(browser, base, out)
            report_page(browser, page_path, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish(out)


if __name__ == "__main__":
    main()
