#!/usr/bin/env python3
"""Writes a small PKTAP capture for one simulated host of the fleet tests.

usage: fleet_fixture.py OUT HOST [START_EPOCH]

Each name is answered by DNS and then connected to over TCP port 443 by a process of the host;
names and processes differ per host, one name is shared by all. Packets start at START_EPOCH
(default: now) and are a second apart.
"""
import os
import struct
import sys
import time

# The record builders of the benchmarks' capture files.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from make_pktap_pcap import dns_response, eth, ip4, pktap, udp  # noqa: E402

LOCAL = bytes([10, 9, 0, 2])
RESOLVER = bytes([10, 9, 0, 1])
HOSTS = {
    "1": [(b"curl", b"api.alpha.example", 11), (b"curl", b"cdn.shared.example", 50)],
    "2": [(b"firefox", b"www.beta.example", 12), (b"firefox", b"cdn.shared.example", 50),
          (b"git", b"git.beta.example", 13)],
    "3": [(b"curl", b"api.alpha.example", 11), (b"apt", b"deb.gamma.example", 14)],
    # Names no host should have: bytes that are not UTF-8 and control characters, in a process
    # name and in a domain, beside a clean name.
    "hostile": [(b"ev\xffil\x1b[2J", b"x\xc3(y.bad\x01.example", 15),
                (b"ev\xffil\x1b[2J", b"cdn.shared.example", 50)],
}


def syn(sp, dp):
    return struct.pack(">HHIIBBHHH", sp, dp, 1, 0, 0x50, 0x02, 65535, 0, 0)


def main():
    out, host = sys.argv[1], sys.argv[2]
    t = int(sys.argv[3]) if len(sys.argv) > 3 else int(time.time())
    records = []
    for i, (comm, name, last) in enumerate(HOSTS[host]):
        addr = bytes([198, 51, 100, last])
        pid = 2000 + i
        sport = 41000 + i
        records.append(pktap(pid, comm, 1, eth(ip4(RESOLVER, LOCAL, 17,
                                                   udp(53, sport, dns_response(name, addr))))))
        records.append(pktap(pid, comm, 2, eth(ip4(LOCAL, addr, 6, syn(sport + 100, 443)))))
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 258))
        for n, rec in enumerate(records):
            f.write(struct.pack("<IIII", t + n, 0, len(rec), len(rec)) + rec)


if __name__ == "__main__":
    main()
