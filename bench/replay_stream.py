#!/usr/bin/env python3
"""Writes an endless PKTAP capture, paced in real time, for the long-running watch benchmark.

usage: replay_stream.py OUT [SECONDS=3600] [CONNECTIONS_PER_SECOND=100] [DESTINATIONS=40000]

Every connection is a new process (a PID never used before) under one of 300 names, and goes to
the next of DESTINATIONS addresses, each with its own name that a DNS answer gives just before
the connection: one DNS response, one segment out and one in. The destinations cycle, so the
inventory reaches its full size after one cycle and then stops growing, while the collector
keeps meeting processes and flows it has never seen. Packet times are the wall clock. OUT is
usually a pipe that `vantrel watch --pcap` reads.
"""
import struct
import sys
import time

from make_pktap_pcap import LOCAL, eth, ip4, pktap, tcp, udp, dns_response

RESOLVER = bytes([192, 168, 1, 1])


def address(i):
    return bytes([100 + (i >> 16) % 100, (i >> 8) & 0xFF, i & 0xFF, 9])


def main():
    out = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3600
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    destinations = int(sys.argv[4]) if len(sys.argv) > 4 else 40000
    names = [b"app%03d" % i for i in range(300)]
    with open(out, "wb", buffering=1 << 16) as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 258))
        start = time.time()
        n = 0
        while True:
            now = time.time()
            if now - start >= seconds:
                break
            due = int((now - start) * rate)
            while n < due:
                dest = n % destinations
                pid = 100000 + n % 4000000
                comm = names[dest % len(names)]
                dst = address(dest)
                host = b"d%d.bench%d.example" % (dest, dest % 211)
                sport = 20000 + n % 40000
                usec = int(now * 1e6)
                for flags, frame in (
                    (1, eth(ip4(RESOLVER, LOCAL, 17, udp(53, sport, dns_response(host, dst))))),
                    (2, eth(ip4(LOCAL, dst, 6, tcp(sport, 443, bytes(200), 1)))),
                    (1, eth(ip4(dst, LOCAL, 6, tcp(443, sport, bytes(1200), 1)))),
                ):
                    rec = pktap(pid, comm, flags, frame)
                    f.write(struct.pack("<IIII", usec // 10**6, usec % 10**6, len(rec), len(rec)))
                    f.write(rec)
                n += 1
            f.flush()
            time.sleep(0.1)


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
