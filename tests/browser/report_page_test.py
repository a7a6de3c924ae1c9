#!/usr/bin/env python3
"""The self-contained report page in headless Chromium.

usage: report_page_test.py MAKE_PAGES OUT_DIR

MAKE_PAGES writes empty.html, many.html and hostile.html into OUT_DIR; this script loads each,
checks what the page shows and does against a reference computed here from the page's own
data, and leaves screenshots in OUT_DIR for a person to look at.
"""
import html.parser
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402
from checks import FAILURES, check, check_eq  # noqa: E402


class DataExtractor(html.parser.HTMLParser):
    """Takes the text of <script id="data"> out of a page."""

    def __init__(self):
        super().__init__()
        self.inside = False
        self.data = None

    def handle_starttag(self, tag, attrs):
        self.inside = tag == "script" and dict(attrs).get("id") == "data"

    def handle_data(self, data):
        if self.inside:
            self.data = (self.data or "") + data

    def handle_endtag(self, tag):
        self.inside = False


def page_data(path):
    with open(path, encoding="utf-8") as f:
        parser = DataExtractor()
        parser.feed(f.read())
    return json.loads(parser.data or "[]")


def expected_stats(apps):
    domains, ips, total = set(), set(), 0
    for a in apps:
        for d in a.get("destinations") or []:
            if d.get("domain"):
                domains.add(d["domain"])
            if d.get("ip"):
                ips.add(d["ip"])
            total += d.get("count", 0)
    return "%d apps · %d domains · %d IPs · %d observations" % (len(apps), len(domains), len(ips), total)


def expected_view(apps, text):
    """The cards and rows the page must show for a filter text, with the marks it must set."""
    q = text.lower()
    cards, marks = [], 0
    for a in apps:
        name, bundle = a.get("name", ""), a.get("bundle_id", "")
        dests = a.get("destinations") or []
        exes = a.get("executables") or []
        own = not q or q in name.lower() or q in bundle.lower() or any(q in x.lower() for x in exes)
        rows = dests if own else [d for d in dests if q in d.get("domain", "").lower() or q in d.get("ip", "").lower()]
        if not own and not rows:
            continue
        cards.append((name, [d.get("domain") or "(ip-only)" for d in rows]))
        if q:
            marks += name.lower().count(q) + bundle.lower().count(q) + sum(x.lower().count(q) for x in exes)
            marks += sum(d.get("domain", "").lower().count(q) + d.get("ip", "").lower().count(q) for d in rows)
    return cards, marks


SHOWN = """Array.from(document.querySelectorAll('#list .card')).map(c => ({
  name: c.querySelector('.name').textContent,
  open: c.classList.contains('open'),
  meta: c.querySelector('.meta').textContent,
  rows: Array.from(c.querySelectorAll('tbody tr')).filter(tr => !tr.querySelector('td.none'))
    .map(tr => tr.cells[0].textContent),
}))"""


def set_filter(page, text):
    page.eval("(() => { const q = document.getElementById('q'); q.focus(); q.select(); })()")
    if text:
        page.insert_text(text)
    else:
        page.key("Backspace", key_code=8)
    check_eq(page.eval("document.getElementById('q').value"), text, "filter box text")


def test_empty(browser, out):
    page = browser.new_page()
    page.load("file://" + os.path.join(out, "empty.html"))
    check_eq(page.eval("document.title"), "vantrel — network inventory", "title")
    check_eq(page.eval("document.getElementById('stats').textContent"),
             "0 apps · 0 domains · 0 IPs · 0 observations", "empty: statistics")
    check_eq(page.eval("document.querySelectorAll('#stats b').length"), 4, "empty: bold numbers")
    check_eq(page.eval("document.getElementById('list').textContent"),
             'No apps or destinations match "".', "empty: message")
    check_eq(page.eval("document.activeElement.id"), "q", "empty: filter focused on open")
    check_eq(page.eval("document.querySelector('.gen').textContent"),
             "generated 2024-05-02 12:00:00 CEST · this is a static snapshot — re-run vantrel for fresh data",
             "empty: generation line")
    page.screenshot(os.path.join(out, "empty.png"))
    check_eq(page.errors(), [], "empty: script errors")
    test_escapes(page, out)


def test_many(browser, out):
    path = os.path.join(out, "many.html")
    apps = page_data(path)
    check(len(apps) > 300, "many: has a few hundred applications")
    page = browser.new_page()
    page.load("file://" + path)
    check_eq(page.eval("document.getElementById('stats').textContent"), expected_stats(apps), "many: statistics")

    shown = page.eval(SHOWN)
    check_eq(len(shown), len(apps), "many: every card shown without a filter")
    check(not any(c["open"] for c in shown), "many: cards closed at first")
    check_eq(page.eval("document.querySelectorAll('table').length"), 0, "many: no tables while closed")
    want_meta = ["%d destination%s · %s" % (len(a["destinations"] or []), "" if len(a["destinations"] or []) == 1 else "s",
                                          a["platform"]) for a in apps]
    check_eq([c["meta"] for c in shown], want_meta, "many: card heads")

    # A filter with "." and "(": literal matching, cards opened, rows limited, marks literal.
    for text in ["(x.y", "(X.Y", "0.2.20", "app 004", "org.vendor1.", "</script>"]:
        set_filter(page, text)
        cards, marks = expected_view(apps, text)
        shown = page.eval(SHOWN)
        check_eq([(c["name"], c["rows"]) for c in shown], cards, "filter %r: cards and rows" % text)
        check(all(c["open"] for c in shown), "filter %r: every shown card open" % text)
        got_marks = page.eval("Array.from(document.querySelectorAll('#list mark')).map(m => m.textContent)")
        check_eq(len(got_marks), marks, "filter %r: number of marks" % text)
        check(all(m.lower() == text.lower() for m in got_marks), "filter %r: marks hold the text: %r" % (text, got_marks[:5]))
        if text == "(x.y":
            check_eq([c[0] for c in cards],
                     ["Filter Alpha", "Beta (X.Y tools", "Gamma", "Eta", "Epsilon (x.y) no destinations"],
                     "filter '(x.y': the designed cases")
            check_eq(page.eval(EXES), [["Eta", "executables: /opt/eta(x.y/bin/eta, /opt/eta(x.y/bin/eta-helper",
                                        ["(x.y", "(x.y"]]],
                     "filter '(x.y': an application found by its executables, the matches marked")
            check_eq(page.eval(ECH_CELLS), [["eta.example.net", "SNI ECH", ["ECH"]]],
                     "filter '(x.y': the ECH mark beside the confidence")
            check_eq(page.eval("document.querySelectorAll('#list .b-ech').length"), 1,
                     "filter '(x.y': no ECH mark elsewhere")
            check_eq(page.eval(CONFIDENCE_CELL % "a(x.y.example.org"), "SNI", "filter '(x.y': an unmarked row")
            check_eq(page.eval("document.querySelector('#list .card:last-child td.none').textContent"),
                     "no destinations", "filter '(x.y': application without destinations")
            page.screenshot(os.path.join(out, "filter.png"))
        check_eq(page.errors(), [], "filter %r: script errors" % text)

    set_filter(page, 'zz<b>"q"</b>&')
    check_eq(page.eval("document.getElementById('list').textContent"),
             'No apps or destinations match "zz<b>"q"</b>&".', "no-match message")
    check_eq(page.eval("document.querySelectorAll('#list b').length"), 0, "no-match message is text")

    # Escape clears the filter; "/" brings the keyboard back to it.
    page.eval("document.getElementById('q').focus()")
    page.key("Escape", key_code=27)
    check_eq(page.eval("document.getElementById('q').value"), "", "Escape clears the filter")
    check_eq(len(page.eval(SHOWN)), len(apps), "cleared filter shows every card")
    page.eval("document.activeElement.blur()")
    page.key("/", code="Slash", key_code=191, text="/")
    check_eq(page.eval("document.activeElement.id"), "q", "'/' focuses the filter")
    check_eq(page.eval("document.getElementById('q').value"), "", "'/' is not typed into the filter")

    # Expand all, and the individual states it toggles with.
    opened = "document.querySelectorAll('#list .card.open').length"
    page.eval("document.querySelectorAll('#list .head')[2].click()")
    check_eq(page.eval(opened), 1, "a head opens its card")
    check_eq(page.eval("document.activeElement.getAttribute('data-i')"), "2", "focus stays on the clicked head")
    page.eval("document.getElementById('expand').click()")
    check_eq(page.eval(opened), len(apps), "Expand all opens every card")
    check_eq(page.eval("document.getElementById('expand').textContent"), "Expand all", "caption never changes")
    check_eq(page.eval("document.getElementById('expand').getAttribute('aria-pressed')"), "true", "Expand all pressed")
    page.screenshot(os.path.join(out, "expanded.png"))
    # Past the first screenfuls, open cards build their rows when they come near the screen.
    check(page.eval("document.querySelectorAll('#list .body.lazy').length") > 0, "Expand all defers far cards")
    page.eval("document.querySelector('#list .card:last-child').scrollIntoView()")
    page.eval("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50))))")
    last = page.eval(SHOWN)[-1]
    check_eq(len(last["rows"]), len(apps[-1]["destinations"] or []), "the last card's rows are built once in view")
    page.eval("document.getElementById('expand').click()")
    check_eq(page.eval(opened), 1, "Expand all again returns to the individual states")
    page.eval("document.getElementById('expand').click()")
    page.eval("document.querySelectorAll('#list .head')[5].click()")
    check_eq(page.eval(opened), 2, "clicking a head switches Expand all off")
    check_eq(page.eval("document.getElementById('expand').getAttribute('aria-pressed')"), "false", "Expand all released")

    # Keyboard: a focused head opens with Enter.
    page.eval("document.querySelectorAll('#list .head')[7].focus()")
    page.key("Enter", key_code=13, text="\r")
    check_eq(page.eval("document.querySelectorAll('#list .card')[7].classList.contains('open')"), True,
             "Enter on a head opens its card")
    check_eq(page.errors(), [], "many: script errors")

    page.eval("window.scrollTo(0, 0)")
    page.screenshot(os.path.join(out, "overview.png"))
    test_claims(page, apps, out)
    phone = browser.new_page(width=390, height=844, mobile=True)
    phone.load("file://" + path)
    phone.eval("document.querySelectorAll('#list .head')[0].click()")
    set_filter(phone, "(x.y")
    phone.screenshot(os.path.join(out, "phone.png"))
    check(phone.eval("document.documentElement.scrollWidth <= window.innerWidth + 1"),
          "phone width: no sideways scrolling of the page")


# The rows of the card "Eta" with ECH marks: [domain, confidence cell, the marks' texts].
ECH_CELLS = """Array.from(document.querySelectorAll('#list .card'))
  .filter(c => c.querySelector('.name').textContent === 'Eta')
  .map(c => Array.from(c.querySelectorAll('tbody tr')).map(tr => [tr.cells[0].textContent,
    tr.cells[5].textContent, Array.from(tr.querySelectorAll('.b-ech')).map(b => b.textContent)]))[0]"""

# The confidence cell of the row whose domain is %r.
CONFIDENCE_CELL = """Array.from(document.querySelectorAll('#list tbody tr'))
  .filter(tr => tr.cells[0].textContent === %r).map(tr => tr.cells[5].textContent)[0]"""

# The executables line of each open card that has one: [name, text, marked pieces].
EXES = """Array.from(document.querySelectorAll('#list .card')).filter(c => c.querySelector('.exes'))
  .map(c => [c.querySelector('.name').textContent, c.querySelector('.exes').textContent,
             Array.from(c.querySelectorAll('.exes mark')).map(m => m.textContent)])"""

CLAIMED = """Array.from(document.querySelectorAll('#list .card')).filter(c => c.querySelector('.claim')
  || c.classList.contains('unverified')).map(c => [c.querySelector('.name').textContent,
  c.classList.contains('unverified'), (c.querySelector('.head .claim') || {}).textContent])"""


def test_claims(page, apps, out):
    """An unverified sandbox claim is marked on its card, and its executable shows what ran."""
    set_filter(page, "")
    claimed = [[a["name"], True, "unverified"] for a in apps if a["name"].endswith(" (unverified)")]
    check_eq(page.eval(CLAIMED), claimed, "claims: exactly the names ending in ' (unverified)' are marked")
    check_eq([c[0] for c in claimed], ["org.mozilla.firefox (unverified)"], "claims: the designed case")
    set_filter(page, "firefox")
    check_eq([c["name"] for c in page.eval(SHOWN)], ["org.mozilla.firefox", "org.mozilla.firefox (unverified)"],
             "claims: the claim stands beside the verified application")
    check_eq([e[:2] for e in page.eval(EXES)], [
        ["org.mozilla.firefox",
         "executables: /var/lib/flatpak/app/org.mozilla.firefox/current/active/files/lib/firefox/firefox"],
        ["org.mozilla.firefox (unverified)", "executables: /home/mallory/.local/bin/firefox"],
    ], "claims: each card shows the executables that ran")
    # The style sheet reaches the mark: the policy admits the page's own styles.
    check_eq(page.eval("getComputedStyle(document.querySelector('#list .claim')).color"), "rgb(248, 81, 73)",
             "claims: the mark is styled")
    check_eq(page.eval("document.querySelectorAll('#list [style]').length"), 0, "claims: no style attributes")
    page.screenshot(os.path.join(out, "claims.png"))
    set_filter(page, "MALLORY")
    check_eq([c["name"] for c in page.eval(SHOWN)], ["org.mozilla.firefox (unverified)"],
             "claims: the filter finds an application by its executable")
    check_eq(page.errors(), [], "claims: script errors")


# Control and bidirectional characters: none may reach what the page displays.
UNSHOWN = r"/[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff]/"


def test_escapes(page, out):
    """Page.shown escapes exactly as the terminal does, character by character."""
    with open(os.path.join(out, "escapes.json"), encoding="utf-8") as f:
        cases = json.load(f)
    check(len(cases) > 12000, "escapes: the table covers the ranges (%d)" % len(cases))
    wrong = page.eval("(() => { const cases = %s; return cases.filter(c => Page.shown(String.fromCodePoint(c[0]))"
                      " !== c[1]).slice(0, 10); })()" % json.dumps(cases))
    check_eq(wrong, [], "escapes: characters shown unlike the terminal")
    check(page.eval("Page.shown('\\ud800x') === '\\\\ud800x'"), "escapes: a lone surrogate is escaped")


def test_hostile(browser, out):
    path = os.path.join(out, "hostile.html")
    apps = page_data(path)
    page = browser.new_page()
    page.load("file://" + path)
    check_eq(page.eval("document.title"), "vantrel — network inventory", "hostile: title untouched")
    check_eq(page.eval("document.getElementById('stats').textContent"), expected_stats(apps), "hostile: statistics")
    page.eval("document.getElementById('expand').click()")
    names = page.eval("Array.from(document.querySelectorAll('#list .name')).map(n => n.textContent)")
    check_eq(names, [
        "</script><img src=x onerror=\"document.title='pwned'\">",
        "plain \\u2028 line separator \ufffd",
        "evil\\x1b]0;pwned\\a<img src=x onerror=\"document.title='pwned'\">\\u202etxt.exe",
    ], "hostile: names shown as text with visible escapes")
    check_eq(page.eval("document.querySelector('#list .bundle').textContent"), "<b>bundle</b>", "hostile: bundle id")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list .procs')).map(p => p.textContent)"),
             ['processes: a"b, <i>p</i>', "processes: —", "processes: sh\\x1b[2J\\u200f\\u2066x\\u2069"],
             "hostile: process names")
    check_eq(page.eval(EXES), [
        ["</script><img src=x onerror=\"document.title='pwned'\">",
         "executables: /tmp/</script><img src=x onerror=\"document.title='pwned'\">, /usr/bin/a\"b", []],
        ["evil\\x1b]0;pwned\\a<img src=x onerror=\"document.title='pwned'\">\\u202etxt.exe",
         "executables: /home/u/\\u202efdp.exe\\x1b]52;c;eHl6\\a", []],
    ], "hostile: executable paths shown as text with visible escapes")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list .badge')).map(b => b.textContent)"),
             ["<u>label</u>", "ip-only", "SNI"], "hostile: badges")
    check_eq(page.eval("document.querySelectorAll('#list img, #list b, #list i, #list u').length"), 0,
             "hostile: no markup from the data")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list td.domain')).map(d => d.textContent)"),
             ["</script>.example.org", "&amp;&lt;", "a\\u061c\\u200e.example.org"], "hostile: domains")
    check_eq(page.eval("%s.test(document.getElementById('list').textContent)" % UNSHOWN), False,
             "hostile: no control or bidi character displayed")
    # What the reader sees is what the filter finds.
    set_filter(page, "\\u202etxt")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list mark')).map(m => m.textContent)"),
             ["\\u202etxt"], "hostile: the filter matches the shown escape")
    set_filter(page, "&lt;")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list mark')).map(m => m.textContent)"),
             ["&lt;"], "hostile: a filter that looks like an entity marks the text itself")
    set_filter(page, "\\u202efdp")
    check_eq(page.eval(EXES), [
        ["evil\\x1b]0;pwned\\a<img src=x onerror=\"document.title='pwned'\">\\u202etxt.exe",
         "executables: /home/u/\\u202efdp.exe\\x1b]52;c;eHl6\\a", ["\\u202efdp"]],
    ], "hostile: the filter finds and marks the shown escape in an executable")
    check_eq(page.eval("document.title"), "vantrel — network inventory", "hostile: no script ran")
    page.screenshot(os.path.join(out, "hostile.png"))
    check_eq(page.errors(), [], "hostile: script errors")

    # The page's policy admits its own script only: a script added later does not run.
    violated = page.add_inline_script("document.title = 'pwned'")
    check_eq(violated, "script-src-elem", "hostile: a foreign inline script is refused")
    check_eq(page.eval("document.title"), "vantrel — network inventory", "hostile: the foreign script did not run")


# The facts line of each card's head: [name, text].
FACTS = """Array.from(document.querySelectorAll('#list .card')).map(c => [c.querySelector('.name').textContent,
  (c.querySelector('.head .facts') || {textContent: null}).textContent])"""


def test_linux(browser, out):
    page = browser.new_page()
    page.load("file://" + os.path.join(out, "linux.html"))
    docker = "docker-" + "a" * 64 + ".scope"
    # Closed cards show their unit, container, package and executables.
    check_eq(page.eval("document.querySelectorAll('#list .card.open').length"), 0, "linux: all closed")
    check_eq(page.eval(FACTS), [
        ["curl", "/tmp/x/curl from no package"],
        ["curl", "unit cron.service · curl from package curl · /usr/bin/curl"],
        ["Editor", "unit app-gnome-org.example.Editor-4242.scope · Editor from package example-editor · "
                   "/usr/bin/example-editor"],
        ["nginx", "unit " + docker + " · container docker web (image nginx:1.25, id aaaaaaaaaaaa) · /usr/sbin/nginx"],
        ["python3", "units backup.service, cron.service · python3 from package python3.11-minimal · "
                    "/usr/bin/python3.11"],
        ["server", "container containerd 0123456789ab (pod 8f3c2a10-1111-4222-8333-444455556666) · /app/server"],
        ["hostile", "unit x\\x1b]0;pwned\\a<b>u</b>.service · container docker <img src=x "
                    "onerror=\"document.title='pwned'\"> (image \\u202egnp.exe, id ff00) · hostile from package "
                    "<i>pkg</i> · /opt/h/hostile"],
    ], "linux: the facts of each closed card")
    check_eq(page.eval("document.querySelectorAll('#list img, #list b, #list i').length"), 0,
             "linux: no markup from the facts")
    check_eq(page.eval("%s.test(document.getElementById('list').textContent)" % UNSHOWN), False,
             "linux: no control or bidi character displayed")
    # A unit finds the applications it ran, and the match is marked in the head.
    set_filter(page, "cron.service")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list .name')).map(n => n.textContent)"),
             ["curl", "python3"], "linux: the filter finds applications by their unit")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list .facts mark')).map(m => m.textContent)"),
             ["cron.service", "cron.service"], "linux: the unit is marked")
    set_filter(page, "nginx:1.25")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list .name')).map(n => n.textContent)"),
             ["nginx"], "linux: the filter finds applications by their container")
    page.screenshot(os.path.join(out, "linux.png"))
    check_eq(page.errors(), [], "linux: script errors")

    grouped = browser.new_page()
    grouped.load("file://" + os.path.join(out, "linux-by-unit.html"))
    check_eq(grouped.eval("Array.from(document.querySelectorAll('#list > h2.group, #list > section .name'))"
                          ".map(e => e.textContent)"), [
        "unit app-gnome-org.example.Editor-4242.scope", "Editor",
        "unit backup.service", "python3",
        "unit cron.service", "curl", "python3",
        "unit " + docker, "nginx",
        "unit x\\x1b]0;pwned\\a<b>u</b>.service", "hostile",
        "no unit", "curl", "server",
    ], "linux by unit: each unit above the applications it ran")
    grouped.screenshot(os.path.join(out, "linux-by-unit.png"))
    check_eq(grouped.errors(), [], "linux by unit: script errors")


def test_owners(browser, out):
    page = browser.new_page()
    page.load("file://" + os.path.join(out, "owners.html"))
    page.eval("document.getElementById('expand').click()")
    # Each address's owner on a line of its own in its cell; nothing for one without.
    check_eq(page.eval("Array.from(document.querySelectorAll('#list td.ip')).map(td => "
                       "[td.firstChild.textContent, (td.querySelector('.owner') || {textContent: null}).textContent])"), [
        ["192.0.2.10", "AS64500 Example Transit B.V., NL"],
        ["198.51.100.7", "US"],
        ["203.0.113.5", None],
        ["2001:db8::1", "AS64666 <img src=x onerror=\"document.title='pwned'\">\\u202eTI, DE"],
    ], "owners: a line under each known address")
    check_eq(page.eval("document.querySelectorAll('#list img').length"), 0, "owners: no markup from a name")
    check_eq(page.eval("%s.test(document.getElementById('list').textContent)" % UNSHOWN), False,
             "owners: no control or bidi character displayed")
    # The filter finds destinations by their owner and marks it.
    set_filter(page, "transit")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list td.ip')).map(td => td.firstChild.textContent)"),
             ["192.0.2.10"], "owners: the filter finds a destination by its owner")
    check_eq(page.eval("Array.from(document.querySelectorAll('#list .owner mark')).map(m => m.textContent)"),
             ["Transit"], "owners: the match is marked")
    page.screenshot(os.path.join(out, "owners.png"))
    check_eq(page.errors(), [], "owners: script errors")
    check_eq(page.eval("document.title"), "vantrel — network inventory", "owners: title untouched")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    make_pages, out = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    subprocess.run([make_pages, out], check=True)
    with Browser(os.path.join(out, "chromium.log")) as browser:
        test_empty(browser, out)
        test_many(browser, out)
        test_hostile(browser, out)
        test_linux(browser, out)
        test_owners(browser, out)
    print("screenshots in", out)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
