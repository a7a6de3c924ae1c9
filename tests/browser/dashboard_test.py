#!/usr/bin/env python3
"""The live dashboard of `vantrel serve` in headless Chromium.

usage: dashboard_test.py VANTREL OUT_DIR

Starts the real binary on a loopback port over a small database (plus one application with
20,000 destinations), drives the page over the DevTools pipe (cdp.py), watches the page's own
requests, writes to the database while the page is open, and leaves screenshots in OUT_DIR for
a person to look at.
"""
import datetime
import os
import pathlib
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402
from checks import check, check_eq, click, empty_database, finish, serving, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = os.path.join(HERE, "..", "e2e", "inventory.sql")
TITLE = "vantrel — application network inventory"
NOW = datetime.datetime.now(datetime.timezone.utc)
BIG = 20000  # destinations of the application "Big"


def stamp(delta):
    """NOW moved by `delta`, as the store writes times."""
    return (NOW + delta).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def day(days_ago):
    return (NOW - datetime.timedelta(days=days_ago)).strftime("%Y-%m-%d")


def answers(browser, session, path):
    """Statuses of the answers to the page's requests for `path` (query left out), in order."""
    return [ev["params"]["response"]["status"] for ev in browser.events
            if ev.get("sessionId") == session and ev["method"] == "Network.responseReceived"
            and ev["params"]["response"]["url"].split("?")[0].endswith(path)]


def requests(browser, session, path):
    return [ev["params"]["request"]["url"] for ev in browser.events
            if ev.get("sessionId") == session and ev["method"] == "Network.requestWillBeSent"
            and ev["params"]["request"]["url"].split("?")[0].endswith(path)]


def card(name_or_id):
    """A selector of the card of an application id."""
    return '#list section[data-id="%d"]' % name_or_id


CARDS = "Array.from(document.querySelectorAll('#list .card')).map(c => c.querySelector('.name').textContent)"
OPEN = "Array.from(document.querySelectorAll('#list .card.open')).map(c => c.querySelector('.name').textContent)"
STATS = "document.getElementById('stats').textContent"


def rows_of(selector):
    """The cells of the destination rows (group rows left out) under `selector`."""
    return ("Array.from(document.querySelectorAll(%r)).map(r => Array.from(r.cells).map(td => td.textContent))"
            % (selector + " tbody tr:not(.group)"))


def range_of(app_id):
    return "(document.querySelector('%s .range') || {}).textContent" % card(app_id)


# The per-application sums of the usage and day rows, made again from rows written by hand
# (tests/fixtures/recount_sums.sql says why).
RECOUNT = (pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "recount_sums.sql").read_text()


def seed(db):
    with sqlite3.connect(db) as conn, open(SEED) as f:
        conn.executescript(f.read())
        conn.execute("UPDATE process SET executable_path = '/usr/lib/editor/' || process_name WHERE app_id = 1")
        # Activity of Editor: three days inside the last 30 (one summed over two destinations),
        # and a busier one before them that the sparkline must leave out.
        daily = [(1, 1, 1, day(0), 8), (1, 1, 1, day(3), 2), (1, 1, 1, day(10), 3), (1, 2, 2, day(10), 2),
                 (1, 1, 1, day(40), 100)]
        conn.executemany("INSERT INTO app_endpoint_daily(app_id, domain_id, endpoint_id, remote_port, l4_protocol,"
                         " day, first_seen, last_seen, observation_count, bytes_out, bytes_in)"
                         " VALUES (?, ?, ?, 443, 'tcp', ?, 'x', 'x', ?, 10, 10)", daily)
        # Destinations first seen within the last day: one of Editor's an hour ago, one of
        # curl's two hours ago.
        conn.execute("INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen)"
                     " VALUES (4, 'fresh.example.com', 'example.com', ?, ?)", (stamp(-datetime.timedelta(hours=1)),) * 2)
        conn.execute("INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)"
                     " VALUES (6, '198.51.100.7', 4, 'x', 'x')")
        fresh = [(1, 4, 6, 443, stamp(-datetime.timedelta(hours=1))), (2, None, 6, 8443, stamp(-datetime.timedelta(hours=2)))]
        conn.executemany("INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol,"
                         " best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in,"
                         " last_aggregated_at) VALUES (?, ?, ?, ?, 'tcp', 5, ?, ?, 1, 1, 1, ?)",
                         [f + (f[4], f[4]) for f in fresh])
        # "Big": BIG destinations under two registrable domains, each with its own byte count.
        conn.execute("INSERT INTO application(app_id, identity_key, name, platform, first_seen, last_seen)"
                     " VALUES (10, 'name:big', 'Big', 'linux', 'x', 'x')")
        conn.executemany("INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen)"
                         " VALUES (?, ?, ?, 'x', 'x')",
                         ((100 + i, "h%05d.big%d.test" % (i, i % 2), "big%d.test" % (i % 2)) for i in range(BIG)))
        conn.executemany("INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)"
                         " VALUES (?, ?, 4, 'x', 'x')",
                         ((100 + i, "10.0.%d.%d" % (i // 256, i % 256)) for i in range(BIG)))
        conn.executemany("INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol,"
                         " best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in,"
                         " last_aggregated_at) VALUES (10, ?, ?, 443, 'tcp', 5, '2024-01-01T00:00:00.000Z',"
                         " '2024-02-01T00:00:00.000Z', ?, ?, 0, 'x')",
                         ((100 + i, 100 + i, i % 97 + 1, big_bytes(i)) for i in range(BIG)))
        conn.executescript(RECOUNT)


def big_bytes(i):
    return i * 7919 % 20011  # distinct for every i below 20011


def main():
    vantrel, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vantrel-dashboard-")
    db = empty_database(vantrel, work)
    seed(db)
    with serving(vantrel, db) as base, Browser(os.path.join(out, "chromium.log")) as browser:
        run(browser, base, db, out)
    finish(out)


def run(browser, base, db, out):
    page = browser.new_page(1280, 860)
    page.send("Network.enable")
    page.load(base + "/")
    check_eq(page.eval("document.title"), TITLE, "title")

    stats = wait_for(page, "document.getElementById('stats').textContent !== 'loading…' && %s" % STATS)
    check_eq(stats, "3 apps · 20,006 destinations · 2 new in 24 h", "statistics line")
    check_eq(page.eval(CARDS), ["Big", "curl", "Editor"], "cards in name order")
    check_eq(page.eval(OPEN), [], "cards start closed")
    check_eq(requests(browser, page.session, "/api/inventory"), [], "the page never asks for the whole inventory")
    check_eq(page.eval("document.querySelector('%s .meta').textContent" % card(1)),
             "1 new · 3 destinations · 2.9 kB · linux", "card meta")
    check_eq(page.eval("[document.querySelector('a[href=\"/export.csv\"]').textContent,"
                       " document.querySelector('a[href=\"/export.json\"]').textContent]"),
             ["CSV", "JSON"], "download links")
    sparkline(page)
    page.screenshot(os.path.join(out, "loaded.png"))

    # The filter chooses applications by name or bundle id and opens nothing.
    page.eval("document.getElementById('q').focus()")
    page.insert_text("SAMPLE.ed")
    check_eq(page.eval(CARDS), ["Editor"], "filter by bundle id")
    check_eq(page.eval("document.querySelector('#list mark').textContent"), "sample.ed", "the match is marked")
    page.eval("document.getElementById('q').select()")
    page.insert_text("zzz-nothing")
    check_eq(page.eval("document.getElementById('list').textContent"), "No applications match.", "no-match message")
    page.eval("document.getElementById('q').select()")
    page.key("Backspace", "Backspace", 8)
    check_eq(page.eval(CARDS), ["Big", "curl", "Editor"], "clearing the filter lists all again")

    # An opened card loads its destinations; the new one carries its mark; grouped by
    # registrable domain while the switch is ticked.
    click(page, card(1) + " .head")
    check_eq(page.eval(OPEN), ["Editor"], "clicking the head opens the card")
    editor = wait_for(page, "(r => r.length === 3 && r)(%s)" % rows_of(card(1)))
    check_eq([r[0] for r in editor or []], ["newfresh.example.com", "api.example.org", "cdn.example.org"],
             "rows by registrable domain, the new one marked")
    check_eq(page.eval("Array.from(document.querySelectorAll('%s tr.group')).map(r => r.textContent)" % card(1)),
             ["example.com", "example.org"], "group rows")
    check_eq(page.eval("document.querySelectorAll('%s .b-new').length" % card(1)), 1, "one new mark")
    check_eq((editor or [[]] * 2)[1], ["api.example.org", "192.0.2.10", "443", "tcp", "https", "SNI", "3", "2.1 kB",
                                      "2024-05-01 09:30:00.125"], "row cells")
    check_eq(page.eval("document.querySelector('%s .procs').textContent" % card(1)),
             "processes: editor, editor-helper", "processes line")
    check_eq(page.eval("document.querySelector('%s .exes').textContent" % card(1)),
             "executables: /usr/lib/editor/editor, /usr/lib/editor/editor-helper", "executables line")
    page.eval("document.querySelector('%s .sort').value = 'name';"
              " document.querySelector('%s .sort').dispatchEvent(new Event('change', {bubbles: true}))"
              % (card(1), card(1)))
    wait_for(page, "document.querySelectorAll('%s tr.group').length === 0" % card(1))
    check_eq([r[0] for r in page.eval(rows_of(card(1)))],
             ["api.example.org", "cdn.example.org", "newfresh.example.com"], "by name, ungrouped")
    page.screenshot(os.path.join(out, "editor.png"))

    curl = None
    click(page, card(2) + " .head")
    curl = wait_for(page, "(r => r.length === 3 && r)(%s)" % rows_of(card(2)))
    check_eq([[r[0], r[5]] for r in curl or []], [["x<b>y.example.net", "DNS"], ["(ip-only)", "ip-only"],
                                                  ["new(ip-only)", "SNI"]], "escaped domain, ip-only, badges")
    check_eq(page.eval("document.querySelectorAll('#list td b').length"), 0, "no markup from the data")

    paging(browser, page, out)
    polling(browser, page, db)
    incomplete(page, db, out)

    # Expand all opens every card, each showing its first page; pressed again, it closes them.
    click(page, "#expand")
    check_eq(page.eval(OPEN), ["Big", "curl", "Editor", "Mail"], "Expand all")
    check_eq(wait_for(page, "%s === '1–10 of 10' && %s" % (range_of(10), range_of(10))), "1–10 of 10",
             "an expanded card shows its page, with the filter it had")
    check_eq(len(wait_for(page, "(r => r.length && r)(%s)" % rows_of(card(3))) or []), 1, "and so does the last")
    check_eq(page.eval("document.getElementById('expand').getAttribute('aria-pressed')"), "true", "pressed")
    click(page, "#expand")
    check_eq(page.eval(OPEN), [], "Expand all again closes them")
    new_view(page, out)
    search(page, out)

    phone = browser.new_page(390, 800, mobile=True)
    phone.load(base + "/")
    wait_for(phone, "document.querySelectorAll('#list .card').length === 4")
    phone.eval("document.querySelector('%s .head').click()" % card(1))
    wait_for(phone, "document.querySelectorAll('%s tbody tr').length > 0" % card(1))
    phone.screenshot(os.path.join(out, "phone.png"))

    hostile(page, db, out)
    linux_facts(page, db, out)
    owners(page, db, out)


def linux_facts(page, db, out):
    """A closed card shows its unit, container, package and executables once they are stored,
    and the filter finds an application by them."""
    click(page, "#tab-apps")
    with sqlite3.connect(db) as conn:
        conn.executescript("""
          UPDATE process SET unit = 'cron.service' WHERE app_id = 2;
          UPDATE application SET package = 'curl' WHERE app_id = 2;
          UPDATE application SET package = NULL, container_runtime = 'docker', container_id = 'ab12',
            container_name = 'web', container_image = 'img:1' WHERE app_id = 1;
        """)
    facts = "(e => e ? e.textContent : null)(document.querySelector('%s .head .facts'))"
    check_eq(wait_for(page, facts % card(2), timeout=10), "unit cron.service · curl from package curl",
             "curl's closed card: its unit and package")
    check_eq(page.eval(facts % card(1)),
             "container docker web (image img:1, id ab12) · /usr/lib/editor/editor, /usr/lib/editor/editor-helper",
             "Editor's closed card: its container and executables")
    check_eq(page.eval(facts % card(3)), None, "no facts line where none is known")
    check_eq([n for n in page.eval(OPEN) if n in ("curl", "Editor")], [], "their cards stay closed")
    page.eval("document.getElementById('q').focus(); document.getElementById('q').select()")
    page.insert_text("cron.serv")
    check_eq(page.eval(CARDS), ["curl"], "the filter finds an application by its unit")
    check_eq(page.eval("document.querySelector('#list .facts mark').textContent"), "cron.serv",
             "the unit's match is marked")
    page.screenshot(os.path.join(out, "facts.png"))
    page.eval("document.getElementById('q').select()")
    page.key("Backspace", "Backspace", 8)
    check_eq(page.errors(), [], "facts: no script errors")


def owners(page, db, out):
    """Who runs each address: a line under it in its cell, and the card's rows gathered by
    owner on request, those of no known owner last."""
    with sqlite3.connect(db) as conn:
        conn.executescript("""
          UPDATE endpoint SET asn = 64500, as_org = 'Example Transit B.V.', country_code = 'NL'
            WHERE endpoint_id = 1;
          UPDATE endpoint SET asn = 0 WHERE endpoint_id = 2;
        """)
        conn.execute("UPDATE endpoint SET asn = 64666, as_org = ?, country_code = 'DE' WHERE endpoint_id = 6",
                     ("<img src=x onerror=\"document.title='pwned'\">\u202eTI",))
    if "Editor" not in page.eval(OPEN):
        click(page, card(1) + " .head")
    page.eval("document.querySelector('%s .sort').value = 'owner';"
              " document.querySelector('%s .sort').dispatchEvent(new Event('change', {bubbles: true}))"
              % (card(1), card(1)))
    groups = "Array.from(document.querySelectorAll('%s tr.group')).map(r => r.textContent)" % card(1)
    hostile = "AS64666 <img src=x onerror=\"document.title='pwned'\">\\u202eTI, DE"
    check_eq(wait_for(page, "(g => g.length === 3 && g)(%s)" % groups),
             ["AS64500 Example Transit B.V., NL", hostile, "(owner unknown)"], "owners: a card grouped by owner")
    check_eq([r[0] for r in page.eval(rows_of(card(1)))],
             ["api.example.org", "newfresh.example.com", "cdn.example.org"], "owners: rows under their owner")
    check_eq(page.eval("Array.from(document.querySelectorAll('%s td.ip')).map(td =>"
                       " (td.querySelector('.owner') || {textContent: null}).textContent)" % card(1)),
             ["AS64500 Example Transit B.V., NL", hostile, None], "owners: a line under each known address")
    check_eq(page.eval("document.querySelectorAll('#list img').length"), 0, "owners: no markup from a name")
    check_eq(page.eval("document.title"), TITLE, "owners: title untouched")
    page.screenshot(os.path.join(out, "owners.png"))
    check_eq(page.errors(), [], "owners: no script errors")


def sparkline(page):
    """Editor's bars: one per day with activity in the last 30, height by observations against
    the busiest of them, placed by the day's column."""
    bars = page.eval("Array.from(document.querySelectorAll('%s svg.spark rect.day')).map(r =>"
                     " [r.dataset.day, +r.dataset.count, +r.getAttribute('x'), +r.getAttribute('y'),"
                     " +r.getAttribute('height')])" % card(1))
    want = []
    for ago, count in ((10, 5), (3, 2), (0, 8)):
        h = max(1, int(count / 8 * 22 + 0.5))
        want.append([day(ago), count, (29 - ago) * 4, 22 - h, h])
    check_eq(bars, want, "sparkline bars of Editor")
    check_eq(page.eval("document.querySelectorAll('%s svg.spark rect.day').length" % card(10)), 0,
             "no bars without day rows")
    check_eq(page.eval("document.querySelector('%s svg.spark rect.day title').textContent" % card(1)),
             "%s: 5 observations, 40 B" % day(10), "a bar's title")


def paging(browser, page, out):
    """Through the 20,000 destinations of Big, 100 at a time, in the order of each sort key."""
    named = sorted(range(BIG), key=lambda i: ("big%d.test" % (i % 2), "h%05d" % i))
    name = lambda i: "h%05d.big%d.test" % (i, i % 2)  # noqa: E731
    click(page, card(10) + " .head")
    check_eq(wait_for(page, range_of(10)), "1–100 of 20,000", "first page")
    rows = page.eval(rows_of(card(10)))
    check_eq([r[0] for r in rows], [name(i) for i in named[:100]], "first page rows")
    click(page, card(10) + ' .pg[aria-label="next page"]')
    check_eq(wait_for(page, "%s === '101–200 of 20,000' && %s" % (range_of(10), range_of(10))),
             "101–200 of 20,000", "second page")
    check_eq([r[0] for r in page.eval(rows_of(card(10)))], [name(i) for i in named[100:200]], "second page rows")
    click(page, card(10) + ' .pg[aria-label="last page"]')
    check_eq(wait_for(page, "%s === '19,901–20,000 of 20,000' && %s" % (range_of(10), range_of(10))),
             "19,901–20,000 of 20,000", "last page")
    check_eq([r[0] for r in page.eval(rows_of(card(10)))], [name(i) for i in named[-100:]], "last page rows")
    check_eq(page.eval("document.querySelector('%s .pg[aria-label=\"next page\"]').disabled" % card(10)), True,
             "no page after the last")
    page.screenshot(os.path.join(out, "paging.png"))

    # Sorting starts again from the first page.
    page.eval("document.querySelector('%s .sort').value = 'bytes';"
              " document.querySelector('%s .sort').dispatchEvent(new Event('change', {bubbles: true}))"
              % (card(10), card(10)))
    check_eq(wait_for(page, "%s === '1–100 of 20,000' && %s" % (range_of(10), range_of(10))),
             "1–100 of 20,000", "sorting goes back to the first page")
    by_bytes = sorted(range(BIG), key=lambda i: -big_bytes(i))
    check_eq([r[0] for r in page.eval(rows_of(card(10)))][:5], [name(i) for i in by_bytes[:5]], "most bytes first")

    # The destination filter asks the server and pages what matches.
    page.eval("document.querySelector('%s .dq').focus()" % card(10))
    page.insert_text("H0199")
    check_eq(wait_for(page, "%s === '1–10 of 10' && %s" % (range_of(10), range_of(10))), "1–10 of 10",
             "filtered total")
    got = sorted(r[0] for r in page.eval(rows_of(card(10))))
    check_eq(got, [name(i) for i in range(1990, 2000)], "filtered rows")
    check_eq(page.eval("document.activeElement.className"), "dq", "typing keeps the focus")
    urls = [u for u in requests(browser, page.session, "/api/app") if "id=10" in u]
    check(all("limit=100" in u for u in urls), "every request asks for one page: %r" % urls[-3:])


def polling(browser, page, db):
    """Unchanged data is answered 304; a write shows within one poll, open cards stay open."""
    count = len(answers(browser, page.session, "/api/apps"))
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline and len(answers(browser, page.session, "/api/apps")) == count:
        time.sleep(0.1)
        page.eval("1")
    statuses = answers(browser, page.session, "/api/apps")
    check(statuses[:1] == [200] and statuses[count:][:1] == [304], "first answer 200, then 304: %r" % statuses)
    before = page.eval(OPEN)
    with sqlite3.connect(db) as conn:
        conn.executescript("""
          INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen, last_seen)
            VALUES (3, 'bundle:org.sample.mail', 'Mail', 'org.sample.mail', 'linux',
                    '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z');
          INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)
            VALUES (4, '192.0.2.25', 4, '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z');
          INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
              first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at, ech)
            VALUES (3, NULL, 4, 443, 'tcp', 3, '2024-05-01T10:00:00.000Z', '2024-05-01T10:01:00.000Z', 2, 1, 1,
                    '2024-05-01T10:02:00.000Z', 1);
        """ + RECOUNT)
    written = time.monotonic()
    check(wait_for(page, "(%s).includes('Mail')" % CARDS, timeout=10), "new application appears within one poll")
    check(time.monotonic() - written < 8, "appeared after %.1f s" % (time.monotonic() - written))
    check_eq(page.eval(OPEN), before, "opened cards kept across the poll")
    check_eq(page.eval(STATS), "4 apps · 20,007 destinations · 2 new in 24 h", "statistics follow the database")
    check_eq(page.eval("document.activeElement.className"), "dq", "the focus kept across the poll")
    click(page, card(3) + " .head")
    mail = wait_for(page, "(r => r.length === 1 && r)(%s)" % rows_of(card(3)))
    check_eq([r[5] for r in mail or []], ["DNS ECH"], "the ECH mark beside the confidence")
    check_eq(page.errors(), [], "no script errors")


def incomplete(page, db, out):
    """Capture that lost something within the days shown puts the server's line above the list."""
    notice = "document.getElementById('incomplete')"
    check_eq(page.eval(notice + ".hidden"), True, "no notice while no capture lost anything")
    started, ended = stamp(-datetime.timedelta(minutes=10)), stamp(-datetime.timedelta(minutes=5))
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT INTO capture_loss(started_at, ended_at, ring, pcap) VALUES (?, ?, 2, 7)",
                     (started, ended))
    want = ("capture lost 7 packet(s) dropped by libpcap, 2 kernel event(s) (ring buffer full) between %s and %s:"
            " counts are incomplete" % (started, ended))
    check_eq(wait_for(page, "!%s.hidden && %s.textContent" % (notice, notice), timeout=10), want,
             "the notice appears within one poll")
    scrolled = page.eval("window.scrollY")
    page.eval("window.scrollTo(0, 0)")
    page.screenshot(os.path.join(out, "incomplete.png"))
    page.eval("window.scrollTo(0, %d)" % scrolled)
    with sqlite3.connect(db) as conn:
        conn.execute("DELETE FROM capture_loss")
    check_eq(wait_for(page, notice + ".hidden", timeout=10), True, "and goes when the spans do")


def new_view(page, out):
    click(page, "#tab-new")
    rows = wait_for(page, "(r => r.length === 2 && r)(%s)" % rows_of("#newview"))
    check_eq([[r[1], r[2], r[3], r[4]] for r in rows or []],
             [["Editor", "fresh.example.com", "198.51.100.7", "443/tcp"],
              ["curl", "(ip-only)", "198.51.100.7", "8443/tcp"]], "new destinations, newest first")
    check_eq([r[0] for r in rows or []], [stamp(-datetime.timedelta(hours=h)).replace("T", " ").replace("Z", "")
                                          for h in (1, 2)], "first-seen times")
    check_eq(page.eval("document.getElementById('tab-new').textContent"), "New (2)", "the tab counts them")
    check_eq(page.eval("document.getElementById('list').hidden"), True, "the list is hidden meanwhile")
    page.screenshot(os.path.join(out, "new.png"))
    click(page, "#tab-apps")
    check_eq(page.eval("document.getElementById('newview').hidden"), True, "back to the list")


def search(page, out):
    def ask(text):
        page.eval("document.getElementById('sq').value = %r;"
                  " document.getElementById('search').requestSubmit()" % text)
        wait_for(page, "!document.getElementById('searchview').hidden &&"
                       " !document.querySelector('#searchview .loading')")
        return page.eval("Array.from(document.querySelectorAll('#searchview .result')).map(c =>"
                         " [c.querySelector('.name').textContent,"
                         " Array.from(c.querySelectorAll('tbody tr')).map(r => r.cells[0].textContent + ' '"
                         " + r.cells[1].textContent + ':' + r.cells[2].textContent)])")

    check_eq(ask("example.ORG"), [["Editor", ["api.example.org 192.0.2.10:443", "cdn.example.org 192.0.2.11:443"]]],
             "search by registrable domain")
    check_eq(ask("fresh.example.com"), [["Editor", ["newfresh.example.com 198.51.100.7:443"]]],
             "search by the whole name")
    check_eq(ask("192.0.2.10"), [["curl", ["(ip-only) 192.0.2.10:80"]], ["Editor", ["api.example.org 192.0.2.10:443"]]],
             "search by address")
    check_eq(page.eval("document.querySelector('#searchview .section-title').textContent"),
             "2 applications talk to 192.0.2.10", "result line")
    page.screenshot(os.path.join(out, "search.png"))
    check_eq(ask("nowhere.example"), [], "nothing found")
    click(page, "#tab-apps")


# A captured name and a process name that try markup, terminal sequences (ESC, BEL) and a
# right-to-left override on the page.
HOSTILE_NAME = "evil\x1b]0;pwned\x07<img src=x onerror=\"document.title='pwned'\">\u202etxt.exe"
HOSTILE_PROCESS = "sh\x1b[2J\u200f\u2066x\u2069\x07"
HOSTILE_DOMAIN = "a\u061c\u200e<b>.example.org\u202e"
# An executable path with markup, a clipboard write (OSC 52) and a reversed "exe.pdf".
HOSTILE_EXE = "/tmp/<img src=x onerror=\"document.title='pwned'\">\u202efdp.exe\x1b]52;c;eHl6\x07"
# A sandbox id that nothing the process cannot forge confirmed.
CLAIM = "org.mozilla.firefox (unverified)"
UNSHOWN = r"/[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff]/"
SHOWN_NAME = "evil\\x1b]0;pwned\\a<img src=x onerror=\"document.title='pwned'\">\\u202etxt.exe"


def hostile(page, db, out):
    t = stamp(-datetime.timedelta(minutes=30))
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen, last_seen)"
                     " VALUES (4, 'name:evil', ?, NULL, 'linux', ?, ?)", (HOSTILE_NAME, t, t))
        conn.execute("INSERT INTO process(app_id, process_name, executable_path, first_seen, last_seen)"
                     " VALUES (4, ?, ?, ?, ?)", (HOSTILE_PROCESS, HOSTILE_EXE, t, t))
        conn.execute("INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen,"
                     " last_seen) VALUES (5, 'unverified:org.mozilla.firefox', ?, 'org.mozilla.firefox', 'linux',"
                     " ?, ?)", (CLAIM, t, t))
        conn.execute("INSERT INTO process(app_id, process_name, executable_path, first_seen, last_seen)"
                     " VALUES (5, 'firefox', '/home/mallory/.local/bin/firefox', ?, ?)", (t, t))
        conn.execute("INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)"
                     " VALUES (5, '192.0.2.66', 4, ?, ?)", (t, t))
        conn.execute("INSERT INTO domain(domain_id, fqdn, registrable_domain, first_seen, last_seen)"
                     " VALUES (9, ?, 'example.org', ?, ?)", (HOSTILE_DOMAIN, t, t))
        conn.execute("INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol,"
                     " best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in,"
                     " last_aggregated_at) VALUES (4, 9, 5, 443, 'tcp', 5, ?, ?, 1, 1, 1, ?)", (t, t, t))
        conn.execute("INSERT INTO app_endpoint_daily(app_id, domain_id, endpoint_id, remote_port, l4_protocol, day,"
                     " first_seen, last_seen, observation_count, bytes_out, bytes_in)"
                     " VALUES (4, 9, 5, 443, 'tcp', ?, ?, ?, 1, 1, 1)", (t[:10], t, t))
        conn.executescript(RECOUNT)
    wait_for(page, "document.querySelectorAll('#list .card').length === 6", timeout=10)
    names = page.eval(CARDS)
    check(SHOWN_NAME in names, "hostile name shown as text with visible escapes: %r" % names)
    click(page, card(4) + " .head")
    rows = wait_for(page, "(r => r.length === 1 && r)(%s)" % rows_of(card(4))) or []
    check_eq([r[0] for r in rows], ["newa\\u061c\\u200e<b>.example.org\\u202e"], "hostile domain shown with escapes")
    check_eq(page.eval("document.querySelector('%s .procs').textContent" % card(4)),
             "processes: sh\\x1b[2J\\u200f\\u2066x\\u2069\\a", "hostile process name")
    check_eq(page.eval("document.querySelector('%s .exes').textContent" % card(4)),
             "executables: /tmp/<img src=x onerror=\"document.title='pwned'\">\\u202efdp.exe\\x1b]52;c;eHl6\\a",
             "hostile executable path shown as text with visible escapes")
    check_eq(page.eval("document.querySelector('%s svg.spark title').textContent" % card(4)),
             "%s: 1 observation, 2 B" % t[:10], "the hostile application's bar")
    # The unverified claim carries a visible mark, and only it.
    check_eq(page.eval("Array.from(document.querySelectorAll('#list .card.unverified')).map(c =>"
                       " [c.querySelector('.name').textContent, c.querySelector('.claim').textContent])"),
             [[CLAIM, "unverified"]], "the unverified application is marked")
    check_eq(page.eval("getComputedStyle(document.querySelector('#list .claim')).color"), "rgb(248, 81, 73)",
             "the mark is styled under the page's policy")
    page.screenshot(os.path.join(out, "hostile.png"))
    click(page, "#tab-new")
    wait_for(page, "(%s).length === 3" % rows_of("#newview"))
    check_eq([r[1:3] for r in page.eval(rows_of("#newview"))][:1],
             [[SHOWN_NAME, "a\\u061c\\u200e<b>.example.org\\u202e"]], "hostile names in the New view")
    page.eval("document.getElementById('sq').value = 'example.org';"
              " document.getElementById('search').requestSubmit()")
    wait_for(page, "document.querySelectorAll('#searchview .result').length === 2")
    check_eq(page.eval("Array.from(document.querySelectorAll('#searchview .result .name')).map(n => n.textContent)"),
             ["Editor", SHOWN_NAME], "hostile name in the search")
    text = ("['list', 'newview', 'searchview', 'stats'].map(id => document.getElementById(id).textContent).join('')")
    check_eq(page.eval("document.querySelectorAll('main img, main script, main td b, main .name b').length"), 0,
             "no markup from a name")
    check_eq(page.eval("(%s).match(%s)" % (text, UNSHOWN)), None, "no control or bidi character displayed")
    check_eq(page.eval("document.title"), TITLE, "no script from a name ran")
    check_eq(page.errors(), [], "hostile: no script errors")

    # The policy admits the page's own script only.
    violated = page.add_inline_script("document.title = 'pwned'")
    check_eq(violated, "script-src-elem", "a foreign inline script is refused")
    check_eq(page.eval("document.title"), TITLE, "the foreign script did not run")


if __name__ == "__main__":
    main()
