#!/usr/bin/env python3
"""The table of bench/live_capture_bench.sh: medians over the rounds of each workload and mode,
each vantrel mode beside its targets (CPU at most twice tcpdump's, throughput at least 95% of
the run without capture, stored bytes within 0.5% of iperf3's and no drops), then the same
figures as key=value lines for the performance report.

usage: live_capture_table.py RUNS.TXT RUN_SECONDS
"""
import statistics
import sys

WORKLOADS = {"tcp": "1 TCP stream", "tcp8": "8 TCP streams (-P 8)", "udp": "UDP -b 2G"}
CPU_TARGET, THROUGHPUT_TARGET, BYTES_TARGET = 2.0, 0.95, 0.005


def load(path):
    runs, loads = {}, []
    for line in open(path):
        if line.startswith("# load"):
            loads.append(line[2:].strip())
            continue
        if line.startswith("#") or not line.strip():
            continue
        workload, mode, _, gbit, cpu, drops, stored, sent, client, server, capture, seen = \
            line.split()
        runs.setdefault((workload, mode), []).append({
            "gbit": float(gbit), "cpu": float(cpu),
            "drops": None if drops in ("-", "?") else int(drops),
            "stored": None if stored == "-" else int(stored), "sent": int(sent),
            "client": float(client), "server": float(server), "path": capture,
            "seen": None if seen == "-" else int(seen)})
    return runs, loads


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summarize(runs):
    """Per (workload, mode): the medians and the worst drops and byte error over the rounds."""
    out = {}
    for key, rs in runs.items():
        errors = [abs(r["stored"] - r["sent"]) / r["sent"] for r in rs if r["stored"] is not None]
        drops = [r["drops"] for r in rs if r["drops"] is not None]
        out[key] = {
            "gbit": median(r["gbit"] for r in rs), "cpu": median(r["cpu"] for r in rs),
            "client": median(r["client"] for r in rs), "server": median(r["server"] for r in rs),
            "drops": max(drops) if drops else None,
            "bytes_error": max(errors) if errors else None,
            "stored_ratio": median(r["stored"] / r["sent"] for r in rs if r["stored"] is not None),
            "seen": median(r["seen"] for r in rs),
            "paths": sorted({r["path"] for r in rs if r["path"] != "-"}),
            "rounds": len(rs)}
    return out


def verdict(ok):
    return "ok" if ok else "MISSED"


def main():
    raw, loads = load(sys.argv[1])
    runs = summarize(raw)
    seconds = sys.argv[2]
    print(f"Medians of {max(s['rounds'] for s in runs.values())} rounds of {seconds} s each"
          f" ({'; '.join(loads)}).")
    fell_back = sorted(w for (w, m), s in runs.items() if m == "vantrel" and "libpcap" in s["paths"])
    if fell_back:
        print("`vantrel` runs of " + ", ".join(fell_back) + " captured with libpcap, not with"
              " the kernel programs.")
    print("| workload | capture | Gbit/s | vs none | capture CPU s | vs tcpdump | drops"
          " | stored / iperf3 bytes | iperf3 CPU % client/server | connections seen |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    figures = []
    for workload, title in WORKLOADS.items():
        base = runs.get((workload, "none"))
        ref = runs.get((workload, "tcpdump"))
        for mode in ("none", "tcpdump", "vantrel", "pcap"):
            s = runs.get((workload, mode))
            if s is None:
                continue
            vs_none = s["gbit"] / base["gbit"] if base and base["gbit"] else None
            vs_tcpdump = (s["cpu"] / ref["cpu"] if ref and ref["cpu"] > 0 else None) \
                if mode not in ("none", "tcpdump") else None
            cells = [title, mode, "%.2f" % s["gbit"],
                     "%.1f%%" % (100 * vs_none) if vs_none is not None else "—",
                     "%.2f" % s["cpu"] if mode != "none" else "—",
                     "%.1f×" % vs_tcpdump if vs_tcpdump is not None else "—",
                     str(s["drops"]) if s["drops"] is not None else "—",
                     "%.4f" % s["stored_ratio"] if s["stored_ratio"] is not None else "—",
                     "%.0f / %.0f" % (s["client"], s["server"]),
                     "%d" % s["seen"] if s["seen"] is not None else "—"]
            print("| " + " | ".join(cells) + " |")
            prefix = f"live_{workload}_{mode}"
            figures.append(f"{prefix}_gbit={s['gbit']:.3f}")
            figures.append(f"{prefix}_cpu_s={s['cpu']:.2f}")
            if vs_none is not None:
                figures.append(f"{prefix}_throughput_ratio={vs_none:.4f}")
            if vs_tcpdump is not None:
                figures.append(f"{prefix}_cpu_vs_tcpdump={vs_tcpdump:.2f}")
            if s["drops"] is not None:
                figures.append(f"{prefix}_drops={s['drops']}")
            if s["bytes_error"] is not None:
                figures.append(f"{prefix}_bytes_error={s['bytes_error']:.5f}")
    print()
    for workload, title in WORKLOADS.items():
        for mode in ("vantrel", "pcap"):
            s, base, ref = (runs.get((workload, m)) for m in (mode, "none", "tcpdump"))
            if not (s and base and ref):
                continue
            cpu_ok = s["cpu"] <= CPU_TARGET * max(ref["cpu"], 0.01)
            tp_ok = s["gbit"] >= THROUGHPUT_TARGET * base["gbit"]
            bytes_ok = s["bytes_error"] is not None and s["bytes_error"] <= BYTES_TARGET
            drops_ok = s["drops"] == 0
            print(f"{title}, {mode}: CPU <= 2x tcpdump {verdict(cpu_ok)}; throughput >= 95%"
                  f" {verdict(tp_ok)}; bytes within 0.5% {verdict(bytes_ok)}; no drops"
                  f" {verdict(drops_ok)}")
    print()
    print("\n".join(figures))


if __name__ == "__main__":
    main()
