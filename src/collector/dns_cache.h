// The DNS answers that pass on the wire, remembered by address (dnsCache) as capture reads
// them (handleDNS).
#ifndef VANTREL_COLLECTOR_DNSCACHE_H_
#define VANTREL_COLLECTOR_DNSCACHE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/packet.h"
#include "model/ip.h"
#include "model/model.h"
#include "names/ech.h"

namespace vantrel::collector {

class Sink;

// The process at this machine's end of a DNS exchange: the one that received an answer, or the
// one whose flow asks for a name. A pid of 0 is not known; a name that is empty or
// kUnknownProcessName tells nothing.
struct LocalProcess {
  std::int32_t pid = 0;
  std::string_view name = {};
};

// A name the cache holds for an address, and how it stands to the process that asks:
// kDnsCorrelated when the answer may have been that process's own, kDnsOtherApp when another
// program received it.
struct CachedName {
  std::string host = {};
  model::Attribution attribution = model::Attribution::kDnsCorrelated;
  bool operator==(const CachedName&) const = default;
};

// Whether a process receives DNS answers on behalf of other processes and hands them on by
// other means than DNS messages, so that who asked is not known from its answers: macOS's
// mDNSResponder receives every answer of every application that asks the system; on Linux,
// systemd-resolved (through nss-resolve, over varlink or D-Bus) and nscd. Known by process
// name: a process that takes such a name only makes the names its own answers give other
// applications read as dns_correlated, as every name did before receivers were told apart.
bool AnswersForOthers(std::string_view process_name);

// The latest name answered for each address, for all processes and per process. An entry is
// usable while it is at most `maxAge` old (measured in capture time); a newer answer for the
// same key replaces it, an older one is ignored.
//
// Memory stays bounded: Purge drops entries that are more than twice `maxAge` older than the
// time it is given. So Lookup answers exactly as if nothing had been dropped for every `now`
// no more than `maxAge` before the latest purge time (the capture loop purges with its tick
// time; its packets lag that by far less).
//
// Thread-safe: every change, and every look into the maps, holds the cache's lock. The presence
// counts and the per-address generations are atomics read without it, so that the question
// most packets ask (is anything known of this address?) takes no lock.
class DnsCache {
 public:
  // A maximum age of 0 or less means entries never grow stale (and are never purged).
  explicit DnsCache(std::chrono::nanoseconds max_age) : max_age_(max_age) {}

  // Remembers `host` for `address`, as answered to `receiver`: for the pair with the
  // receiver's pid too, unless it is 0, and as an answer whose receiver is not known when it
  // is 0 or AnswersForOthers. The name is canonicalised first; nothing is stored if it comes
  // out empty.
  void Put(const model::IPAddress& address, std::string host, const LocalProcess& receiver,
           model::TimePoint ts);

  // The name for `address` as `asker` would be told it, from the entries fresh at `now`:
  //   - the latest answer `asker`'s pid received, kDnsCorrelated;
  //   - else the latest answer whose receiver is not known (it may have been the asker's),
  //     kDnsCorrelated;
  //   - else the latest answer anyone received: kDnsCorrelated when its receiver runs the same
  //     program (the same process name) or when the asker's pid is 0 (a flow whose owner is
  //     not known), kDnsOtherApp otherwise: a name only another application looked up.
  std::optional<CachedName> Lookup(const model::IPAddress& address, const LocalProcess& asker,
                                   model::TimePoint now) const;

  // A hint to bring what a Lookup of `address` reads first into the cache ahead of it.
  void Prefetch(const model::IPAddress& address) const {
    __builtin_prefetch(&present_[std::hash<model::IPAddress>{}(address) % kPresenceSlots]);
  }

  // Drops entries older than `now` minus twice the maximum age.
  void Purge(model::TimePoint now);

  // Remembers the ECH configuration (its id and cipher suites) published for its public name.
  // At most kMaxEchOffersPerName are kept per name, the latest; they age and are purged with
  // the addresses, by the time the name last had one published.
  void PutEchConfig(const names::EchConfig& config, model::TimePoint ts);

  // Whether `offer` names a configuration published for `public_name` (canonical) and fresh at
  // `now`: the outer ClientHello of a real ECH connection. A GREASE offer names none, except
  // by the chance of a random config id and suite matching one published for its server name.
  bool KnowsEchOffer(std::string_view public_name, const names::EchOffer& offer,
                     model::TimePoint now) const;

  // Counts every Put that stored an entry; a Lookup that found nothing finds nothing again
  // at a later `now` while this has not changed.
  std::uint64_t Generation() const;
  // The same for the Puts of `address` (and of the few others that share its counter): a
  // Lookup of `address` that found nothing finds nothing again while this has not changed.
  std::uint64_t Generation(const model::IPAddress& address) const;
  std::size_t Size() const;  // entries in both address maps

  static constexpr std::size_t kMaxEchOffersPerName = 16;

 private:
  struct Entry {
    std::string host;
    model::TimePoint ts;
    // by_ip_'s: who received the answer; 0 and empty when not known (the pair of pid 0 in
    // by_pid_ holds the latest of those).
    std::int32_t receiver = 0;
    std::string receiver_name;
  };
  struct PIDKey {
    model::IPAddress address;
    std::int32_t pid;
    bool operator==(const PIDKey&) const = default;
  };
  struct PIDKeyHash {
    std::size_t operator()(const PIDKey& k) const;
  };

  struct EchEntry {
    std::vector<names::EchOffer> offers;  // oldest first
    model::TimePoint ts;
  };

  bool Fresh(model::TimePoint ts, model::TimePoint now) const;

  const std::chrono::nanoseconds max_age_;
  mutable std::mutex mu_;
  std::unordered_map<model::IPAddress, Entry> by_ip_;     // guarded by mu_
  // Pid 0 stands for every receiver not known.
  std::unordered_map<PIDKey, Entry, PIDKeyHash> by_pid_;  // guarded by mu_
  std::unordered_map<std::string, EchEntry> ech_;         // guarded by mu_
  std::uint64_t generation_ = 0;                          // guarded by mu_
  static constexpr std::size_t kAddressGenerations = 4096;
  std::array<std::atomic<std::uint64_t>, kAddressGenerations>
      address_generation_{};  // changed under mu_
  // How many addresses of by_ip_ hash to each slot: a lookup of an address whose slot counts
  // none is answered without a look into the maps.
  static constexpr std::size_t kPresenceSlots = std::size_t{1} << 16;
  std::vector<std::atomic<std::uint32_t>> present_ =
      std::vector<std::atomic<std::uint32_t>>(kPresenceSlots);  // changed under mu_
};

// Reads the DNS message of a UDP datagram; for a response, remembers and reports every A and
// AAAA answer, and every address hint of an SVCB or HTTPS answer, under the first question's
// name (the record's own name when there is none; a service name's leading "_port._scheme"
// labels left out), and learns the ECH configurations of SVCB and HTTPS answers. Returns the
// number of addresses handled.
// `question`, when given, is set to the first question's name of a response (as it stood).
int HandleDns(const TransportLayer& udp, const LocalProcess& receiver, model::TimePoint ts,
              DnsCache& cache, Sink& sink, std::string* question = nullptr);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_DNSCACHE_H_
