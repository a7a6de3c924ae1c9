/*
 * Learns which host name stands behind an address from DNS responses and uses it to name packets
 * whose payload gives none. handleDNS feeds each address answer to the cache and to the sink;
 * domainFor prefers a server name from the payload and falls back on Lookup. Two maps share one
 * mutex: the latest answer per address, and the latest per address and process. Times come from
 * the caller, so age is measured against the packet's time, not a clock.
 */
#include "collector/dnscache.h"

#include <cstring>

#include "collector/capturer.h"
#include "collector/dns_message.h"
#include "names/quic.h"
#include "names/sni.h"

namespace vantrel::collector {
namespace {

constexpr std::uint16_t kHTTPSPort = 443;

// Needs 16 address bytes. Multiplying one half before the XOR keeps addresses with two equal
// halves from all cancelling to the same value.
std::size_t hashAddress(const dnsCache::Address& a) {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, a.data(), 8);
  std::memcpy(&lo, a.data() + 8, 8);
  return std::hash<std::uint64_t>{}(hi * 0x9e3779b97f4a7c15ULL ^ lo);
}

// Stores (host, ts) under `key` unless the stored entry is newer; true when it stored.
template <class Map, class Key>
bool putNewer(Map& map, const Key& key, const std::string& host, model::TimePoint ts) {
  // A tie overwrites: with an entry stored at time 10, a put at 9 is refused and one at 10
  // replaces the host.
  auto [it, inserted] = map.try_emplace(key);
  if (!inserted && ts < it->second.ts) return false;
  it->second.host = host;
  it->second.ts = ts;
  return true;
}

}  // namespace

std::size_t dnsCache::AddressHash::operator()(const Address& a) const { return hashAddress(a); }

// The 32-bit cast keeps a negative pid from sign-extending into the upper half.
std::size_t dnsCache::PIDKeyHash::operator()(const PIDKey& k) const {
  return hashAddress(k.address) ^
         (static_cast<std::size_t>(static_cast<std::uint32_t>(k.pid)) * 0xff51afd7ed558ccdULL);
}

// A limit of 0 or less means entries do not expire. The limit itself is still fresh, and so is an
// entry later than `now`, whose age is negative.
bool dnsCache::fresh(const Entry& e, model::TimePoint now) const {
  return maxAge_.count() <= 0 || now - e.ts <= maxAge_;
}

void dnsCache::Put(std::string_view address, std::string_view host, std::int32_t pid,
                   model::TimePoint ts) {
  const auto parsed = model::ParseIP(address);
  if (!parsed) return;
  Put(parsed->bytes, std::string(host), pid, ts);
}

void dnsCache::Put(const Address& address, std::string host, std::int32_t pid,
                   model::TimePoint ts) {
  host = model::NormalizeFQDN(host);
  if (host.empty()) return;
  std::lock_guard lock(mu_);
  bool stored = putNewer(byIP_, address, host, ts);
  // putNewer stands left of `||` so that it runs even when the address map has stored already. One
  // Put raises the generation by at most one.
  if (pid != 0) stored = putNewer(byPID_, PIDKey{address, pid}, host, ts) || stored;
  if (stored) ++generation_;
}

std::optional<std::string> dnsCache::Lookup(std::string_view address, std::int32_t pid,
                                            model::TimePoint now) const {
  const auto parsed = model::ParseIP(address);
  if (!parsed) return std::nullopt;
  return Lookup(parsed->bytes, pid, now);
}

std::optional<std::string> dnsCache::Lookup(const Address& address, std::int32_t pid,
                                            model::TimePoint now) const {
  std::lock_guard lock(mu_);
  // The process's own answer wins; when it is absent or stale, the answer any process got for the
  // address is tried.
  if (pid != 0) {
    if (const auto it = byPID_.find(PIDKey{address, pid});
        it != byPID_.end() && fresh(it->second, now)) {
      return it->second.host;
    }
  }
  if (const auto it = byIP_.find(address); it != byIP_.end() && fresh(it->second, now)) {
    return it->second.host;
  }
  return std::nullopt;
}

void dnsCache::Purge(model::TimePoint now) {
  if (maxAge_.count() <= 0) return;
  // Keeping twice the maximum age lets a lookup whose time lags the purge by up to maxAge_ still
  // find what is fresh for it. With a limit of 10 minutes, a purge at minute 60 drops entries from
  // before minute 40.
  const model::TimePoint horizon = now - 2 * maxAge_;
  std::lock_guard lock(mu_);
  std::erase_if(byIP_, [&](const auto& kv) { return kv.second.ts < horizon; });
  std::erase_if(byPID_, [&](const auto& kv) { return kv.second.ts < horizon; });
}

std::uint64_t dnsCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::size_t dnsCache::Size() const {
  std::lock_guard lock(mu_);
  // An answer stored with a nonzero pid counts twice, once in each map.
  return byIP_.size() + byPID_.size();
}

int handleDNS(const TransportLayer& udp, std::int32_t pid, model::TimePoint ts, dnsCache& cache,
              Sink& sink) {
  // Queries are the common case on port 53 and are of no use here: skip them before parsing.
  if (!LooksLikeDNSResponse(udp.payload)) return 0;
  const auto message = ParseDNSMessage(udp.payload);
  if (!message || !message->IsResponse()) return 0;
  const std::string& qname = message->questions.empty() ? std::string() : message->questions[0];
  int handled = 0;
  for (const DNSRecord& record : message->answers) {
    const Bytes raw = record.Address();
    if (raw.empty()) continue;
    const model::IPAddress address = model::IPFromBytes(raw.data(), raw.size());
    const std::string& host = qname.empty() ? record.name : qname;
    cache.Put(address.bytes, host, pid, ts);
    model::DNSAnswer answer;
    answer.Host = host;
    answer.IP = address.ToString();
    answer.PID = pid;
    answer.TTL = record.ttl;
    answer.ObservedAt = ts;
    sink.OnDNS(answer);
    ++handled;
  }
  return handled;
}

Evidence domainFor(const TransportLayer& transport, const dnsCache::Address& address,
                   std::int32_t pid, model::TimePoint ts, const dnsCache& cache, int haveRank,
                   bool serverNames) {
  if (haveRank >= 5) return {};
  if (serverNames && !transport.payload.empty()) {
    std::optional<std::string> name;
    if (transport.kind == Transport::kTCP) {
      name = names::SNIFromTLSClientHello(transport.payload);
    } else if (transport.destinationPort == kHTTPSPort) {
      name = names::SNIFromQUICInitial(transport.payload);
    }
    if (name) return {std::move(*name), 5};
  }
  // Tested only after the payload, because a flow at rank 3 can still rise to 5 through a server
  // name, while another cached answer would add nothing.
  if (haveRank >= 3) return {};
  if (auto host = cache.Lookup(address, pid, ts)) return {std::move(*host), 3};
  return {};
}

}  // namespace vantrel::collector
