#include "collector/dns_cache.h"

#include <algorithm>

#include "base/hash.h"
#include "collector/capturer.h"
#include "collector/dns_message.h"
#include "collector/record.h"

namespace vantrel::collector {
namespace {

// Stores (host, ts) under `key` unless the stored entry is newer; true when it stored.
// `added`, when given, is set when the key was new to the map. Returns the entry stored, or
// nullptr.
template <class Map, class Key>
auto* PutNewer(Map& map, const Key& key, const std::string& host, model::TimePoint ts,
               bool* added = nullptr) {
  auto [it, inserted] = map.try_emplace(key);
  if (added != nullptr) *added = inserted;
  if (!inserted && ts < it->second.ts) return static_cast<decltype(&it->second)>(nullptr);
  it->second.host = host;
  it->second.ts = ts;
  return &it->second;
}

// A process name that tells which program a process runs.
bool Telling(std::string_view name) { return !name.empty() && name != kUnknownProcessName; }

// The host a service name stands for: "_8443._https.example.org" is a name of example.org.
std::string_view ServiceHost(std::string_view name) {
  while (name.starts_with('_')) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return {};
    name.remove_prefix(dot + 1);
  }
  return name;
}

}  // namespace

std::size_t DnsCache::PIDKeyHash::operator()(const PIDKey& k) const {
  return HashMix(std::hash<model::IPAddress>{}(k.address), static_cast<std::uint32_t>(k.pid));
}

bool DnsCache::Fresh(model::TimePoint ts, model::TimePoint now) const {
  return max_age_.count() <= 0 || now - ts <= max_age_;
}

bool AnswersForOthers(std::string_view process_name) {
  // systemd-resolved's process name is cut to 15 bytes by the kernel.
  for (const std::string_view resolver :
       {"mDNSResponder", "systemd-resolve", "systemd-resolved", "nscd"}) {
    if (process_name == resolver) return true;
  }
  return false;
}

void DnsCache::Put(const model::IPAddress& address, std::string host,
                   const LocalProcess& receiver, model::TimePoint ts) {
  host = model::NormalizeFQDN(host);
  if (host.empty()) return;
  const bool known = receiver.pid != 0 && !AnswersForOthers(receiver.name);
  const std::size_t hash = std::hash<model::IPAddress>{}(address);
  std::lock_guard lock(mu_);
  bool added = false;
  Entry* latest = PutNewer(by_ip_, address, host, ts, &added);
  bool stored = latest != nullptr;
  if (latest != nullptr) {
    latest->receiver = known ? receiver.pid : 0;
    latest->receiver_name.assign(known && Telling(receiver.name) ? receiver.name
                                                                 : std::string_view());
  }
  if (added) present_[hash % kPresenceSlots].fetch_add(1, std::memory_order_relaxed);
  if (receiver.pid != 0) {
    stored = PutNewer(by_pid_, PIDKey{address, receiver.pid}, host, ts) != nullptr || stored;
  }
  if (!known) stored = PutNewer(by_pid_, PIDKey{address, 0}, host, ts) != nullptr || stored;
  if (stored) {
    ++generation_;
    address_generation_[hash % kAddressGenerations].fetch_add(1, std::memory_order_relaxed);
  }
}

std::optional<CachedName> DnsCache::Lookup(const model::IPAddress& address,
                                           const LocalProcess& asker,
                                           model::TimePoint now) const {
  const std::size_t hash = std::hash<model::IPAddress>{}(address);
  // Most packets ask for an address no answer named: the presence counts say so without the
  // lock and without a look into either map.
  if (present_[hash % kPresenceSlots].load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  // Every Put of an address stores it in by_ip_ too, with the latest time of all its pairs, and
  // Purge drops by time: a pair is only ever there, and fresh, when its address is.
  const auto any = by_ip_.find(address);
  if (any == by_ip_.end() || !Fresh(any->second.ts, now)) return std::nullopt;
  const Entry& latest = any->second;
  if (asker.pid == 0) return CachedName{latest.host, model::Attribution::kDnsCorrelated};
  for (const std::int32_t pid : {asker.pid, 0}) {
    if (const auto it = by_pid_.find(PIDKey{address, pid});
        it != by_pid_.end() && Fresh(it->second.ts, now)) {
      return CachedName{it->second.host, model::Attribution::kDnsCorrelated};
    }
  }
  // The latest answer went to a known receiver that is not the asker's process.
  const bool same_program = Telling(asker.name) && latest.receiver_name == asker.name;
  return CachedName{latest.host, same_program ? model::Attribution::kDnsCorrelated
                                              : model::Attribution::kDnsOtherApp};
}

void DnsCache::Purge(model::TimePoint now) {
  if (max_age_.count() <= 0) return;
  const model::TimePoint horizon = now - 2 * max_age_;
  std::lock_guard lock(mu_);
  for (auto it = by_ip_.begin(); it != by_ip_.end();) {
    if (it->second.ts < horizon) {
      present_[std::hash<model::IPAddress>{}(it->first) % kPresenceSlots].fetch_sub(
          1, std::memory_order_relaxed);
      it = by_ip_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(by_pid_, [&](const auto& kv) { return kv.second.ts < horizon; });
  std::erase_if(ech_, [&](const auto& kv) { return kv.second.ts < horizon; });
}

void DnsCache::PutEchConfig(const names::EchConfig& config, model::TimePoint ts) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = ech_.try_emplace(config.public_name);
  EchEntry& entry = it->second;
  if (inserted || ts > entry.ts) entry.ts = ts;
  for (const names::HpkeSuite& suite : config.suites) {
    const names::EchOffer offer{config.config_id, suite};
    std::erase(entry.offers, offer);  // a repeated one becomes the latest
    if (entry.offers.size() == kMaxEchOffersPerName) entry.offers.erase(entry.offers.begin());
    entry.offers.push_back(offer);
  }
}

bool DnsCache::KnowsEchOffer(std::string_view public_name, const names::EchOffer& offer,
                             model::TimePoint now) const {
  std::lock_guard lock(mu_);
  const auto it = ech_.find(std::string(public_name));
  if (it == ech_.end() || !Fresh(it->second.ts, now)) return false;
  return std::find(it->second.offers.begin(), it->second.offers.end(), offer) !=
         it->second.offers.end();
}

std::uint64_t DnsCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::uint64_t DnsCache::Generation(const model::IPAddress& address) const {
  const std::size_t slot = std::hash<model::IPAddress>{}(address) % kAddressGenerations;
  return address_generation_[slot].load(std::memory_order_relaxed);
}

std::size_t DnsCache::Size() const {
  std::lock_guard lock(mu_);
  return by_ip_.size() + by_pid_.size();
}

int HandleDns(const TransportLayer& udp, const LocalProcess& receiver, model::TimePoint ts,
              DnsCache& cache, Sink& sink, std::string* question) {
  // Queries are the common case on port 53 and are of no use here: skip them before parsing.
  if (!LooksLikeDNSResponse(udp.payload)) return 0;
  const auto message = ParseDNSMessage(udp.payload);
  if (!message || !message->IsResponse()) return 0;
  const std::string& qname = message->questions.empty() ? std::string() : message->questions[0];
  if (question != nullptr) *question = qname;
  int handled = 0;
  const auto answer_with = [&](const DNSRecord& record, Bytes raw, std::string_view host) {
    // A name that normalises to nothing (the root, or longer than DNS allows) is no answer.
    if (model::NormalizeFQDN(host).empty()) return;
    const model::IPAddress address = model::IPFromBytes(raw);
    cache.Put(address, std::string(host), receiver, ts);
    model::DNSAnswer answer;
    answer.host = host;
    answer.ip = address;
    answer.pid = receiver.pid;
    answer.ttl = record.ttl;
    answer.observed_at = ts;
    sink.OnDNS(answer);
    ++handled;
  };
  for (const DNSRecord& record : message->answers) {
    const std::string& host = qname.empty() ? record.name : qname;
    if (const Bytes raw = record.Address(); !raw.empty()) {
      answer_with(record, raw, host);
      continue;
    }
    const auto binding = ParseServiceBinding(record);
    if (!binding) continue;
    for (const Bytes raw : binding->addresses) answer_with(record, raw, ServiceHost(host));
    if (binding->ech.empty()) continue;
    if (const auto configs = names::ParseEchConfigList(binding->ech)) {
      for (const names::EchConfig& config : *configs) cache.PutEchConfig(config, ts);
    }
  }
  return handled;
}

}  // namespace vantrel::collector
