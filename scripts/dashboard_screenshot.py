#!/usr/bin/env python3
"""The README's picture of the dashboard: `vantrel serve` over a small made-up inventory, in
headless Chromium, with one card open (Thunderbird).

usage: scripts/dashboard_screenshot.py VANTREL [OUT.png]     (default docs/dashboard.png)
"""
import datetime
import os
import re
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "browser"))
from cdp import Browser  # noqa: E402

NOW = datetime.datetime.now(datetime.timezone.utc)

# name, bundle id, process, executable, [(domain, registrable, address, port, protocol, rank,
# observations, bytes out, bytes in, hours since first seen)], busy days (weight per weekday)
APPS = [
    ("Firefox", "org.mozilla.firefox", "firefox", "/usr/lib/firefox/firefox", [
        ("www.wikipedia.org", "wikipedia.org", "198.51.100.20", 443, "tcp", 5, 412, 180_000, 9_400_000, 900),
        ("upload.wikimedia.org", "wikimedia.org", "198.51.100.21", 443, "tcp", 5, 377, 92_000, 41_000_000, 900),
        ("github.com", "github.com", "192.0.2.40", 443, "tcp", 5, 221, 310_000, 6_200_000, 700),
        ("api.github.com", "github.com", "192.0.2.41", 443, "tcp", 3, 96, 84_000, 1_100_000, 650),
        ("news.example.org", "example.org", "203.0.113.7", 443, "udp", 5, 58, 21_000, 2_400_000, 5),
        ("cdn.example.org", "example.org", "203.0.113.8", 443, "udp", 3, 41, 9_000, 7_800_000, 5),
        ("", "", "203.0.113.99", 443, "tcp", 1, 3, 1_200, 900, 2),
        ("detectportal.firefox.com", "firefox.com", "192.0.2.77", 80, "tcp", 4, 30, 4_000, 6_000, 900),
    ], (3, 5, 6, 5, 7, 2, 1)),
    ("Thunderbird", "org.mozilla.Thunderbird", "thunderbird", "/usr/lib/thunderbird/thunderbird", [
        ("imap.mail.example.net", "example.net", "192.0.2.90", 993, "tcp", 5, 640, 90_000, 14_000_000, 900),
        ("smtp.mail.example.net", "example.net", "192.0.2.91", 587, "tcp", 5, 41, 2_300_000, 30_000, 900),
    ], (4, 4, 4, 4, 4, 1, 1)),
    ("Spotify", "com.spotify.Client", "spotify", "/var/lib/flatpak/app/com.spotify.Client/current/active/files/extra/share/spotify/spotify", [
        ("audio-ak.spotifycdn.example", "spotifycdn.example", "198.51.100.60", 443, "tcp", 3, 880, 40_000, 210_000_000, 900),
        ("spclient.wg.spotify.example", "spotify.example", "198.51.100.61", 443, "tcp", 5, 310, 120_000, 3_100_000, 900),
    ], (1, 2, 2, 3, 5, 8, 7)),
    ("curl", "", "curl", "/usr/bin/curl", [
        ("deb.debian.org", "debian.org", "192.0.2.150", 443, "tcp", 5, 12, 3_000, 48_000_000, 20),
    ], (0, 0, 1, 0, 0, 0, 0)),
    ("ssh", "", "ssh", "/usr/bin/ssh", [
        ("build.internal.example", "internal.example", "10.20.0.4", 22, "tcp", 2, 190, 1_400_000, 800_000, 900),
    ], (2, 2, 0, 2, 1, 0, 0)),
    ("systemd-resolved", "", "systemd-resolve", "/usr/lib/systemd/systemd-resolved", [
        ("", "", "192.0.2.53", 853, "tcp", 1, 2400, 310_000, 520_000, 900),
    ], (5, 5, 5, 5, 5, 5, 5)),
]


def stamp(hours_ago):
    return (NOW - datetime.timedelta(hours=hours_ago)).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def fill(db):
    with sqlite3.connect(db) as conn:
        domain_ids, endpoint_ids = {}, {}
        for app_id, (name, bundle, proc, exe, dests, week) in enumerate(APPS, 1):
            conn.execute("INSERT INTO application(app_id, identity_key, name, bundle_id, platform, first_seen,"
                         " last_seen) VALUES (?, ?, ?, ?, 'linux', ?, ?)",
                         (app_id, "name:" + proc, name, bundle or None, stamp(900), stamp(0)))
            conn.execute("INSERT INTO process(app_id, process_name, executable_path, first_seen, last_seen)"
                         " VALUES (?, ?, ?, ?, ?)", (app_id, proc, exe, stamp(900), stamp(0)))
            for i, (fqdn, reg, ip, port, proto, rank, count, out, inn, age) in enumerate(dests):
                if fqdn and fqdn not in domain_ids:
                    domain_ids[fqdn] = conn.execute(
                        "INSERT INTO domain(fqdn, registrable_domain, first_seen, last_seen) VALUES (?, ?, ?, ?)"
                        " RETURNING domain_id", (fqdn, reg, stamp(age), stamp(0))).fetchone()[0]
                if ip not in endpoint_ids:
                    endpoint_ids[ip] = conn.execute(
                        "INSERT INTO endpoint(ip_address, ip_version, first_seen, last_seen) VALUES (?, 4, ?, ?)"
                        " RETURNING endpoint_id", (ip, stamp(age), stamp(0))).fetchone()[0]
                key = (app_id, domain_ids.get(fqdn), endpoint_ids[ip], port, proto)
                conn.execute("INSERT INTO app_endpoint_usage(app_id, domain_id, endpoint_id, remote_port, l4_protocol,"
                             " best_attr_rank, first_seen, last_seen, observation_count, total_bytes_out,"
                             " total_bytes_in, last_aggregated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             key + (rank, stamp(age), stamp(i % 5), count, out, inn, stamp(0)))
                # Spread the count over the days since first seen, by weekday.
                days = min(30, int(age // 24) + 1)
                for d in range(days):
                    day = NOW - datetime.timedelta(days=d)
                    weight = week[day.weekday()] * (1 + (d * 7 + i) % 3)
                    if weight == 0:
                        continue
                    conn.execute("INSERT INTO app_endpoint_daily(app_id, domain_id, endpoint_id, remote_port,"
                                 " l4_protocol, day, best_attr_rank, first_seen, last_seen, observation_count,"
                                 " bytes_out, bytes_in) VALUES (?, ?, ?, ?, ?, ?, ?, 'x', 'x', ?, ?, ?)",
                                 key + (day.strftime("%Y-%m-%d"), rank, max(1, count * weight // 100),
                                        out * weight // 100, inn * weight // 100))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    vantrel = sys.argv[1]
    out = os.path.abspath(sys.argv[2] if len(sys.argv) == 3 else os.path.join(HERE, "..", "docs", "dashboard.png"))
    with tempfile.TemporaryDirectory() as work:
        db = os.path.join(work, "v.db")
        empty = os.path.join(work, "no-packets.pcap")
        with open(empty, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        subprocess.run([vantrel, "--db", db, "capture", "--pcap", empty], check=True, stdout=subprocess.DEVNULL)
        fill(db)
        server = subprocess.Popen([vantrel, "--db", db, "serve", "--addr", "127.0.0.1:0"], stdout=subprocess.PIPE)
        try:
            port = re.search(r":(\d+) ", server.stdout.readline().decode()).group(1)
            with Browser(os.path.join(work, "chromium.log")) as browser:
                page = browser.new_page(1280, 800)
                page.load("http://127.0.0.1:%s/" % port)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not page.eval("document.querySelectorAll('#list .card').length"):
                    time.sleep(0.05)
                page.eval("document.querySelector('#list section[data-id=\"2\"] .head').click()")
                while time.monotonic() < deadline and not page.eval(
                        "document.querySelectorAll('#list section[data-id=\"2\"] tbody tr').length"):
                    time.sleep(0.05)
                time.sleep(0.3)
                page.screenshot(out)
        finally:
            server.terminate()
            server.wait()
    print("wrote", out)


if __name__ == "__main__":
    main()
