// The DNS answers that pass on the wire, remembered by address (dnsCache) as capture reads
// them (handleDNS).
#ifndef VANTREL_COLLECTOR_DNSCACHE_H_
#define VANTREL_COLLECTOR_DNSCACHE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "collector/packet.h"
#include "model/ip.h"
#include "model/model.h"

namespace vantrel::collector {

class Sink;

// The latest name answered for each address, for all processes and per process. An entry is
// usable while it is at most `maxAge` old (measured in capture time); a newer answer for the
// same key replaces it, an older one is ignored.
//
// Memory stays bounded: Purge drops entries that are more than twice `maxAge` older than the
// time it is given. So Lookup answers exactly as if nothing had been dropped for every `now`
// no more than `maxAge` before the latest purge time (the capture loop purges with its tick
// time; its packets lag that by far less).
//
// Thread-safe: every operation holds the cache's lock.
class DnsCache {
 public:
  // A maximum age of 0 or less means entries never grow stale (and are never purged).
  explicit DnsCache(std::chrono::nanoseconds max_age) : max_age_(max_age) {}

  // Remembers `host` for `address` (and for the pair with `pid` unless it is 0). The name is
  // canonicalised first; nothing is stored if it comes out empty.
  void Put(const model::IPAddress& address, std::string host, std::int32_t pid,
           model::TimePoint ts);

  // The name for `address` as `pid` last had it answered, else as anyone last had it; only
  // entries fresh at `now` count.
  std::optional<std::string> Lookup(const model::IPAddress& address, std::int32_t pid,
                                    model::TimePoint now) const;

  // Drops entries older than `now` minus twice the maximum age.
  void Purge(model::TimePoint now);

  // Counts every Put that stored an entry; a Lookup that found nothing finds nothing again
  // at a later `now` while this has not changed.
  std::uint64_t Generation() const;
  // The same for the Puts of `address` (and of the few others that share its counter): a
  // Lookup of `address` that found nothing finds nothing again while this has not changed.
  std::uint64_t Generation(const model::IPAddress& address) const;
  std::size_t Size() const;  // entries in both maps

 private:
  struct Entry {
    std::string host;
    model::TimePoint ts;
  };
  struct PIDKey {
    model::IPAddress address;
    std::int32_t pid;
    bool operator==(const PIDKey&) const = default;
  };
  struct PIDKeyHash {
    std::size_t operator()(const PIDKey& k) const;
  };

  bool Fresh(const Entry& e, model::TimePoint now) const;

  const std::chrono::nanoseconds max_age_;
  mutable std::mutex mu_;
  std::unordered_map<model::IPAddress, Entry> by_ip_;     // guarded by mu_
  std::unordered_map<PIDKey, Entry, PIDKeyHash> by_pid_;  // guarded by mu_
  std::uint64_t generation_ = 0;                          // guarded by mu_
  static constexpr std::size_t kAddressGenerations = 4096;
  std::array<std::uint64_t, kAddressGenerations> address_generation_{};  // guarded by mu_
};

// Reads the DNS message of a UDP datagram; for a response, remembers and reports every A and
// AAAA answer under the first question's name (the record's own name when there is none).
// Returns the number of answers handled.
int HandleDns(const TransportLayer& udp, std::int32_t pid, model::TimePoint ts, DnsCache& cache,
              Sink& sink);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_DNSCACHE_H_
