#!/usr/bin/env python3
"""Writes a PKTAP capture file for the capture benchmarks.

usage: make_pktap_pcap.py OUT [PACKETS] [--changing] [--flows N] [--destinations N]

The default mix, per 1000 packets: bulk TCP segments of many flows (both directions), 10 TLS
ClientHellos, 5 QUIC Initials, 10 DNS responses and 10 DNS queries, over 5,000 concurrent flows
(--flows N: N flows, each revisited every N packets, so all N stay active) and processes. --changing sends every packet to a destination not seen before (for the memory
test: the flow table and DNS cache must stay bounded; with --destinations N, among N addresses
only, every packet still a flow of its own). The ClientHello and the QUIC Initial are
the seed inputs of the fuzz targets; server names and addresses vary per flow.
"""
import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "fuzz", "corpus")
HELLO = open(os.path.join(CORPUS, "fuzz_sni", "client_hello_512"), "rb").read()
QUIC = open(os.path.join(CORPUS, "fuzz_quic", "rfc9001_client_initial"), "rb").read()

LOCAL = bytes([192, 168, 1, 10])


def ip4(src, dst, proto, seg):
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(seg), 0, 0x4000, 64, proto, 0, src, dst) + seg


def udp(sp, dp, p):
    return struct.pack(">HHHH", sp, dp, 8 + len(p), 0) + p


def tcp(sp, dp, p, seq=1):
    return struct.pack(">HHIIBBHHH", sp, dp, seq, 1, 0x50, 0x18, 65535, 0, 0) + p


def eth(ip):
    return b"\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x08\x00" + ip


def pktap(pid, comm, flags, frame):
    h = struct.pack("<III", 156, 1, 1) + b"en0".ljust(24, b"\0")
    h += struct.pack("<IIIIi", flags, 2, 0, 0, pid) + comm.ljust(17, b"\0")
    return h.ljust(156, b"\0") + frame


def name(n):
    return b"".join(bytes([len(l)]) + l for l in n.split(b".")) + b"\0"


def dns_response(qname, addr):
    q = name(qname) + struct.pack(">HH", 1, 1)
    a = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 300, 4) + addr
    return struct.pack(">HHHHHH", 0x1234, 0x8180, 1, 1, 0, 0) + q + a


def dns_query(qname):
    return struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + name(qname) + struct.pack(">HH", 1, 1)


def remote(i):
    return bytes([100 + (i >> 16) % 100, (i >> 8) & 0xFF, i & 0xFF, 7])


def main():
    ap = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].removeprefix("usage: "))
    ap.add_argument("out")
    ap.add_argument("packets", nargs="?", type=int, default=1000000)
    ap.add_argument("--changing", action="store_true")
    ap.add_argument("--flows", type=int, default=5000)
    ap.add_argument("--destinations", type=int, default=0)
    args = ap.parse_args()
    out, packets, changing, flows = args.out, args.packets, args.changing, args.flows
    if flows < 1 or flows > 6000000:
        ap.error("--flows must be between 1 and 6000000")
    # Bulk segments carry 1200 bytes (100 when leaving); in --changing mode they are empty, to
    # keep a file of ten million records small.
    payload = bytes(0 if changing else 1200)
    comms = [b"app%d" % i for i in range(64)]
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 262144, 258))
        t = 1714555800 * 10**9
        for n in range(packets):
            # 20,000 packets a second; 1,000 in --changing mode, so that the file spans hours
            # and the DNS cache reaches the steady state of its age limit.
            t += 1_000_000 if changing else 50_000
            k = n % 1000
            # 7919 is prime: unless it divides the flow count, every flow comes round once in
            # each run of that many packets.
            flow = (n * 7919) % flows if not changing else n
            pid = 1000 + flow % 500
            comm = comms[flow % 64]
            dst = remote(flow % args.destinations if args.destinations > 0 else flow)
            sport = 40000 + flow % 20000
            if k < 10:
                # The server name stays the template's; the cost of finding it does not change.
                frame = eth(ip4(LOCAL, dst, 6, tcp(sport, 443, HELLO)))
                rec = pktap(pid, comm, 2, frame)
            elif k < 15:
                rec = pktap(pid, comm, 2, eth(ip4(LOCAL, dst, 17, udp(sport, 443, QUIC))))
            elif k < 25:
                host = b"h%d.example%d.com" % (flow, flow % 97)
                rec = pktap(pid, comm, 1, eth(ip4(bytes([192, 168, 1, 1]), LOCAL, 17,
                                                   udp(53, sport, dns_response(host, dst)))))
            elif k < 35:
                host = b"h%d.example%d.com" % (flow, flow % 97)
                rec = pktap(pid, comm, 2, eth(ip4(LOCAL, bytes([192, 168, 1, 1]), 17,
                                                   udp(sport, 53, dns_query(host)))))
            elif k % 2 == 0:
                rec = pktap(pid, comm, 2, eth(ip4(LOCAL, dst, 6, tcp(sport, 443, payload[:100], n & 0xFFFFFFFF))))
            else:
                rec = pktap(pid, comm, 1, eth(ip4(dst, LOCAL, 6, tcp(443, sport, payload, n & 0xFFFFFFFF))))
            f.write(struct.pack("<IIII", t // 10**9, t % 10**9, len(rec), len(rec)))
            f.write(rec)


if __name__ == "__main__":
    main()
