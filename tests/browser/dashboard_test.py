#!/usr/bin/env python3
"""The live dashboard of `vantrel serve` in headless Chromium.

usage: dashboard_test.py VANTREL OUT_DIR

Starts the real binary on a loopback port over a small database, drives the page over the
DevTools pipe (cdp.py), watches the page's own requests, writes to the database while the page
is open, and leaves screenshots in OUT_DIR for a person to look at.
"""
import os
import re
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = os.path.join(HERE, "..", "e2e", "inventory.sql")
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def check_eq(got, want, what):
    check(got == want, "%s: got %r, want %r" % (what, got, want))


def wait_for(page, expression, timeout=10.0):
    """Polls a page expression until it is truthy; returns its last value."""
    deadline = time.monotonic() + timeout
    value = None
    while time.monotonic() < deadline:
        value = page.eval(expression)
        if value:
            return value
        time.sleep(0.05)
    return value


def inventory_requests(browser, session):
    """URLs of the /api/inventory requests the page has sent so far, with their arrival times."""
    found = []
    for ev in browser.events:
        if ev.get("sessionId") == session and ev["method"] == "Network.requestWillBeSent":
            url = ev["params"]["request"]["url"]
            if "/api/inventory" in url:
                found.append((ev["_seen"], url.split("/api/inventory", 1)[1]))
    return found


class Watch:
    """Stamps every browser event with the time the test saw it."""

    def __init__(self, browser):
        self.browser = browser
        original = browser._read_message

        def stamped(deadline):
            msg = original(deadline)
            msg["_seen"] = time.monotonic()
            return msg

        browser._read_message = stamped


def click(page, selector):
    """A real mouse click in the middle of the element."""
    box = page.eval("(() => { const r = document.querySelector(%r).getBoundingClientRect();"
                    " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % selector)
    for kind in ("mousePressed", "mouseReleased"):
        page.send("Input.dispatchMouseEvent",
                  {"type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1})


CARDS = "Array.from(document.querySelectorAll('#list .card')).map(c => c.querySelector('.name').textContent)"
OPEN = "Array.from(document.querySelectorAll('#list .card.open')).map(c => c.querySelector('.name').textContent)"
STATS = "document.getElementById('stats').textContent"
# [name, executables line] of every card that has one, open or not.
EXES = ("Array.from(document.querySelectorAll('#list .card')).filter(c => c.querySelector('.exes'))"
        ".map(c => [c.querySelector('.name').textContent, c.querySelector('.exes').textContent])")


def rows_of(name):
    return ("Array.from(document.querySelectorAll('#list .card')).filter(c => c.querySelector('.name')"
            ".textContent === %r).map(c => Array.from(c.querySelectorAll('tbody tr')).map("
            "r => Array.from(r.cells).map(td => td.textContent)))[0]" % name)


def main():
    vantrel, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vantrel-dashboard-")
    db = os.path.join(work, "v.db")
    # An empty database, made by the replay of a capture file that holds no packets.
    empty_pcap = os.path.join(os.path.dirname(db), "no-packets.pcap")
    with open(empty_pcap, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    subprocess.run([vantrel, "--db", db, "capture", "--pcap", empty_pcap], check=True,
                   stdout=subprocess.DEVNULL)
    with sqlite3.connect(db) as conn, open(SEED) as f:
        conn.executescript(f.read())
        # Editor's processes ran from known files; curl's executable is unknown.
        conn.execute("UPDATE process SET executable_path = '/usr/lib/editor/' || process_name WHERE app_id = 1")
    # Port 0: the server takes a free port and names it in its start line, which comes only
    # once it listens.
    server = subprocess.Popen([vantrel, "--db", db, "serve", "--addr", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = server.stdout.readline().decode()
        m = re.fullmatch(r"vantrel dashboard \u2192 http://127\.0\.0\.1:(\d+)  \(Ctrl-C to stop\)\n", line)
        check(m and m.group(1) != "0", "start line names the port taken: %r" % line)
        if not m:
            raise SystemExit("no start line: %r" % line)
        base = "http://127.0.0.1:%s" % m.group(1)
        with Browser(os.path.join(out, "chromium.log")) as browser:
            Watch(browser)
            run(browser, base, db, out)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        check_eq(server.returncode, 0, "serve ends with 0 on SIGTERM")
    print("screenshots in", out)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("ok")


def run(browser, base, db, out):
    page = browser.new_page(1280, 860)
    page.send("Network.enable")
    page.load(base + "/")
    check_eq(page.eval("document.title"), "vantrel — application network inventory", "title")

    # Loads: the statistics and the grouped inventory (the switch starts ticked).
    stats = wait_for(page, "document.getElementById('stats').textContent !== 'loading…' && %s" % STATS)
    check_eq(stats, "2 apps · 3 domains · 3 IPs · 0 flows", "statistics line")
    check_eq(page.eval("Array.from(document.querySelectorAll('#stats b')).map(b => b.textContent)"),
             ["2", "3", "3", "0"], "numbers in bold")
    check_eq(page.eval("document.getElementById('group').checked"), True, "group by domain starts ticked")
    check_eq([q for _, q in inventory_requests(browser, page.session)][:1], ["?group=1"], "first load is grouped")
    check_eq(page.eval(CARDS), ["curl", "Editor"], "cards in list order")
    check_eq(page.eval("document.querySelector('#list .card .meta').textContent"), "2 destinations · linux", "card meta")
    check_eq(page.eval(OPEN), [], "cards start closed")
    check_eq(page.eval("[document.querySelector('a[href=\"/export.csv\"]').textContent,"
                       " document.querySelector('a[href=\"/export.json\"]').textContent]"),
             ["CSV", "JSON"], "download links without the group parameter")
    check_eq(page.eval("document.getElementById('q').placeholder"), "filter app, domain, or IP…", "search hint")
    page.screenshot(os.path.join(out, "loaded.png"))

    # Unticking the switch reloads with group=0 at once, not at the next 5 s tick: click just
    # after a periodic load went out, so the next tick is about 5 s away.
    before = len(inventory_requests(browser, page.session))
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline and len(inventory_requests(browser, page.session)) == before:
        page.eval("1")
        time.sleep(0.02)
    before = len(inventory_requests(browser, page.session))
    clicked = time.monotonic()
    click(page, "#group")
    wait_for(page, "document.querySelectorAll('#list .card').length && !document.getElementById('group').checked")
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and len(inventory_requests(browser, page.session)) == before:
        page.eval("1")
        time.sleep(0.02)
    after = inventory_requests(browser, page.session)[before:]
    check(after and after[0][1] == "?group=0", "unticking requests group=0 next: %r" % after)
    if after:
        check(after[0][0] - clicked < 2.5, "group=0 requested %.2f s after the click" % (after[0][0] - clicked))
    wait_for(page, "(%s || []).length === 2" % rows_of("Editor"))
    check_eq(len(page.eval(rows_of("Editor")) or []), 2, "plain form: Editor has both names")

    # The executables of each application's processes, where known, under its processes; the
    # filter finds an application by them.
    check_eq(page.eval(EXES), [["Editor", "executables: /usr/lib/editor/editor, /usr/lib/editor/editor-helper"]],
             "executables line")
    page.eval("document.getElementById('q').focus()")
    page.insert_text("LIB/editor/")
    check_eq(page.eval(CARDS), ["Editor"], "filter by an executable")

    # The filter hides applications, never rows, and opens nothing.
    page.eval("document.getElementById('q').select()")
    page.insert_text("api.EXAMPLE")
    check_eq(page.eval(CARDS), ["Editor"], "filter keeps only the matching application")
    check_eq(page.eval(OPEN), [], "filter opens no card")
    click(page, "#list .card .head")
    check_eq(page.eval(OPEN), ["Editor"], "clicking the head opens the card")
    editor = page.eval(rows_of("Editor"))
    check_eq([r[0] for r in editor], ["api.example.org", "cdn.example.org"], "the filter hides no row")
    check_eq(editor[0], ["api.example.org", "192.0.2.10", "443", "tcp", "https", "SNI", "3",
                         "2024-05-01 09:30:00.125"], "row cells")
    check_eq(page.eval("document.querySelector('#list .procs').textContent"),
             "processes: editor, editor-helper", "processes line")
    check_eq(page.eval("getComputedStyle(document.querySelector('#list .card.open .body')).display"), "block",
             "an open card shows its table")
    page.eval("document.getElementById('q').select()")
    page.insert_text("zzz-nothing")
    check_eq(page.eval("document.getElementById('list').textContent"),
             "No applications match. Run sudo vantrel capture to gather data.", "no-match message")
    page.eval("document.getElementById('q').select()")
    page.key("Backspace", "Backspace", 8)
    check_eq(page.eval(CARDS), ["curl", "Editor"], "clearing the filter lists all again")

    # Names are text, never markup; the badges name the confidence.
    curl = page.eval(rows_of("curl"))
    check_eq([r[0] for r in curl], ["x<b>y.example.net", "(ip-only)"], "escaped domain and ip-only")
    check_eq([r[5] for r in curl], ["DNS", "ip-only"], "badges")
    check_eq(page.eval("document.querySelectorAll('#list td b').length"), 0, "no markup from the data")

    # An opened card stays open across the periodic reload.
    count = len(inventory_requests(browser, page.session))
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline and len(inventory_requests(browser, page.session)) == count:
        page.eval("1")
        time.sleep(0.1)
    check(len(inventory_requests(browser, page.session)) > count, "the page reloads on its own")
    time.sleep(0.3)
    check_eq(page.eval(OPEN), ["Editor"], "opened card kept across the reload")

    # Expand all opens everything; a head click switches it off; the caption never changes.
    click(page, "#expand")
    check_eq(page.eval(OPEN), ["curl", "Editor"], "Expand all")
    check_eq(page.eval("document.getElementById('expand').textContent"), "Expand all", "caption")
    page.screenshot(os.path.join(out, "expanded.png"))

    # Data written to the database appears within one reload.
    with sqlite3.connect(db) as conn:
        conn.executescript("""
          INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen, last_seen)
            VALUES (3, 'bundle:org.sample.mail', 'Mail', 'org.sample.mail', 'linux',
                    '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z');
          INSERT INTO endpoint(endpoint_id, ip_address, ip_version, first_seen, last_seen)
            VALUES (4, '192.0.2.25', 4, '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z');
          INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
              first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at)
            VALUES (3, NULL, 4, 993, 'tcp', 2, '2024-05-01T10:00:00.000Z', '2024-05-01T10:01:00.000Z', 7, 1, 1,
                    '2024-05-01T10:02:00.000Z');
          INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol, best_attr_rank,
              first_seen, last_seen, observation_count, total_bytes_out, total_bytes_in, last_aggregated_at, ech)
            VALUES (3, NULL, 4, 443, 'tcp', 3, '2024-05-01T10:00:00.000Z', '2024-05-01T10:01:00.000Z', 2, 1, 1,
                    '2024-05-01T10:02:00.000Z', 1);
        """)
    written = time.monotonic()
    shown = wait_for(page, "(%s).includes('Mail')" % CARDS, timeout=10)
    check(shown, "new application appears within one reload")
    check(time.monotonic() - written < 8, "appeared after %.1f s" % (time.monotonic() - written))
    check_eq(page.eval(STATS), "3 apps · 3 domains · 4 IPs · 0 flows", "statistics follow the database")
    # A destination reached with Encrypted Client Hello carries its mark beside the confidence.
    check_eq([[r[2], r[5]] for r in page.eval(rows_of("Mail"))], [["443", "DNS ECH"], ["993", "rDNS"]],
             "rDNS badge, and the ECH mark")
    check_eq(page.errors(), [], "no script errors")
    page.screenshot(os.path.join(out, "dashboard.png"))

    # A failing request leaves the page as it was.
    with sqlite3.connect(db) as conn:
        conn.execute("ALTER TABLE application RENAME TO application_gone")
    count = len(inventory_requests(browser, page.session))
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline and len(inventory_requests(browser, page.session)) <= count:
        page.eval("1")
        time.sleep(0.1)
    time.sleep(0.5)
    check_eq(page.eval(STATS), "3 apps · 3 domains · 4 IPs · 0 flows", "failed reload keeps the statistics")
    check_eq(page.eval(CARDS), ["curl", "Editor", "Mail"], "failed reload keeps the cards")
    with sqlite3.connect(db) as conn:
        conn.execute("ALTER TABLE application_gone RENAME TO application")

    phone = browser.new_page(390, 800, mobile=True)
    phone.load(base + "/")
    wait_for(phone, "document.querySelectorAll('#list .card').length === 3")
    phone.eval("document.querySelectorAll('#list .head')[1].click()")
    phone.screenshot(os.path.join(out, "phone.png"))

    hostile(page, db, out)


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


def hostile(page, db, out):
    with sqlite3.connect(db) as conn:
        t = "2024-05-01T11:00:00.000Z"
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
    wait_for(page, "document.querySelectorAll('#list .card').length === 5", timeout=10)
    if page.eval("document.getElementById('group').checked"):
        click(page, "#group")  # the plain form keeps the full name
    wait_for(page, "!document.getElementById('group').checked && document.querySelectorAll('#list .card').length === 5")
    time.sleep(0.5)
    names = page.eval(CARDS)
    want = "evil\\x1b]0;pwned\\a<img src=x onerror=\"document.title='pwned'\">\\u202etxt.exe"
    check(want in names, "hostile name shown as text with visible escapes: %r" % names)
    page.eval("document.querySelectorAll('#list .head')[%d].click()" % (names.index(want) if want in names else 0))
    rows = page.eval(rows_of(want)) or []
    check_eq([r[0] for r in rows], ["a\\u061c\\u200e<b>.example.org\\u202e"], "hostile domain shown with escapes")
    procs = page.eval("Array.from(document.querySelectorAll('#list .card.open .procs')).map(p => p.textContent)")
    check("processes: sh\\x1b[2J\\u200f\\u2066x\\u2069\\a" in procs, "hostile process name: %r" % procs)
    check_eq([e for e in page.eval(EXES) if e[0] == want],
             [[want, "executables: /tmp/<img src=x onerror=\"document.title='pwned'\">\\u202efdp.exe"
                     "\\x1b]52;c;eHl6\\a"]], "hostile executable path shown as text with visible escapes")
    # The unverified claim carries a visible mark, and only it.
    check_eq(page.eval("Array.from(document.querySelectorAll('#list .card.unverified')).map(c =>"
                       " [c.querySelector('.name').textContent, c.querySelector('.claim').textContent])"),
             [[CLAIM, "unverified"]], "the unverified application is marked")
    check_eq(page.eval("document.querySelectorAll('#list .claim').length"), 1, "one mark")
    check_eq(page.eval("getComputedStyle(document.querySelector('#list .claim')).color"), "rgb(248, 81, 73)",
             "the mark is styled under the page's policy")
    check_eq([e for e in page.eval(EXES) if e[0] == CLAIM], [[CLAIM, "executables: /home/mallory/.local/bin/firefox"]],
             "the claim shows what ran")
    check_eq(page.eval("document.querySelectorAll('#list img, #list b').length"), 0, "no markup from a name")
    check_eq(page.eval("(document.getElementById('list').textContent + document.getElementById('stats').textContent)"
                       ".match(%s)" % UNSHOWN), None, "no control or bidi character displayed")
    check_eq(page.eval("document.title"), "vantrel — application network inventory", "no script from a name ran")
    check_eq(page.errors(), [], "hostile: no script errors")
    page.screenshot(os.path.join(out, "hostile.png"))

    # The policy admits the page's own script only.
    violated = page.add_inline_script("document.title = 'pwned'")
    check_eq(violated, "script-src-elem", "a foreign inline script is refused")
    check_eq(page.eval("document.title"), "vantrel — application network inventory", "the foreign script did not run")


if __name__ == "__main__":
    main()
