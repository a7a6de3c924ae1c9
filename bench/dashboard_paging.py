#!/usr/bin/env python3
"""Deep pages of the dashboard, four clients at once, and a trivial request meanwhile.

usage: dashboard_paging.py PORT BIG_APP_ID SINCE SECONDS

Four clients page at once, each on a keep-alive connection of its own, from the last page
backwards by the answers' cursors ("last", then "prev"), as the page's pager does: the big
application's destinations by name, by bytes and by registrable domain, and the destinations
first seen since SINCE. Each walk starts again at the last page when it reaches the first.
Meanwhile a fifth client asks for one small application's first ten destinations every 20 ms,
each time another application (so never from the server's cache of answers). Before, the same
trivial request alone, and one request for the big application's last page by offset, the way
the page asked before cursors. Prints one line per measure:
  <name>: N requests, p50 X ms, p99 Y ms, max Z ms, errors E
Loopback only; bounded by SECONDS.
"""
import http.client
import json
import statistics
import sys
import threading
import time

PORT = int(sys.argv[1])
BIG = int(sys.argv[2])
SINCE = sys.argv[3]
SECONDS = float(sys.argv[4])
SMALL_APPS = 4000  # ids 1..SMALL_APPS have 100 destinations each


class Client:
    def __init__(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)

    def get(self, target):
        """(seconds, status, parsed body or None)"""
        start = time.perf_counter()
        try:
            self.conn.request("GET", target)
            r = self.conn.getresponse()
            body = r.read()
            took = time.perf_counter() - start
            return took, r.status, json.loads(body) if r.status == 200 else None
        except (OSError, http.client.HTTPException, ValueError):
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
            return time.perf_counter() - start, 0, None


def summary(name, times, errors):
    if not times:
        return "%s: 0 requests, errors %d" % (name, errors)
    ms = sorted(t * 1000 for t in times)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return "%s: %d requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms, errors %d" % (
        name, len(ms), statistics.median(ms), p99, ms[-1], errors)


def walk(base, deadline, out):
    """Pages backwards from the last page of `base` until the deadline."""
    client, times, errors, cursor = Client(), [], 0, None
    depth = 0
    while time.perf_counter() < deadline:
        if cursor is None:
            took, status, j = client.get(base)  # the first page: its "last" cursor
            if status != 200:
                errors += 1
                continue
            cursor = j["last"]
        took, status, j = client.get(base + "&cursor=" + cursor)
        if status != 200:
            errors += 1
            cursor = None
            continue
        times.append(took)
        depth += 1
        cursor = j.get("prev")
    out.append((base, times, errors, depth))


def trivial(deadline, stop, out, pause=0.02):
    client, times, errors, n = Client(), [], 0, 0
    while time.perf_counter() < deadline and not stop.is_set():
        n += 1
        took, status, _ = client.get("/api/app?id=%d&limit=10" % (1 + (n * 7919) % SMALL_APPS))
        if status == 200:
            times.append(took)
        else:
            errors += 1
        time.sleep(pause)
    out.append((times, errors))


def main():
    alone = []
    trivial(time.perf_counter() + 3, threading.Event(), alone)
    print(summary("trivial request alone (/api/app of a small application, uncached)", *alone[0]))

    took, status, j = Client().get("/api/app?id=%d&sort=name&limit=100&offset=499900" % BIG)
    print("the big application's last page by offset (the page's way before cursors): %.1f ms, "
          "status %d, %d rows" % (took * 1000, status, len(j["destinations"]) if j else 0))

    deadline = time.perf_counter() + SECONDS
    walks, tiny, stop = [], [], threading.Event()
    bases = ["/api/app?id=%d&sort=name&limit=100" % BIG, "/api/app?id=%d&sort=bytes&limit=100" % BIG,
             "/api/app?id=%d&sort=domain&limit=100" % BIG, "/api/new?since=%s&limit=100" % SINCE]
    threads = [threading.Thread(target=walk, args=(b, deadline, walks)) for b in bases]
    threads.append(threading.Thread(target=trivial, args=(deadline, stop, tiny)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    every, errors = [], 0
    for base, times, errs, depth in sorted(walks):
        print(summary("deep pages of %s by cursor (%d pages back from the last)" % (base, depth),
                      times, errs))
        every += times
        errors += errs
    print(summary("deep pages, the four clients together", every, errors))
    print(summary("trivial request while the four clients page", *tiny[0]))


main()
