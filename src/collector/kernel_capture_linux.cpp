#include "collector/kernel_capture_linux.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash.h"
#include "collector/cgroup_paths_linux.h"
#include "collector/direction_inference.h"
#include "collector/dns_cache.h"
#include "collector/evidence.h"
#include "collector/flight_names.h"
#include "collector/packet.h"
#include "collector/record.h"
#include "identity/process_info.h"

namespace vantrel::collector {
namespace {

using std::chrono::nanoseconds;

struct KeyHash {
  std::size_t operator()(const vt_conn_key& k) const {
    std::uint64_t words[4];
    std::memcpy(words, &k, sizeof(words));
    return HashMix(HashMix(HashMix(HashMix(0, words[0]), words[1]), words[2]), words[3]);
  }
};
struct KeyEqual {
  bool operator()(const vt_conn_key& a, const vt_conn_key& b) const {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
  }
};

std::string_view Comm(const vt_owner& owner) {
  return std::string_view(owner.comm, ::strnlen(owner.comm, sizeof(owner.comm)));
}

// One connection as the capture follows it.
struct Connection {
  vt_conn_key key{};
  model::IPAddress remote;
  model::IPAddress local;
  std::uint16_t local_port = 0;
  Transport proto = Transport::kTCP;
  std::int32_t pid = 0;
  std::string process_name;
  std::string exe_path;  // of the owner, read at entry; empty when it was gone
  std::string cgroup;    // the owner's cgroup path at the socket's making; empty when unknown
  bool counted = false;   // it leaves as flows (its remote is routable, its cgroup kept)
  bool kept = false;      // its packets are looked at (its cgroup kept)
  bool inbound = false;   // a peer opened it
  bool settled = false;   // the kernel was told to stop copying it
  bool dns_stream = false;  // a DNS server's TCP stream to it is being read
  std::string domain;
  model::Attribution rank = model::Attribution::kNone;
  bool ech = false;
  // What earlier parts carried.
  bool emitted = false;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t packets = 0;
  nanoseconds part_start{};  // when the current part began (kernel time)
  std::optional<vt_conn_stats> last;  // the counts as last read
  std::optional<nanoseconds> released;  // when its socket was released
};

class KernelRun {
 public:
  KernelRun(KernelMaps& maps, OwnerLookup& owners, const EngineOptions& options,
            CaptureClock& clock, Sink& sink, KernelCaptureCounters& counters)
      : maps_(maps),
        owners_(owners),
        options_(options),
        clock_(clock),
        sink_(sink),
        counters_(counters),
        cache_(options.dns_max_age),
        start_(clock.Monotonic()),
        wall_start_(clock.Wall()),
        loss_base_(maps.Losses()) {}

  void Loop(StopCondition& stop) {
    nanoseconds next_tick = start_ + options_.tick;
    const KernelMaps::EventHandler handler = [this](const vt_event& event, Bytes packet) {
      Handle(event, packet);
    };
    while (!stop.Stopped()) {
      nanoseconds now = clock_.Monotonic();
      if (now >= next_tick) {
        Tick(now);
        next_tick += ((now - next_tick) / options_.tick + 1) * options_.tick;
      }
      const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next_tick - now),
                                   std::chrono::milliseconds(0), options_.read_wait);
      if (Status polled = maps_.Poll(wait, stop, handler); !polled) {
        options_.debug(fmt::format("poll: {}", polled.error().Message()));
        stop.WaitFor(options_.error_pause);
      }
    }
  }

  // Every connection left leaves, and the losses are handed over once more.
  void Finish() {
    for (auto& [key, connection] : connections_) {
      Emit(connection, Read(connection));
      maps_.Forget(key);
    }
    connections_.clear();
    by_cookie_.clear();
    looked_up_.clear();
    ReportLosses(true);
  }

 private:
  model::TimePoint Wall(nanoseconds monotonic) const {
    return wall_start_ +
           std::chrono::duration_cast<model::TimePoint::duration>(monotonic - start_);
  }

  void Handle(const vt_event& event, Bytes packet) {
    ++counters_.events;
    switch (event.kind) {
      case VT_EVENT_OPEN:
        Enter(event);
        break;
      case VT_EVENT_PACKET:
        OnPacket(event, packet);
        break;
      case VT_EVENT_CLOSE:
        Release(event);
        break;
      default:
        break;
    }
  }

  // The connection of an event, made from it when it is new (an OPEN lost to a full ring is
  // made up for by its first packet).
  Connection& Enter(const vt_event& event) {
    auto [it, added] = connections_.try_emplace(event.key);
    Connection& c = it->second;
    if (!added) return c;
    ++counters_.connections;
    by_cookie_[event.key.cookie].push_back(event.key);
    c.key = event.key;
    c.remote = model::IPFromBytes(event.key.remote);
    c.local = model::IPFromBytes(event.local);
    c.local_port = event.local_port;
    c.proto = event.key.protocol == IPPROTO_TCP ? Transport::kTCP : Transport::kUDP;
    c.part_start = nanoseconds(event.time_ns);

    std::optional<vt_owner> owner;
    if (event.kind == VT_EVENT_OPEN && event.owner.pid != 0) {
      owner = event.owner;
    } else {
      owner = maps_.Owner(event.key.cookie);
      if (owner && owner->pid == 0) owner.reset();
    }
    std::uint64_t cgroup = event.sk_cgroup;
    // An accepted socket's owner is its listener's: a peer opened it, whatever its ports.
    c.inbound = (owner && (owner->flags & VT_OWNER_ACCEPTED) != 0) || PeerOpened(event, c);
    if (owner) {
      c.pid = static_cast<std::int32_t>(owner->pid);
      c.process_name = owners_.Name(c.pid);
      if (c.process_name.empty()) c.process_name = Comm(*owner);
      cgroup = owner->cgroup;
    } else if (WorthLookingUp(c, cgroup)) {
      // Made before the programs were loaded, or accepted from a listener that was:
      // looked for once, by its ends, and the answer kept for the socket's other connections
      // (a UDP server's clients).
      auto [known, fresh] = looked_up_.try_emplace(event.key.cookie);
      if (fresh) {
        ++counters_.owners_looked_up;
        known->second = owners_.Find(event.key.protocol, c.local, c.local_port, c.remote,
                                     event.key.remote_port);
      }
      if (const auto& found = known->second) {
        c.pid = found->pid;
        c.process_name = found->name;
      }
    }
    if (c.process_name.empty()) c.process_name = kUnknownProcessName;
    c.kept = options_.only_cgroup == 0 || cgroup == options_.only_cgroup;
    c.counted = c.kept && model::IsRoutableRemote(c.remote);
    if (c.counted && c.pid != 0) {
      // Read now, while the process most likely still runs: the flow may leave after it ends.
      c.exe_path = owners_.Executable(c.pid);
      if (owner) c.cgroup = owners_.CgroupPath(owner->cgroup);
    }
    if (c.counted && !c.inbound && !ToDns(c)) {
      // A DNS answer seen before the connection names it until its own first flight does.
      const Evidence cached = DomainFor(TransportLayer{}, c.remote, Asker(c), Wall(c.part_start),
                                        cache_, model::Attribution::kNone, false);
      c.domain = cached.domain;
      c.rank = cached.rank;
    }
    // A DNS connection's answers are always wanted; anything else not counted, or opened by a
    // peer, has nothing to name.
    if (!(c.kept && IsDns(c)) && (!c.counted || c.inbound)) Settle(c);
    return c;
  }

  // Whether the system's tables may know the owner of a socket the kernel has none for. A
  // lookup costs a read of the socket table, so it is not made where it cannot help or is not
  // needed: a socket another cgroup's than the one kept; a connection that is not counted (to
  // loopback) and carries no DNS; a socket accepted from a listener older than the programs
  // (which had no owner to give it) that this network namespace does not have (one in a
  // container). A busy server elsewhere would otherwise cost a read per connection.
  bool WorthLookingUp(const Connection& c, std::uint64_t sk_cgroup) {
    if (options_.only_cgroup != 0 && sk_cgroup != options_.only_cgroup) return false;
    if (!model::IsRoutableRemote(c.remote) && !IsDns(c)) return false;
    if (c.inbound && c.proto == Transport::kTCP) {
      return owners_.IsServer(IPPROTO_TCP, c.local, c.local_port);
    }
    return true;
  }

  static bool IsDns(const Connection& c) {
    return c.key.remote_port == kDNSPort || c.local_port == kDNSPort;
  }
  // A connection to a DNS server, named by what it asks and never from the cache.
  static bool ToDns(const Connection& c) { return model::IsDnsPort(c.key.remote_port); }
  static LocalProcess Asker(const Connection& c) { return {c.pid, c.process_name}; }

  // Whether the peer opened the connection: the direction rules of the packet engine, on the
  // first packet the kernel saw of it.
  bool PeerOpened(const vt_event& event, const Connection& c) {
    if (c.proto == Transport::kUDP) return event.direction == VT_IN;
    const std::uint8_t syn = event.tcp_flags & (kTCPSyn | kTCPAck);
    if (syn == kTCPSyn) return event.direction == VT_IN;
    if (syn == (kTCPSyn | kTCPAck)) return event.direction == VT_OUT;
    // The opening was not seen (an accepted socket's, whose handshake the listener saw, or one
    // made before the programs were loaded): the end that listens is the server, as far as
    // this network namespace's table tells, else the end with the more server-like port.
    return owners_.IsServer(IPPROTO_TCP, c.local, c.local_port) ||
           ServerPortRank(c.local_port) > ServerPortRank(event.key.remote_port);
  }

  void OnPacket(const vt_event& event, Bytes bytes) {
    Connection& c = Enter(event);
    if (!c.kept) return;
    const auto decoded = Packet::FromIP(bytes);
    if (!decoded) return;
    const auto transport = decoded->DecodeTransport();
    if (!transport) return;
    const model::IPAddress source = model::IPFromBytes(decoded->Source());
    const model::IPAddress destination = model::IPFromBytes(decoded->Destination());
    const model::TimePoint ts = Wall(nanoseconds(event.time_ns));
    // An answer counts where it is received: a local server's copy of it sent is not one.
    const bool dns = transport->source_port == kDNSPort || transport->destination_port == kDNSPort;
    if (dns && event.direction == VT_IN) {
      // The kernel hands over every payload a DNS server sends but not its SYN-ACK: the
      // stream is taken to begin with the first of them.
      if (c.proto == Transport::kTCP && !c.dns_stream) {
        flights_.BeginDnsStream(source, destination, *transport, ts);
      }
      c.dns_stream = true;
      std::string question;
      counters_.dns_answers += flights_.Dns(*transport, source, destination, Asker(c), ts,
                                            cache_, sink_, &question);
      // The response to a query not seen whole names its connection.
      if (ToDns(c) && c.rank == model::Attribution::kNone && !question.empty()) {
        c.domain = std::move(question);
        c.rank = model::Attribution::kDnsQuery;
      }
    }
    if (c.settled || event.direction != VT_OUT) return;
    Evidence flight = ToDns(c) ? QueryOf(*transport) : Evidence();
    if (flight.rank == model::Attribution::kNone) {
      flight = flights_.FirstFlight(source, destination, *transport, ts);
    }
    if (flight.ech_offer) flight = ResolveEch(std::move(flight), c.remote, Asker(c), ts, cache_);
    if (flight.rank != model::Attribution::kNone) {
      c.domain = std::move(flight.domain);
      c.rank = flight.rank;
      c.ech = flight.ech;
      Settle(c);
    } else if (!transport->payload.empty() && !flights_.Waiting(source, destination, *transport)) {
      Settle(c);
    }
  }

  void Settle(Connection& c) {
    if (c.settled) return;
    c.settled = true;
    ++counters_.settled;
    maps_.Settle(c.key);
  }

  void Release(const vt_event& event) {
    const auto keys = by_cookie_.find(event.key.cookie);
    if (keys == by_cookie_.end()) return;
    for (const vt_conn_key& key : keys->second) {
      if (auto it = connections_.find(key); it != connections_.end()) {
        it->second.released = nanoseconds(event.time_ns);
      }
    }
  }

  // The counts of a connection as the kernel has them now; the last ones read when the kernel
  // no longer has them (its map let them go).
  std::optional<vt_conn_stats> Read(Connection& c) {
    if (auto stats = maps_.Stats(c.key)) c.last = stats;
    return c.last;
  }

  // Hands what the connection carried since its last part to the sink, if anything.
  void Emit(Connection& c, const std::optional<vt_conn_stats>& stats) {
    if (!c.counted || !stats) return;
    const std::uint64_t packets = stats->packets[VT_OUT] + stats->packets[VT_IN];
    if (c.emitted && packets <= c.packets) return;
    model::Flow flow;
    flow.pid = c.pid;
    flow.process_name = c.process_name;
    flow.exe_path = c.exe_path;
    flow.cgroup = c.cgroup;
    flow.remote_ip = c.remote;
    flow.remote_port = c.key.remote_port;
    flow.proto = c.proto;
    if (c.rank == model::Attribution::kNone && !c.inbound && !ToDns(c)) {
      const Evidence cached = DomainFor(TransportLayer{}, c.remote, Asker(c),
                                        Wall(nanoseconds(stats->last_ns)), cache_,
                                        model::Attribution::kNone, false);
      c.domain = cached.domain;
      c.rank = cached.rank;
    }
    flow.domain = c.domain;
    flow.attribution = c.rank;
    flow.ech = c.ech;
    flow.direction = c.inbound ? model::FlowDirection::kInbound : model::FlowDirection::kOutbound;
    flow.bytes_out = static_cast<std::int64_t>(stats->bytes[VT_OUT] - c.bytes_out);
    flow.bytes_in = static_cast<std::int64_t>(stats->bytes[VT_IN] - c.bytes_in);
    flow.connections = c.emitted ? 0 : 1;
    const nanoseconds first =
        c.emitted ? std::min(c.part_start, nanoseconds(stats->last_ns)) : nanoseconds(stats->first_ns);
    flow.first_at = Wall(first);
    flow.observed_at = Wall(nanoseconds(stats->last_ns));
    c.emitted = true;
    c.bytes_out = stats->bytes[VT_OUT];
    c.bytes_in = stats->bytes[VT_IN];
    c.packets = packets;
    ++counters_.flows_emitted;
    sink_.OnFlow(flow);
  }

  void Tick(nanoseconds now) {
    const model::TimePoint wall = Wall(now);
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& c = it->second;
      if (c.released && now - *c.released >= kCloseGrace) {
        Emit(c, Read(c));
        maps_.Forget(c.key);
        Unindex(c.key);
        it = connections_.erase(it);
        continue;
      }
      if (!c.released && options_.active > nanoseconds(0) &&
          now - c.part_start >= options_.active) {
        const auto stats = Read(c);
        if (stats && (stats->flags & VT_FLAG_RELEASED) != 0) {
          // Its CLOSE was lost to a full ring: it goes as a released one would.
          c.released = now;
        } else {
          Emit(c, stats);
        }
        c.part_start = now;
      }
      ++it;
    }
    cache_.Purge(wall);
    flights_.Expire(wall);
    ReportLosses(false);
  }

  void Unindex(const vt_conn_key& key) {
    auto it = by_cookie_.find(key.cookie);
    if (it == by_cookie_.end()) return;
    std::erase_if(it->second, [&](const vt_conn_key& k) { return KeyEqual{}(k, key); });
    if (it->second.empty()) {
      by_cookie_.erase(it);
      looked_up_.erase(key.cookie);
    }
  }

  void ReportLosses(bool always) {
    const KernelLosses now = maps_.Losses();
    const auto since = [&](vt_loss which) { return now[which] - loss_base_[which]; };
    CaptureLosses losses;
    losses.ring = since(VT_LOSS_RING);
    losses.connections = since(VT_LOSS_CONNECTIONS);
    losses.sockets = since(VT_LOSS_SOCKETS);
    if (!always && losses == reported_) return;
    reported_ = losses;
    sink_.OnLosses(losses);
  }

  KernelMaps& maps_;
  OwnerLookup& owners_;
  const EngineOptions& options_;
  CaptureClock& clock_;
  Sink& sink_;
  KernelCaptureCounters& counters_;
  DnsCache cache_;
  FlightNames flights_;
  std::unordered_map<vt_conn_key, Connection, KeyHash, KeyEqual> connections_;
  std::unordered_map<std::uint64_t, std::vector<vt_conn_key>> by_cookie_;
  // What OwnerLookup said of sockets without a recorded owner, by cookie.
  std::unordered_map<std::uint64_t, std::optional<SocketOwner>> looked_up_;
  const nanoseconds start_;
  const model::TimePoint wall_start_;
  const KernelLosses loss_base_;
  CaptureLosses reported_;
};

class SystemClock final : public CaptureClock {
 public:
  nanoseconds Monotonic() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  }
  model::TimePoint Wall() override { return std::chrono::system_clock::now(); }
};

// The sockets of this network namespace in sock_diag and /proc, the owners found remembered
// as packet capture remembers them; processes' executables from /proc, remembered a moment
// (a server's many connections cost one read), cgroups' paths from the hierarchy.
class LiveOwnerLookup final : public OwnerLookup {
 public:
  // How long an executable read is taken as the PID's; bounds how many are kept.
  static constexpr std::chrono::seconds kExecutableMemory{2};
  static constexpr std::size_t kMaxExecutables = 4096;

  LiveOwnerLookup()
      : system_(NewLiveSocketSystem()), owners_(*system_), cgroups_(SystemCgroupPaths()) {}

  std::optional<SocketOwner> Find(std::uint8_t protocol, const model::IPAddress& local,
                                  std::uint16_t local_port, const model::IPAddress& remote,
                                  std::uint16_t remote_port) override {
    const SocketOwner* owner =
        owners_.Find(protocol, local, local_port, remote, remote_port, SocketOwners::Clock::now());
    if (owner == nullptr) return std::nullopt;
    return *owner;
  }
  bool IsServer(std::uint8_t protocol, const model::IPAddress& address,
                std::uint16_t port) override {
    return owners_.IsServer(protocol, address, port);
  }
  std::string Name(std::int32_t pid) override { return system_->Name(pid); }

  std::string Executable(std::int32_t pid) override {
    const auto now = std::chrono::steady_clock::now();
    if (const auto it = executables_.find(pid);
        it != executables_.end() && now - it->second.read_at < kExecutableMemory) {
      return it->second.path;
    }
    if (executables_.size() >= kMaxExecutables) executables_.clear();
    std::string path = identity::SystemProcessInfo().Executable(pid);
    executables_.insert_or_assign(pid, ReadExecutable{path, now});
    return path;
  }

  std::string CgroupPath(std::uint64_t id) override { return cgroups_.PathOf(id); }

 private:
  struct ReadExecutable {
    std::string path;
    std::chrono::steady_clock::time_point read_at;
  };

  std::unique_ptr<SocketSystem> system_;
  SocketOwners owners_;
  CgroupPaths cgroups_;
  std::unordered_map<std::int32_t, ReadExecutable> executables_;
};

}  // namespace

std::unique_ptr<CaptureClock> NewSystemCaptureClock() { return std::make_unique<SystemClock>(); }

std::unique_ptr<OwnerLookup> NewLiveOwnerLookup() { return std::make_unique<LiveOwnerLookup>(); }

KernelCapturer::KernelCapturer(std::unique_ptr<KernelMaps> maps,
                               std::unique_ptr<OwnerLookup> owners, EngineOptions options,
                               std::unique_ptr<CaptureClock> clock)
    : maps_(std::move(maps)),
      owners_(std::move(owners)),
      options_(std::move(options)),
      clock_(clock != nullptr ? std::move(clock) : NewSystemCaptureClock()) {}

KernelCapturer::~KernelCapturer() = default;

Status KernelCapturer::Run(StopCondition& stop, Sink& sink) {
  options_.debug("capturing on \"kernel\" (socket programs at the cgroup root)");
  KernelRun run(*maps_, *owners_, options_, *clock_, sink, counters_);
  if (options_.started) options_.started();
  run.Loop(stop);
  run.Finish();
  const KernelCaptureCounters& c = counters_;
  options_.debug(fmt::format(
      "summary: events={} connections={} dns_answers={} flows_emitted={} settled={} "
      "owners_looked_up={}",
      c.events, c.connections, c.dns_answers, c.flows_emitted, c.settled, c.owners_looked_up));
  return Ok();
}

}  // namespace vantrel::collector
