"""What the browser tests share: failures counted instead of stopping at the first, and the
page's waits and clicks (over cdp.py's Page)."""
import contextlib
import os
import re
import struct
import subprocess
import sys
import time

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


def click(page, selector):
    """A real mouse click in the middle of the element."""
    page.eval("document.querySelector(%r).scrollIntoView({block: 'center'})" % selector)
    box = page.eval("(() => { const r = document.querySelector(%r).getBoundingClientRect();"
                    " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % selector)
    for kind in ("mousePressed", "mouseReleased"):
        page.send("Input.dispatchMouseEvent",
                  {"type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1})


def empty_database(vantrel, work):
    """An empty database in `work`, made by the replay of a capture file that holds no packets;
    returns its path."""
    db = os.path.join(work, "v.db")
    empty_pcap = os.path.join(work, "no-packets.pcap")
    with open(empty_pcap, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    subprocess.run([vantrel, "--db", db, "capture", "--pcap", empty_pcap], check=True,
                   stdout=subprocess.DEVNULL)
    return db


@contextlib.contextmanager
def serving(vantrel, db):
    """`vantrel serve` over `db` on a free loopback port; yields its base URL. The server must
    name the port in its start line and end with 0 on SIGTERM."""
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
        yield "http://127.0.0.1:%s" % m.group(1)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        check_eq(server.returncode, 0, "serve ends with 0 on SIGTERM")


def finish(out):
    """Names the screenshots in `out` and ends the test: 1 when a check failed."""
    for name in sorted(os.listdir(out)):
        if name.endswith(".png"):
            print("screenshot:", os.path.join(out, name))
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("ok")
