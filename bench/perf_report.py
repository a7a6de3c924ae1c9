#!/usr/bin/env python3
"""Writes PERFORMANCE.md and its two plots from the results of bench/perf_report.sh.

usage: perf_report.py RESULTS_DIR DOCS_DIR

RESULTS_DIR holds machine.txt, steps.txt, the Google Benchmark JSON files and the logs of the
script-driven peers (tshark, wrk, Chromium, the watch soak). Every row of the table is built
from that one run; a step that failed or was skipped leaves its rows saying so.
"""
import json
import os
import re
import subprocess
import sys

UNIT_S = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

OUT, DOCS = sys.argv[1], sys.argv[2]


def read_kv(name):
    kv = {}
    path = os.path.join(OUT, name)
    if os.path.exists(path):
        for line in open(path):
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                kv[k] = v
    return kv


MACHINE = read_kv("machine.txt")
STEPS = {}
if os.path.exists(os.path.join(OUT, "steps.txt")):
    for line in open(os.path.join(OUT, "steps.txt")):
        name, secs, status = line.split()
        STEPS[name] = (int(secs), status)


class Missing(Exception):
    """A result the run did not produce; its rows say why."""


def step_note(step):
    secs_status = STEPS.get(step)
    status = secs_status[1] if secs_status else "not run"
    if status == "skipped":
        return "skipped (needs root)"
    return "%s (see %s/%s.log)" % (status if status != "ok" else "no result", OUT, step)


def bench(json_name, step):
    """The benchmarks of one Google Benchmark JSON file: short name -> entry with times in s."""
    path = os.path.join(OUT, json_name + ".json")
    try:
        doc = json.load(open(path))
    except (OSError, ValueError):
        raise Missing(step_note(step))
    result = {}
    for b in doc.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        parts = [p for p in b["run_name"].split("/")
                 if not p.startswith(("iterations:", "min_time:", "real_time", "manual_time"))]
        scale = UNIT_S[b["time_unit"]]
        entry = dict(b)
        entry["real"] = b["real_time"] * scale
        entry["cpu"] = b["cpu_time"] * scale
        result["/".join(parts)] = entry
    return result


def get(results, name, step):
    if name not in results:
        raise Missing(step_note(step))
    return results[name]


def t(seconds):
    """A duration with a unit that keeps three or four significant digits."""
    if seconds >= 10:
        return "%.1f s" % seconds
    if seconds >= 1:
        return "%.2f s" % seconds
    for unit, scale in (("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        v = seconds / scale
        if v >= 1 or unit == "ns":
            return ("%.0f %s" if v >= 100 else "%.1f %s" if v >= 10 else "%.2f %s") % (v, unit)


def wall_cpu(e):
    return "%s (%s CPU)" % (t(e["real"]), t(e["cpu"]))


def rate(n):
    if n >= 1e6:
        return "%.2fM" % (n / 1e6)
    if n >= 1e3:
        return "%.1fk" % (n / 1e3)
    return "%.0f" % n


def times(x):
    return "%.2f×" % x


ROWS = []  # (area, what, ours, peer, ratio, target, met)


def row(area, what, target, build):
    """Adds one table row; `build` returns (ours, peer, ratio, met) or raises Missing."""
    try:
        ours, peer, ratio, met = build()
    except Missing as e:
        ours, peer, ratio, met = str(e), "", "", "—"
    if met is True:
        met = "yes"
    elif met is False:
        met = "**no**"
    ROWS.append((area, what, ours, peer, ratio, target, met))


# ---- store -----------------------------------------------------------------------------------

def store_rows():
    def store():
        return bench("store", "store")

    def insert():
        s = store()
        ours, floor = get(s, "BM_InsertFlow", "store"), get(s, "BM_Floor_BareInsertLoop", "store")
        r_ours, r_floor = 1e6 / ours["real"], 1e6 / floor["real"]
        return ("%s rows/s; %s" % (rate(r_ours), wall_cpu(ours)),
                "bare prepared INSERT loop, same table: %s rows/s; %s" % (rate(r_floor), wall_cpu(floor)),
                "%.0f%% of the floor's rate" % (100 * r_ours / r_floor), r_ours >= 0.6 * r_floor)
    row("store", "`InsertFlow`: one batch of 1,000,000 flow rows", "≥ 60% of the floor's rate", insert)

    def rollup():
        s = store()
        ours = get(s, "BM_Rollup/1000000", "store")
        floor = get(s, "BM_Floor_InsertSelectGroupBy/1000000", "store")
        x = ours["real"] / floor["real"]
        return (wall_cpu(ours), "bare INSERT … SELECT … GROUP BY over the same rows: %s" % wall_cpu(floor),
                "%s (CPU %s)" % (times(x), times(ours["cpu"] / floor["cpu"])), x <= 1.5)
    row("store", "`Rollup` of 1,000,000 raw rows into 10,000 usage rows", "≤ 1.5× the floor", rollup)

    def rollup_days():
        s = store()
        ours = get(s, "BM_Rollup/1000000", "store")
        before = get(s, "BM_RollupWithoutDays/1000000", "store")
        x = ours["real"] / before["real"]
        return (wall_cpu(ours), "the rollup of the usage rows alone, as before the day table: %s" % wall_cpu(before),
                "%s (CPU %s)" % (times(x), times(ours["cpu"] / before["cpu"])), x <= 1.3)
    row("store", "`Rollup` with day rows, 1,000,000 raw rows", "≤ 1.3× the rollup without", rollup_days)

    def size():
        s = store()
        e = get(s, "BM_DatabaseSizeAfterRollup", "store")
        return ("%.1f MB in use (%.0f usage rows, %.0f day rows); the file %.1f MB, its free pages "
                "kept for the next batches" % (e.get("used_bytes", 0) / 1e6, e.get("usage_rows", 0),
                                               e.get("day_rows", 0), e.get("file_bytes", 0) / 1e6),
                "—", "—", "—")
    row("store", "Database size per 1,000,000 raw rows written, rolled up and pruned (10,000 keys on 10 days)",
        "— (figure only)", size)

    def report():
        s = store()
        ours = get(s, "BM_ReportAndWriteTable", "store")
        alone = get(s, "BM_Report", "store")
        floor = get(s, "BM_Floor_ReadAllDestinations", "store")
        met = ours["real"] < 1.0
        if not met:
            met = "**no**" + (" (yes on CPU time)" if ours["cpu"] < 1.0 else "")
        return (wall_cpu(ours),
                "one bare query reading every destination row: %s; `Report` alone: %s" % (
                    wall_cpu(floor), wall_cpu(alone)),
                times(ours["real"] / floor["real"]), met)
    row("store", "`Report` + `WriteTable`, 2,000 applications × 50 destinations", "< 1 s", report)


# ---- cost against the inventory's size --------------------------------------------------------

def scale_rows():
    def scale():
        return bench("scale", "scale")

    def cycle(kind, target_ratio):
        def build():
            s = scale()
            small = get(s, "BM_Cycle/%s/10000" % kind, "scale")
            large = get(s, "BM_Cycle/%s/1000000" % kind, "scale")
            mid = s.get("BM_Cycle/%s/100000" % kind)
            x = large["real"] / small["real"]

            def fig(e):
                return "%s (%s CPU), %.0f / %.0f pages written / read" % (
                    t(e["real"]), t(e["cpu_s"]), e["pages_written"], e["pages_read"])
            ours = "1M rows: " + fig(large) + ("; 100k rows: " + fig(mid) if mid else "")
            return (ours, "10k rows: " + fig(small),
                    "%s (CPU %s)" % (times(x), times(large["cpu_s"] / small["cpu_s"])),
                    x <= target_ratio)
        return build
    row("store", "`watch` cycle of 10,000 new flows (and their DNS answers), 1,000,000 usage rows "
        "(10M day rows), median of 3", "≤ 2× the 10k cycle", cycle("new", 2))
    row("store", "`watch` cycle of 10,000 revisits of existing usage rows, 1,000,000 usage rows "
        "(10M day rows), median of 3", "≤ 2× the 10k cycle", cycle("revisit", 2))

    def upgrade():
        s = scale()
        large = get(s, "BM_UpgradeFromVersion11/1000000", "scale")
        small = get(s, "BM_UpgradeFromVersion11/10000", "scale")
        whole = large.get("whole") == 1 and small.get("whole") == 1
        return ("%s for %.0f MB%s" % (t(large["real"]), large["file_mb"], "" if whole else ", **not whole**"),
                "10k rows: %s" % t(small["real"]), "—", whole)
    row("store", "Upgrade of a version 11 file of 1,000,000 usage rows (first open for writing)",
        "whole (every row kept, replaced indexes gone)", upgrade)


# ---- snapshot and identity -------------------------------------------------------------------

def snapshot_rows():
    def snap():
        s = bench("snapshot", "snapshot")
        ours, ss = get(s, "BM_Snapshot", "snapshot"), get(s, "BM_SSListing", "snapshot")
        x = ours["real"] / ss["real"]
        return (wall_cpu(ours), "`ss -tunap` listing the same sockets: %s" % t(ss["real"]),
                times(x), x <= 1.0)
    row("snapshot", "`Snapshot` with 10,000 open TCP connections", "no slower than `ss` (≤ 1×)", snap)

    def resolve():
        s = bench("snapshot", "snapshot")
        new, cached = get(s, "BM_ResolveNewPID", "snapshot"), get(s, "BM_ResolveCachedPID", "snapshot")
        before = get(s, "BM_ResolveNewPIDNameAndPath", "snapshot")
        pids = new.get("pids", 1)
        x = (new["real"] / pids) / (before["real"] / before.get("pids", 1))
        return ("%s per PID (%s CPU), over the machine's %d processes, unit, package and "
                "container included" % (t(new["real"] / pids), t(new["cpu"] / pids), pids),
                "name, executable and sandbox alone (what resolution read before): %s per PID; "
                "a PID already answered (the cache): %s" % (
                    t(before["real"] / before.get("pids", 1)), t(cached["real"])),
                times(x), x <= 3.0)
    row("snapshot", "`Resolve` of a new PID",
        "≤ 3× the name, executable and sandbox alone (9 µs on a quiet machine)", resolve)


# ---- server names ----------------------------------------------------------------------------

def dns_rows():
    def pair(ours_name, floor_name, floor_what, limit=None):
        def build():
            s = bench("dns", "dns")
            ours, floor = get(s, ours_name, "dns"), get(s, floor_name, "dns")
            x = ours["cpu"] / floor["cpu"]
            met = "—" if limit is None else x <= limit
            return ("%s (%s CPU)" % (t(ours["real"]), t(ours["cpu"])),
                    "%s: %s (%s CPU)" % (floor_what, t(floor["real"]), t(floor["cpu"])),
                    "%s (CPU)" % times(x), met)
        return build
    row("names", "Rejecting a 512-byte TCP payload that is no TLS handshake", "— (figure only)",
        pair("BM_RejectNonHandshakePayload", "BM_Floor_ReadFirstByte", "reading its first byte"))
    for size in (512, 1800):
        row("names", "Server name from a whole %s-byte ClientHello" % format(size, ","), "— (figure only)",
            pair("BM_ClientHello/%d" % size, "BM_Floor_CopyAndNormalizeName",
                 "copying and normalising the found name"))
    row("names", "Server name from one QUIC Initial (RFC 9001 A.2)", "≤ 1.3× the floor",
        pair("BM_QUICInitial", "BM_Floor_OpenSSLKeysAndDecrypt",
             "bare OpenSSL key derivation + AES-128-GCM of the same 1,200 bytes", 1.3))

    def owner():
        s = bench("dns", "dns")
        ours, floor = get(s, "BM_OwnerLookup", "dns"), get(s, "BM_Floor_MMDBLookup", "dns")
        return ("%s (%s CPU)" % (t(ours["real"]), t(ours["cpu"])),
                "libmaxminddb's bare lookup of the same addresses: %s" % t(floor["real"]),
                "%s (CPU)" % times(ours["cpu"] / floor["cpu"]), ours["real"] < 2e-6)
    row("names", "Owner (AS, organisation, country) of a new endpoint, 300,000-network file",
        "< 2 µs", owner)


# ---- capture engine --------------------------------------------------------------------------

def beside_read_loop(ours, floor, extra=""):
    """A replay's cells beside the bare libpcap read loop over the same file: ours (with
    `extra` after it), the floor, and the ratio on wall and CPU time."""
    return ("%s%s" % (wall_cpu(ours), extra),
            "bare libpcap read loop over the same file: %s" % wall_cpu(floor),
            "%s (CPU %s)" % (times(ours["real"] / floor["real"]), times(ours["cpu"] / floor["cpu"])))


def capture_rows():
    packets = int(MACHINE.get("packets", "0"))

    def engine():
        c = bench("capture", "capture")
        ours, floor = get(c, "BM_EngineReplay", "capture"), get(c, "BM_LibpcapReadLoop", "capture")
        return beside_read_loop(ours, floor, ", %s packets/s" % rate(packets / ours["real"])) + (
            ours["real"] / floor["real"] <= 2.0,)
    row("capture", "Engine replay of %s mixed PKTAP packets" % format(packets, ","), "≤ 2× the floor", engine)

    # The flow sweep's largest file: every packet's flow is one of 100,000 open at once.
    sweep_packets = int(MACHINE.get("sweep_packets", "0"))

    def many_flows():
        if "100000" not in MACHINE.get("sweep_flows", "").split():
            raise Missing("not in this run's sweep")
        c = bench("sweep-100000", "sweep")
        ours, floor = get(c, "BM_EngineReplay", "sweep"), get(c, "BM_LibpcapReadLoop", "sweep")
        return beside_read_loop(ours, floor, ", %s packets/s" % rate(sweep_packets / ours["real"])) + (
            ours["real"] / floor["real"] <= 2.0,)
    row("capture", "Engine replay of %s packets over 100,000 concurrent flows" % format(sweep_packets, ","),
        "≤ 2× the floor", many_flows)

    def command():
        kv = read_kv("command.txt")
        if "command_ms" not in kv:
            raise Missing(step_note("command"))
        ours, floor = int(kv["command_ms"]) / 1000, int(kv["floor_ms"]) / 1000
        ours_cpu, floor_cpu = int(kv["command_cpu_ms"]) / 1000, int(kv["floor_cpu_ms"]) / 1000
        x = ours / floor
        engine = ""
        if "engine_ms" in kv:
            engine = "; the engine alone over the file: %s (%s)" % (
                t(int(kv["engine_ms"]) / 1000), times(int(kv["engine_ms"]) / 1000 / floor))
        return ("%s (%s CPU): %s flows stored, %s table lines, a %.1f MB database%s" % (
                    t(ours), t(ours_cpu), format(int(kv.get("flows") or 0), ","),
                    format(int(kv.get("table_lines") or 0), ","), int(kv.get("db_bytes") or 0) / 1e6,
                    engine),
                "bare libpcap read loop over the same file: %s (%s CPU)" % (t(floor), t(floor_cpu)),
                "%s (CPU %s)" % (times(x), times(ours_cpu / floor_cpu)), x <= 5.0)
    row("capture", "The whole `vantrel capture --pcap` of %s packets of %s flows, stored on a second "
        "thread while it is read (medians of 3)" % (
        format(packets, ","), format(int(MACHINE.get("command_flows", "0")), ",")),
        "≤ 5× the floor", command)

    def tshark():
        c = bench("capture", "capture")
        ours = get(c, "BM_EngineReplay", "capture")
        kv = read_kv("tshark.txt")
        if "tshark_ms" not in kv:
            raise Missing(step_note("capture"))
        ts = int(kv["tshark_ms"]) / 1000
        x = ts / ours["real"]
        peer = "`tshark -r FILE -T fields -e tls.handshake.extensions_server_name -e dns.a`: %s" % t(ts)
        ratio = "tshark takes %.1f× as long" % x
        if "tshark_cpu_ms" in kv:
            ts_cpu = int(kv["tshark_cpu_ms"]) / 1000
            peer += " (%s CPU)" % t(ts_cpu)
            ratio += " (CPU %.1f×)" % (ts_cpu / ours["cpu"])
        return (wall_cpu(ours), peer, ratio, x >= 30)
    row("capture", "Engine replay of the same file, beside tshark", "≥ 30× faster than tshark", tshark)

    def memory():
        try:
            lines = open(os.path.join(OUT, "rss.txt")).read()
        except OSError:
            raise Missing(step_note("rss"))
        samples = [(int(f), int(p)) for f, p in re.findall(r"flows=(\d+) rss=\d+ kB peak=(\d+) kB", lines)]
        done = re.search(r"done: records=(\d+) flows=(\d+) peak=(\d+) kB", lines)
        if not samples or not done:
            raise Missing(step_note("rss"))
        first, last = samples[0][1], int(done.group(3))
        growth = 100.0 * (last - first) / first
        return ("peak RSS %.1f MB after %s flows, %.1f MB at the end (%s flows)" % (
                    first / 1024, rate(samples[0][0]), last / 1024, rate(int(done.group(2)))),
                "—", "%+.1f%% after warm-up" % growth, growth <= 10)
    rss_packets = int(MACHINE.get("rss_packets", "0"))
    row("capture", "Peak RSS replaying %s packets, every one to a new destination" % format(rss_packets, ","),
        "flat after warm-up (≤ +10%)", memory)

    def reassembly(name, floor_json, what):
        def build():
            r = bench("reassembly", "reassembly")
            ours = get(r, name, "reassembly")
            floor = get(bench(floor_json, "reassembly"), "BM_LibpcapReadLoop", "reassembly")
            named = ours.get("named_flows")
            extra = ", %.0f flows named" % named if named is not None and "Browser" in name else ""
            return beside_read_loop(ours, floor, extra) + ("—",)
        row("capture", what, "— (the +15% limit is against the code before reassembly)", build)
    reassembly("BM_ReplayEngineMix", "reassembly-floor-mix",
               "Replay with first-flight reassembly: 200,000 packets of the mix")
    reassembly("BM_ReplayBrowserConnections", "reassembly-floor-browser",
               "Replay with first-flight reassembly: 2,000 browser connections (46,000 packets)")


# ---- export, report page, dashboard, watch ---------------------------------------------------

def export_rows():
    def json_export():
        e = bench("export", "export")
        ours = get(e, "BM_ToExportWriteJSON", "export")
        alone = get(e, "BM_WriteJSON", "export")
        floor = get(e, "BM_LibraryPlainDump", "export")
        x = ours["real"] / floor["real"]
        return ("%s, %.1f MB; `WriteJSON` alone %s" % (wall_cpu(ours), ours.get("doc_bytes", 0) / 1e6, t(alone["real"])),
                "the JSON library's plain dump of the same records: %s" % wall_cpu(floor),
                "%s (CPU %s)" % (times(x), times(ours["cpu"] / floor["cpu"])), x <= 1.5)
    row("export", "`ToExport` + `WriteJSON`, 2,000 applications × 50 destinations", "≤ 1.5× the floor", json_export)

    def page():
        e = bench("export", "export")
        render = get(e, "BM_RenderHTML", "export")
        try:
            text = open(os.path.join(OUT, "page.txt")).read()
        except OSError:
            raise Missing(step_note("export"))
        size = re.search(r"\(([\d.]+) MiB\)", text)
        load = re.search(r"load to load event: median (\d+) ms", text)
        filt = re.search(r"re-render: median (\d+) ms", text)
        if not (size and load):
            raise Missing(step_note("export"))
        return ("%s MiB page rendered in %s; loads in %s ms in headless Chromium" % (
                    size.group(1), t(render["real"]), load.group(1)),
                "—", "—", "—")
    row("export", "The HTML report page for the same inventory", "— (figure only)", page)

    def dashboard():
        try:
            text = open(os.path.join(OUT, "wrk.log")).read()
        except OSError:
            raise Missing(step_note("wrk"))
        def line(name):
            m = re.search(r"^%s\s+([\d.]+) req/s\s+p99\s+(\S+)\s+errors (\d+)\s+one request alone ([\d.]+)s" % name,
                          text, re.M)
            if not m:
                raise Missing(step_note("wrk"))
            return float(m.group(1)), m.group(2), int(m.group(3)), float(m.group(4))
        size = re.search(r"/api/inventory: (\d+) bytes", text)
        # wrk's own counts of completed answers, the real routes' run first.
        done = [int(n) for n in re.findall(r"^\s+(\d+) requests in ", text, re.M)]
        if len(done) != 2:
            raise Missing(step_note("wrk"))
        ours, floor = line("inventory"), line("floor")
        p99 = p99_seconds(ours[1])
        met = done[0] > 0 and ours[2] == 0 and p99 is not None and p99 < 0.1

        def summary(r, n):
            if n == 0:
                return "no answer completed in the run, %d errors" % r[2]
            return "%d answers, %.2f req/s, p99 %s, %d errors" % (n, r[0], r[1], r[2])
        return ("%s; one request alone %s" % (summary(ours, done[0]), t(ours[3])),
                "the same server answering a fixed body of the same %.1f MB: %s" % (
                    int(size.group(1)) / 1e6 if size else 0, summary(floor, done[1])),
                "%.0f%% of the floor's rate" % (100 * ours[0] / floor[0]) if floor[0] else "—", met)
    row("dashboard", "`wrk` -c64 for %s on /api/inventory, 50,000 usage rows" % MACHINE.get("wrk_duration", "?"),
        "no errors, p99 < 100 ms", dashboard)

    def poll_log():
        try:
            return open(os.path.join(OUT, "poll.log")).read()
        except OSError:
            raise Missing(step_note("poll"))

    def poll_line(text, name):
        m = re.search(r"^%s\s+([\d.]+) req/s\s+p99\s+(\S+)\s+errors (\d+)" % re.escape(name), text, re.M)
        if not m:
            raise Missing(step_note("poll"))
        return float(m.group(1)), m.group(2), int(m.group(3))

    def poll():
        text = poll_log()
        full, tagged = poll_line(text, "full"), poll_line(text, "not-modified")
        first = re.search(r"first answer ([\d.]+)s", text)
        def ok(r):
            p99 = p99_seconds(r[1])
            return r[2] == 0 and p99 is not None and p99 < 0.1
        return ("%.0f req/s, p99 %s, %d errors%s" % (
                    full[0], full[1], full[2],
                    "; the first answer after a change %s" % t(float(first.group(1))) if first else ""),
                "with a matching If-None-Match (304): %.0f req/s, p99 %s, %d errors" % tagged,
                "—", ok(full) and ok(tagged))
    row("dashboard", "`wrk` -c64 for %s on the page's polling request (/api/apps with the machine "
        "chart, gzip), 500,000 usage rows, 10M day rows and 500,000 hour rows" % MACHINE.get("wrk_duration", "?"),
        "no errors, p99 < 100 ms, with and without the tag", poll)

    def paging_line(name):
        m = re.search(r"^%s[^:]*: (\d+) requests, p50 ([\d.]+) ms, p99 ([\d.]+) ms, max ([\d.]+) ms, "
                      r"errors (\d+)" % re.escape(name), poll_log(), re.M)
        if not m:
            raise Missing(step_note("poll"))
        return int(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4)), int(m.group(5))

    def paging():
        text = poll_log()
        together = paging_line("deep pages, the four clients together")
        # The log holds the lines twice (as they come, and in the summary): once each.
        walks = list(dict.fromkeys(re.findall(
            r"^deep pages of (\S+) by cursor \((\d+) pages back from the last\): "
            r"\d+ requests, p50 [\d.]+ ms, p99 ([\d.]+) ms", text, re.M)))
        offset = re.search(r"last page by offset[^:]*: ([\d.]+) ms", text)
        return ("p99 %.1f ms, p50 %.1f ms over %d pages, %d errors (%s)" % (
                    together[2], together[1], together[0], together[4],
                    "; ".join("%s p99 %s ms" % (w[0].split("?")[0] + "?" + w[0].split("&")[1]
                                                if "sort=" in w[0] else w[0].split("?")[0], w[2])
                              for w in walks)),
                "the last page by offset: %s ms" % offset.group(1) if offset else "—", "—",
                together[4] == 0 and together[2] < 100 and all(float(w[2]) < 100 for w in walks))
    row("dashboard", "Four clients at once paging back from the last page by cursor (100 a page): a "
        "500,000-destination application by name, bytes and domain, and /api/new, 1M usage rows",
        "p99 < 100 ms", paging)

    def trivial_while_paging():
        alone = paging_line("trivial request alone")
        busy = paging_line("trivial request while the four clients page")
        return ("p99 %.1f ms (p50 %.1f ms, max %.1f ms) while they page" % (busy[2], busy[1], busy[3]),
                "alone: p99 %.1f ms" % alone[2], "—", busy[4] == 0 and busy[2] < 100)
    row("dashboard", "A trivial uncached request (/api/app of a small application) while the four "
        "clients page", "p99 < 100 ms", trivial_while_paging)

    def page_load():
        m = re.search(r"navigation to the first application list: first run ([\d.]+) ms, later runs "
                      r"median ([\d.]+) ms", poll_log())
        if not m:
            raise Missing(step_note("poll"))
        first, later = float(m.group(1)), float(m.group(2))
        return ("%.0f ms on a fresh server; %.0f ms median later" % (first, later), "—", "—",
                max(first, later) < 1000)
    row("dashboard", "The page's first load in headless Chromium, same database, to the first "
        "application list", "< 1 s", page_load)

    def export_rss():
        m = re.search(r"/export.json: (\d+) bytes in ([\d.]+)s; server peak RSS (\d+) MB before, "
                      r"(\d+) MB after", poll_log())
        if not m:
            raise Missing(step_note("poll"))
        return ("peak RSS %s MB (%s MB before), %.1f MB streamed in %s" % (
                    m.group(4), m.group(3), int(m.group(1)) / 1e6, t(float(m.group(2)))),
                "—", "—", int(m.group(4)) < 64)
    row("dashboard", "`/export.json` of the same 500,000 usage rows", "peak RSS < 64 MB", export_rss)

    def soak():
        try:
            text = open(os.path.join(OUT, "soak.log")).read()
        except OSError:
            raise Missing(step_note("soak"))
        share = re.search(r"CPU share over the run: ([\d.]+)% of one core", text)
        peak = re.search(r"peak RSS: (\d+) kB", text)
        samples = re.findall(r"^\s+\d+\s+(\d+)\s+\d+\s+[\d.]+$", text, re.M)
        if not (share and peak and samples):
            raise Missing(step_note("soak"))
        return ("%.1f%% of one core; RSS %.1f → %.1f MB, peak %.1f MB" % (
                    float(share.group(1)), int(samples[0]) / 1024, int(samples[-1]) / 1024, int(peak.group(1)) / 1024),
                "—", "—", "—")
    row("watch", "`watch --interval 5s` for %s s, about 10 curls/s, live capture" % MACHINE.get("soak_seconds", "?"),
        "— (figure only)", soak)


# ---- live capture under iperf3 ----------------------------------------------------------------

LIVE_WORKLOADS = (("tcp", "one TCP stream"), ("tcp8", "eight TCP streams (`-P 8`)"),
                  ("udp", "UDP at `-b 2G`"))


# ---- fleet -----------------------------------------------------------------------------------

def fleet_rows():
    kv = read_kv("fleet.txt")

    def figures():
        if "new_ms" not in kv:
            raise Missing(step_note("fleet"))
        return kv

    def new():
        f = figures()
        ours, scan = float(f["new_ms"]) / 1000, float(f["scan_ms"]) / 1000
        return ("%s as a table, %s as JSON: %s new destination rows" % (
                    t(ours), t(float(f["new_json_ms"]) / 1000), format(int(f["new_rows"]), ",")),
                "the scan of every usage row it made before, on the server alone: %s%s" % (
                    t(scan), "; the older binary's whole command: %s" % t(float(f["before_ms"]) / 1000)
                    if f.get("before_ms") else ""),
                "%s faster" % times((float(f["before_ms"]) / 1000 if f.get("before_ms") else scan) / ours),
                ours < 0.3)
    row("fleet", "`fleet report --new 1d` over %s hosts × %s destinations (medians of 3)" % (
        format(int(kv.get("hosts", MACHINE.get("fleet_hosts", "0")) or 0), ","),
        format(int(kv.get("dests", "2000")), ",")), "< 300 ms", new)

    def first_seen():
        f = figures()
        return ("`fleet init` filled them from %s usage rows in %s; %s first-seen rows, %.0f kB; "
                "the pair-sorted copy %.1f MB beside the usage table's %.1f MB" % (
                    format(int(f["usage_rows"]), ","), t(float(f["fill_s"])),
                    format(int(f["first_seen_rows"]), ","), int(f["first_seen_bytes"]) / 1e3,
                    int(f["copy_bytes"]) / 1e6, int(f["usage_bytes"]) / 1e6), "—", "—", "—")
    row("fleet", "The first-seen tables: the fill of a fleet made before them, and their size on disk",
        "— (figure only)", first_seen)

    def push():
        f = figures()
        n, secs = int(f["push_rows"]), float(f["push_s"])
        return ("%s usage rows and as many day rows in %s: %s usage rows/s" % (
                    format(n, ","), t(secs), rate(n / secs)), "—", "—", "—")
    row("fleet", "`push` of one host's inventory (medians of 3)", "— (figure only)", push)


def fleet_scaling_note(hosts_then=100000):
    """The arithmetic of `fleet report --new` at `hosts_then` hosts, from this run's figures."""
    kv = read_kv("fleet.txt")
    if "new_ms" not in kv or not kv.get("hosts"):
        return "No figures: " + step_note("fleet")
    hosts, dests = int(kv["hosts"]), int(kv.get("dests", "2000"))
    scale = hosts_then / hosts
    new_rows, first_rows = int(kv["new_rows"]), int(kv["first_seen_rows"])
    ours, scan = float(kv["new_ms"]) / 1000, float(kv["scan_ms"]) / 1000
    return ("Worked out from this run's figures at %s hosts. The first-seen table holds one row per "
            "application and pair (registrable domain, else name, else address), whatever the "
            "number of hosts that have it: %s rows here, and as many at %s hosts of the same "
            "applications and destinations (more only as the fleet's variety grows, never with "
            "its host count). The `HAVING` over it reads those rows, and the rows then read are "
            "the new pairs' rows alone, ranges of the pair-sorted copy's key: %s here, each host's "
            "own, so %s at %s hosts (×%s). Every part of the command grows with those rows "
            "(read, merged to their newest copy, printed), so it takes about %s × %s = %s there, "
            "against %s × %s = %s for the server alone to scan the %s usage rows as before (%s × "
            "%s). A first sighting's cost is the rows it prints, not the fleet's size." % (
                format(hosts, ","), format(first_rows, ","), format(hosts_then, ","),
                format(new_rows, ","), format(int(new_rows * scale), ","),
                format(hosts_then, ","), format(scale, ".0f"), t(ours), format(scale, ".0f"),
                t(ours * scale), t(scan), format(scale, ".0f"), t(scan * scale),
                format(hosts_then * dests, ","), format(hosts_then, ","), format(dests, ",")))


def history_rows():
    kv = read_kv("history.txt")

    def window(key, limit):
        def build():
            sizes = sorted(int(k.rsplit("_", 1)[1]) for k in kv if k.startswith(key + "_ms_"))
            if not sizes:
                raise Missing(step_note("history"))
            ms = {n: float(kv["%s_ms_%d" % (key, n)]) for n in sizes}
            small, large = sizes[0], sizes[-1]
            lines = kv.get("%s_lines_%d" % (key, large))
            ours = "%s at %s usage rows%s" % (
                t(ms[large] / 1e3), format(large, ","),
                ", %s table lines" % format(int(lines), ",") if lines else "")
            peer = ", ".join("%s: %s" % (format(n, ","), t(ms[n] / 1e3)) for n in sizes[:-1])
            x = ms[large] / ms[small] if ms[small] > 0 else float("inf")
            return ours, peer, "%s the %s figure" % (times(x), format(small, ",")), \
                large >= 1000000 and ms[large] < limit
        return build

    row("history", "`vantrel report --since 1d` (medians of 3)", "< 200 ms at 1M",
        window("since", 200))
    row("history", "`vantrel report --new 7d` (medians of 3)", "< 200 ms at 1M", window("new", 200))
    row("history", "Dashboard /api/apps, first answer after a change (medians of 3)",
        "< 100 ms at 1M", window("apps", 100))


def live_rows():
    live = read_kv("live.txt")

    def figures(workload, mode):
        prefix = "live_%s_%s_" % (workload, mode)
        found = {k[len(prefix):]: float(v) for k, v in live.items() if k.startswith(prefix)}
        if "gbit" not in found:
            raise Missing(step_note("live"))
        return found

    def build(workload, mode, judged):
        def one():
            ours, ref = figures(workload, mode), figures(workload, "tcpdump")
            base = figures(workload, "none")
            ratio = ours.get("cpu_vs_tcpdump")
            text = "CPU %.2f s; %.1f%% of the throughput without capture (%.1f Gbit/s); stored bytes" \
                   " %s from iperf3's; drops %s" % (
                       ours["cpu_s"], 100 * ours.get("throughput_ratio", 0), base["gbit"],
                       "%.2f%%" % (100 * ours["bytes_error"]) if "bytes_error" in ours else "?",
                       "%d" % ours["drops"] if "drops" in ours else "?")
            peer = "tcpdump: CPU %.2f s, %.1f%% of the throughput" % (
                ref["cpu_s"], 100 * ref.get("throughput_ratio", 0))
            met = "—"
            if judged:
                met = (ratio is not None and ratio <= 2 and ours.get("throughput_ratio", 0) >= 0.95
                       and ours.get("bytes_error", 1) <= 0.005 and ours.get("drops", 1) == 0)
            return text, peer, times(ratio) + " CPU" if ratio is not None else "—", met
        return one

    runs = "%s × %s s" % (MACHINE.get("live_repeats", "?"), MACHINE.get("live_seconds", "?"))
    for workload, title in LIVE_WORKLOADS:
        row("live capture", "`vantrel capture` under iperf3, %s between two namespaces (median of"
            " %s)" % (title, runs), "CPU ≤ 2× tcpdump; ≥ 95% throughput; bytes within 0.5%; no drops",
            build(workload, "vantrel", True))
    for workload, title in LIVE_WORKLOADS:
        row("live capture", "The forced libpcap fallback (`VANTREL_CAPTURE=pcap`), %s" % title,
            "— (figure only)", build(workload, "pcap", False))


def top_rows():
    kv = read_kv("top.txt")

    def build(mode):
        def one():
            key = "top_%s_" % mode
            if key + "cpu_percent" not in kv:
                raise Missing(step_note("top"))
            percent = float(kv[key + "cpu_percent"])
            ours = "%.2f%% of a core (%s s CPU over %s s) at %s Gbit/s; first sight of iperf3 %s s" % (
                percent, kv[key + "cpu_s"], kv[key + "wall_s"], kv[key + "gbit"],
                kv.get("top_first_%s_cpu_s" % mode, "?"))
            peer = "without top: %s Gbit/s" % kv.get("top_none_gbit", "?")
            return ours, peer, "—", percent < 2
        return one

    row("top", "`vantrel top` (plain lines) under an unlimited iperf3 transfer", "< 2% of a core",
        build("plain"))
    row("top", "`vantrel top` (full screen, in tmux) under the same transfer", "< 2% of a core",
        build("screen"))


def live_table():
    """The table of every workload and capture mode, as the benchmark printed it."""
    path = os.path.join(OUT, "live.txt")
    if not os.path.exists(path):
        return []
    return [line.rstrip("\n") for line in open(path) if line.startswith(("|", "Medians"))]


def p99_seconds(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        return None
    return float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[m.group(2)]


# ---- plots -----------------------------------------------------------------------------------

def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


SVG_STYLE = 'set terminal svg size 760,440 dynamic font "sans,12" background "white"\n'


def flows_plot():
    packets = int(MACHINE.get("sweep_packets", "0"))
    points = []
    for flows in MACHINE.get("sweep_flows", "").split():
        try:
            c = bench("sweep-" + flows, "sweep")
            e, f = get(c, "BM_EngineReplay", "sweep"), get(c, "BM_LibpcapReadLoop", "sweep")
        except Missing:
            continue
        points.append((int(flows), packets / e["real"], packets / e["cpu"], packets / f["real"], packets / f["cpu"]))
    if not points:
        return None, []
    dat = os.path.join(OUT, "capture_flows.dat")
    with open(dat, "w") as f:
        f.write("# flows engine_wall engine_cpu libpcap_wall libpcap_cpu (packets/s)\n")
        for p in points:
            f.write("%d %.0f %.0f %.0f %.0f\n" % p)
    svg = os.path.join(DOCS, "perf_capture_flows.svg")
    gnuplot(SVG_STYLE + """set output '%s'
set title "Capture engine replay: packets/s against active flows (%s packets per file)"
set xlabel "concurrent flows in the file"
set ylabel "packets per second"
set logscale x
set logscale y
set format x "%%.0s%%c"
set format y "%%.0s%%c"
set grid
set key bottom left
plot '%s' using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "engine (wall)", \\
     '' using 1:3 with linespoints lw 1 dt 2 pt 6 lc rgb "#1f77b4" title "engine (CPU)", \\
     '' using 1:4 with linespoints lw 2 pt 5 lc rgb "#7f7f7f" title "bare libpcap loop, the floor (wall)", \\
     '' using 1:5 with linespoints lw 1 dt 2 pt 4 lc rgb "#7f7f7f" title "bare libpcap loop (CPU)"
""" % (svg, format(packets, ","), dat))
    return svg, points


def rollup_plot():
    points = []
    try:
        s = bench("store", "store")
    except Missing:
        return None, []
    for rows in (10000, 100000, 300000, 1000000):
        name, floor = "BM_Rollup/%d" % rows, "BM_Floor_InsertSelectGroupBy/%d" % rows
        if name in s and floor in s:
            points.append((rows, s[name]["real"] * 1e3, s[name]["cpu"] * 1e3,
                           s[floor]["real"] * 1e3, s[floor]["cpu"] * 1e3))
    if not points:
        return None, []
    dat = os.path.join(OUT, "rollup_rows.dat")
    with open(dat, "w") as f:
        f.write("# raw_rows rollup_wall_ms rollup_cpu_ms floor_wall_ms floor_cpu_ms\n")
        for p in points:
            f.write("%d %.1f %.1f %.1f %.1f\n" % p)
    svg = os.path.join(DOCS, "perf_rollup_rows.svg")
    gnuplot(SVG_STYLE + """set output '%s'
set title "Rollup time against raw rows (into at most 10,000 usage rows)"
set xlabel "raw flow rows rolled up"
set ylabel "milliseconds"
set logscale x
set logscale y
set format x "%%.0s%%c"
set grid
set key top left
plot '%s' using 1:2 with linespoints lw 2 pt 7 lc rgb "#d62728" title "Rollup (wall)", \\
     '' using 1:3 with linespoints lw 1 dt 2 pt 6 lc rgb "#d62728" title "Rollup (CPU)", \\
     '' using 1:4 with linespoints lw 2 pt 5 lc rgb "#7f7f7f" title "bare INSERT…SELECT…GROUP BY, the floor (wall)", \\
     '' using 1:5 with linespoints lw 1 dt 2 pt 4 lc rgb "#7f7f7f" title "bare INSERT…SELECT…GROUP BY (CPU)"
""" % (svg, dat))
    return svg, points


# ---- the document ----------------------------------------------------------------------------

def cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


# ---- reports at scale ----------------------------------------------------------------------

def report_scale_rows():
    """`report` and `export` over long-kept inventories (bench/report_stream_bench.sh)."""
    kv = read_kv("report_stream.txt")
    sizes = sorted({int(k.split("_")[-2]) for k in kv if k.endswith("_ms")})
    big, small = (sizes[-1], sizes[0]) if sizes else (0, 0)

    def figure(name, rows):
        ms, kb = kv.get("%s_%d_ms" % (name, rows)), kv.get("%s_%d_kb" % (name, rows))
        if ms is None or kb is None:
            raise Missing(step_note("reports"))
        return int(ms) / 1000, int(kb) / 1024

    def beside(name):
        secs, mb = figure(name, big)
        small_secs, small_mb = figure(name, small)
        line = "%s, peak RSS %.0f MB" % (t(secs), mb)
        line += " (%s rows: %s, %.0f MB)" % (format(small, ","), t(small_secs), small_mb)
        return secs, mb, line

    def rows_of(n):
        return "%s usage rows (%s day rows)" % (format(n, ","), format(10 * n, ","))

    def report():
        secs, mb, line = beside("report")
        return line, "—", "—", secs < 2 and mb < 100
    row("reports", "`vantrel report` (terminal table), %s" % rows_of(big), "< 2 s, peak RSS < 100 MB", report)

    def json_export():
        secs, mb, line = beside("json")
        floor_secs, floor_mb = figure("floor", big)
        x = secs / floor_secs
        return (line, "one SELECT of the same rows dumped by the JSON library (bench/export_floor): "
                "%s, %.0f MB" % (t(floor_secs), floor_mb), times(x), mb < 100 and x <= 1.5)
    row("reports", "`vantrel export -f json`, %s" % rows_of(big),
        "peak RSS < 100 MB, ≤ 1.5× the floor", json_export)

    for name, what in (("csv", "`export -f csv`"), ("md", "`export -f md`"),
                       ("html", "`export -f html`"), ("report_group", "`report --group-domains`"),
                       ("json_group", "`export -f json --group-domains`")):
        def flat(name=name):
            secs, mb, line = beside(name)
            return line, "—", "—", mb < 100
        row("reports", "%s, %s" % (what, rows_of(big)), "peak RSS < 100 MB", flat)

    for name, what in (("report_app", "`report APP` (one application of 200)"),
                       ("report_domain", "`report --domain site7.example` (a registrable domain)"),
                       ("report_address", "`report --domain 10.0.0.7` (an address)"),
                       ("report_app_sort", "`report APP --sort bytes --top 20`")):
        def filtered(name=name):
            secs, mb, line = beside(name)
            return line, "—", "—", secs < 0.2
        row("reports", "%s, %s" % (what, rows_of(big)), "< 200 ms", filtered)


def main():
    store_rows()
    scale_rows()
    snapshot_rows()
    dns_rows()
    capture_rows()
    export_rows()
    fleet_rows()
    history_rows()
    report_scale_rows()
    live_rows()
    top_rows()
    flows_svg, flows = flows_plot()
    rollup_svg, rollups = rollup_plot()

    minutes = int(MACHINE.get("seconds", "0")) / 60
    fuzzers = int(MACHINE.get("fuzzers", "0") or 0)
    quick = MACHINE.get("quick") == "1"
    out = []
    w = out.append
    w("# Performance")
    w("")
    w("Regenerate everything on this page, the table and both plots, with one command: `make perf`"
      " (it runs `bench/perf_report.sh`). A full run takes about 12 minutes on this 2-core machine"
      " when it is otherwise idle, 7 of them the live capture runs under iperf3 (this run: %.1f"
      " min, build included). It needs root for the socket snapshot (network namespaces), the"
      " `watch` soak and the live capture runs; without root those rows say \"skipped\"." % minutes)
    w("")
    w("Every figure below was measured on this machine, in one run, under the load shown; each floor"
      " and peer was measured in the same run as the figure beside it. Figures from another"
      " machine or another load are not comparable with these.")
    w("")
    w("- **Machine:** %s, %s cores, %s, %s" % (MACHINE.get("cpu", "?"), MACHINE.get("cores", "?"),
                                               MACHINE.get("memory", "?"), MACHINE.get("kernel", "?")))
    w("- **Load average at start:** %s (1, 5, 15 min)" % MACHINE.get("load", "?"))
    w("- **Date:** %s" % MACHINE.get("date", "?"))
    w("- **Commit:** `%s`%s" % (MACHINE.get("commit", "?"),
                               " (the work tree had uncommitted changes, which the build included)"
                               if MACHINE.get("commit", "").endswith("-dirty") else ""))
    if fuzzers:
        w("- **Background:** %d libFuzzer campaign(s) were running (niced) during this run, so wall"
          " times are inflated; CPU times are the fairer measure." % fuzzers)
    if quick:
        w("- **PERF_QUICK=1:** small sizes for checking the script; these figures are not the"
          " project's.")
    w("")
    w("Times are wall-clock, with CPU time in brackets where the work runs in the benchmark's own"
      " thread; ratios are ours ÷ floor on wall time unless marked CPU. Shortened for the run"
      " time: `wrk` runs %s instead of 30 s, the `watch` soak %s s instead of 10 minutes, and the"
      " flat-memory replay %s packets instead of 10,000,000." % (
          MACHINE.get("wrk_duration", "?"), MACHINE.get("soak_seconds", "?"),
          format(int(MACHINE.get("rss_packets", "0")), ",")))
    w("")
    w("| Area | What | Ours | Floor / peer (same run) | Ratio | Target | Met? |")
    w("|---|---|---|---|---|---|---|")
    for r in ROWS:
        w("| " + " | ".join(cell(c) for c in r) + " |")
    w("")
    missed = [r[1] for r in ROWS if r[6].startswith("**no**")]
    if missed:
        w("Targets not met in this run:")
        w("")
        for what in missed:
            w("- " + what)
        w("")

    w("## Capture engine: packets/s against active flows")
    w("")
    if flows_svg:
        w("![packets/s against concurrent flows](%s)" % os.path.basename(flows_svg))
        w("")
        w("Each point replays its own file from `bench/make_pktap_pcap.py FILE %s --flows N`: the"
          " same mix as the table's file (bulk TCP both ways, ClientHellos, QUIC Initials, DNS), with"
          " N flows that all stay active for the whole file. The bare libpcap loop reads the same"
          " file and touches every record once." % MACHINE.get("sweep_packets", "?"))
        w("")
        w("| Flows | Engine packets/s (wall) | Engine (CPU) | libpcap loop (wall) | libpcap loop (CPU) | Engine ÷ floor (wall) |")
        w("|---|---|---|---|---|---|")
        for p in flows:
            w("| %s | %s | %s | %s | %s | %s |" % (format(p[0], ","), rate(p[1]), rate(p[2]), rate(p[3]),
                                                   rate(p[4]), times(p[3] / p[1])))
    else:
        w("No figures: " + step_note("sweep"))
    w("")

    w("## Rollup time against raw rows")
    w("")
    if rollup_svg:
        w("![rollup time against raw rows](%s)" % os.path.basename(rollup_svg))
        w("")
        w("Raw rows over 10,000 rollup keys (100 applications × 100 addresses), interleaved as a long"
          " capture delivers them, nothing rolled up before; a fresh copy of the database per run.")
        w("")
        w("| Raw rows | `Rollup` (wall) | (CPU) | bare INSERT…SELECT…GROUP BY (wall) | (CPU) | Ratio (wall) |")
        w("|---|---|---|---|---|---|")
        for p in rollups:
            w("| %s | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %s |" % (format(p[0], ","), p[1], p[2], p[3], p[4],
                                                                  times(p[1] / p[3])))
    else:
        w("No figures: " + step_note("store"))
    w("")

    w("## Live capture under iperf3")
    w("")
    table = live_table()
    if table:
        w("iperf3 between two private network namespaces joined by a veth pair; each capture runs"
          " in the client's namespace (tcpdump sees that namespace only; vantrel's kernel programs,"
          " attached at the root cgroup, see every namespace). Capture CPU is the capturing"
          " process's user + system time during the traffic; the kernel programs' own work runs"
          " in the senders' and receivers' context and shows as lower throughput and higher iperf3"
          " CPU instead. Stored bytes are the payload bytes vantrel stored for the iperf3 client"
          " over the bytes iperf3 reports sent (`iperf3 -J`), control connection included."
          " \"Connections seen\" counts what the kernel programs saw on the whole machine during a"
          " run: other work's traffic is in vantrel's CPU figure too.")
        w("")
        out.extend(table)
    else:
        w("No figures: " + step_note("live"))
    w("")

    w("## The fleet's `--new` at 100,000 hosts")
    w("")
    w(fleet_scaling_note())
    w("")

    w("## Where each figure comes from")
    w("")
    w("| Step | Programs | Seconds | Outcome |")
    w("|---|---|---|---|")
    sources = {
        "build": "Release build of `build-bench` (`-DVANTREL_BENCH=ON`)",
        "store": "`bench/store_bench.cpp`",
        "scale": "`bench/store_scale_bench.cpp` (inventories of `bench/scale_db.h`)",
        "dns": "`bench/names_bench.cpp`",
        "snapshot": "`bench/snapshot_bench.cpp` (10,000 connections between two private namespaces; `ss -tunap`)",
        "capture": "`bench/make_pktap_pcap.py`, `bench/capture_bench.cpp`, `tshark`",
        "command": "`bench/make_pktap_pcap.py --flows N`, `bench/capture_command_bench.sh` (`vantrel capture --pcap`)",
        "rss": "`bench/make_pktap_pcap.py --changing`, `capture_bench --rss`",
        "sweep": "`bench/make_pktap_pcap.py --flows N`, `bench/capture_bench.cpp`",
        "reassembly": "`bench/reassembly_bench.cpp`, and the libpcap loop of `capture_bench` over its files",
        "export": "`bench/export_bench.cpp`, `bench/report_page_load.py` (headless Chromium)",
        "wrk": "`bench/dashboard_wrk.sh` (`wrk`, `bench/dashboard_server.cpp`)",
        "poll": "`bench/dashboard_poll.sh` (`wrk`, `vantrel serve`, `bench/report_page_load.py`)",
        "soak": "`bench/watch_soak.sh` (two private namespaces, curl traffic)",
        "live": "`bench/live_capture_bench.sh` (two private namespaces, iperf3, tcpdump)",
    }
    for name, desc in sources.items():
        secs, status = STEPS.get(name, (0, "not run"))
        w("| %s | %s | %d | %s |" % (name, desc, secs, status))
    w("")
    w("Raw results of the run (Google Benchmark JSON, every log) are left in `%s/`." % OUT)
    w("")
    os.makedirs(DOCS, exist_ok=True)
    with open(os.path.join(DOCS, "PERFORMANCE.md"), "w") as f:
        f.write("\n".join(out))
    print("\n".join(out))


if __name__ == "__main__":
    main()
