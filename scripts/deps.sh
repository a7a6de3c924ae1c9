#!/usr/bin/env bash
# Installs every Debian package that building, testing and running vantrel needs.
# Idempotent: when all packages are already installed it does not touch apt at all.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-tidy
  # libraries
  libsqlite3-dev libpcap-dev libssl-dev libcli11-dev nlohmann-json3-dev
  libpsl-dev publicsuffix libfmt-dev libmicrohttpd-dev libcurl4-openssl-dev zlib1g-dev
  libbpf-dev bpftool libmaxminddb-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 tcpdump curl openssl iproute2 libxml2-utils
  chromium python3 wrk tshark bc gnuplot-nox bind9-dnsutils nftables iperf3 tmux
  libmaxmind-db-writer-perl
  # the fleet tests' server
  clickhouse-server
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
