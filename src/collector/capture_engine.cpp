#include "collector/capture_engine.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/strings.h"
#include "collector/dns_cache.h"
#include "collector/dns_tcp.h"
#include "collector/evidence.h"
#include "collector/flowtable.h"
#include "collector/quic_reassembly.h"
#include "collector/tcp_reassembly.h"
#include "model/ip.h"
#include "names/tls_quic_constants.h"

namespace vantrel::collector {
namespace {

using model::TimePoint;
using std::chrono::nanoseconds;

constexpr std::uint16_t kDNSPort = 53;
constexpr std::uint8_t kTCPSyn = 0x02;
constexpr std::uint8_t kTCPAck = 0x10;

// One capture run: the DNS cache, the flow table, the counters and the tick schedule.
class Engine {
 public:
  Engine(Sink& sink, RecordParser& parser, const EngineOptions& options)
      : sink_(sink),
        parser_(parser),
        options_(options),
        cache_(options.dns_max_age),
        flows_(options.active) {}

  // Fires the tick that is due at `now`, if any. Ticks missed in between collapse into one at
  // the latest tick time not after `now`.
  void MaybeTick(TimePoint now) {
    if (!next_tick_) {
      next_tick_ = now + options_.tick;
      return;
    }
    if (now < *next_tick_) return;
    const TimePoint tick = *next_tick_ + ((now - *next_tick_) / options_.tick) * options_.tick;
    flows_.Flush(tick, options_.idle, false, emit_);
    cache_.Purge(tick);
    parser_.Tick(tick);
    tcp_flights_.Expire(tick);
    quic_flights_.Expire(tick);
    dns_streams_.Expire(tick);
    next_tick_ = tick + options_.tick;
  }

  // How long a live source may wait before the next tick is due.
  std::chrono::milliseconds UntilTick(TimePoint now) const {
    if (!next_tick_) return options_.read_wait;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_tick_ - now);
    return std::clamp(left, std::chrono::milliseconds(0), options_.read_wait);
  }

  void Process(const RawRecord& raw) {
    if (Begin(raw)) End(raw);
  }

  // The first half of Process: parses the record and asks for the memory its flow lookup will
  // read. False when the record gives no TCP or UDP packet (End is not called then). A replay
  // reads the next record between the halves (RunCapture), while that memory arrives.
  bool Begin(const RawRecord& raw) {
    ++counters_.read;
    if (options_.packets) options_.packets->fetch_add(1, std::memory_order_relaxed);
    if (!parser_.Parse(raw.data, record_)) return false;
    ++counters_.parsed;
    const auto transport = record_.packet.DecodeTransport();
    if (!transport) return false;  // neither TCP nor UDP
    Begun& b = begun_;
    b.transport = *transport;
    b.source = model::IPFromBytes(record_.packet.Source());
    b.destination = model::IPFromBytes(record_.packet.Destination());
    // A packet that arrived belongs to the flow with its sender; any other to the flow with its
    // receiver. Addresses stay bytes here: text is made once a flow leaves (ToFlow).
    b.arriving = record_.direction == Direction::kArriving;
    b.key.pid = record_.pid;
    b.key.ip = b.arriving ? b.source : b.destination;
    b.key.port = b.arriving ? transport->source_port : transport->destination_port;
    b.key.proto = transport->kind;
    b.hash = FlowTable::Hash(b.key);
    flows_.Prefetch(b.hash);
    cache_.Prefetch(b.key.ip);
    return true;
  }

  // The second half of Process, for the record Begin has just taken.
  void End(const RawRecord& raw) {
    const Begun& b = begun_;
    const TransportLayer* transport = &b.transport;
    const model::IPAddress& source = b.source;
    const model::IPAddress& destination = b.destination;
    if (transport->source_port == kDNSPort || transport->destination_port == kDNSPort) {
      HandleDnsPacket(*transport, source, destination, raw.ts);
    }
    const bool arriving = b.arriving;
    const FlowKey& key = b.key;
    const LocalEnd local{arriving ? destination : source,
                         arriving ? transport->destination_port : transport->source_port};

    // Only routable remotes start a flow; the entry of a new one is made here, counted below.
    FlowEntry* entry =
        model::IsRoutableRemote(key.ip) ? &flows_.FindOrAdd(key, b.hash) : flows_.Find(key, b.hash);
    if (entry == nullptr) return;
    const FlowConnection* connection = entry->FindConnection(local);

    // Every connection's first flight is read, from one packet or several: its server name or
    // Host names the connection, whatever other connections to the same address said.
    ConnectionNote note;
    note.opening = !arriving && transport->kind == Transport::kTCP &&
                   (transport->flags & (kTCPSyn | kTCPAck)) == kTCPSyn;
    bool named = connection != nullptr && connection->name >= 0 && !note.opening;
    Evidence flight;
    if (!arriving && (connection == nullptr || !connection->settled || note.opening)) {
      flight = FirstFlightEvidence(source, destination, *transport, raw.ts);
      if (flight.ech_offer) flight = ResolveEch(std::move(flight), key.ip, key.pid, raw.ts, cache_);
      if (flight.rank > 0) {
        note.name = flight.domain;
        note.rank = flight.rank;
        note.ech = flight.ech;
        note.settled = true;
        named = true;
      } else if (!transport->payload.empty()) {
        note.settled = !FirstFlightWaiting(source, destination, *transport);
      }
    }

    // Packets of connections without a name of their own count to the address, named by the
    // DNS cache.
    FlowPacket packet{record_.process_name, raw.ts,
                      record_.packet.LengthOnWire(raw.data, raw.wire_length), arriving, {}, 0};
    Evidence evidence;
    int have = 5;
    std::uint64_t generation = 0;
    if (!named) {
      have = entry->address.attr_rank;
      if (have < 3) {
        generation = cache_.Generation(key.ip);
        const bool cache_useless =
            entry->miss_generation == generation && raw.ts >= entry->miss_at;
        if (cache_useless) have = 3;
      }
      evidence = DomainFor(*transport, key.ip, key.pid, raw.ts, cache_, have, false);
      packet.domain = evidence.domain;
      packet.rank = evidence.rank;
    }
    FlowEntry& updated = flows_.Observe(entry, key, local, packet, note);
    if (have < 3 && evidence.rank == 0) {
      updated.miss_generation = generation;
      updated.miss_at = raw.ts;
    }
  }

  void Finish(TimePoint now) { flows_.Flush(now, nanoseconds(0), true, emit_); }

  const Counters& GetCounters() const { return counters_; }

 private:
  Evidence FirstFlightEvidence(const model::IPAddress& source, const model::IPAddress& destination,
                               const TransportLayer& transport, TimePoint ts) {
    if (transport.kind == Transport::kTCP) {
      return tcp_flights_.Observe(source, destination, transport, ts);
    }
    if (transport.destination_port == names::kQUICPort) {
      return quic_flights_.Observe(source, destination, transport, ts);
    }
    return {};
  }

  // True while the reassembly holds the first flight of the packet's connection.
  bool FirstFlightWaiting(const model::IPAddress& source, const model::IPAddress& destination,
                          const TransportLayer& transport) {
    const ConnectionKey key{source, destination, transport.source_port, transport.destination_port};
    if (transport.kind == Transport::kTCP) return tcp_flights_.Waiting(key);
    if (transport.destination_port == names::kQUICPort) return quic_flights_.Waiting(key);
    return false;
  }

  // DNS answers over UDP, and over TCP from the server's side of a connection.
  void HandleDnsPacket(const TransportLayer& transport, const model::IPAddress& source,
                       const model::IPAddress& destination, TimePoint ts) {
    if (transport.kind == Transport::kUDP) {
      counters_.dns_answers += HandleDns(transport, record_.pid, ts, cache_, sink_);
      return;
    }
    if (transport.source_port != kDNSPort) return;
    dns_streams_.Observe(source, destination, transport, ts, [&](Bytes message) {
      TransportLayer carried = transport;
      carried.payload = message;
      counters_.dns_answers += HandleDns(carried, record_.pid, ts, cache_, sink_);
    });
  }

  Sink& sink_;
  RecordParser& parser_;
  const EngineOptions& options_;
  DnsCache cache_;
  FlowTable flows_;
  TcpReassembly tcp_flights_;
  QuicReassembly quic_flights_;
  DnsTcpReassembly dns_streams_;
  Counters counters_;
  Record record_;
  // What Begin took from the record that End is to count.
  struct Begun {
    TransportLayer transport;
    model::IPAddress source;
    model::IPAddress destination;
    bool arriving = false;
    FlowKey key;
    std::uint32_t hash = 0;
  };
  Begun begun_;
  std::optional<TimePoint> next_tick_;
  const FlowTable::Emit emit_ = [this](const model::Flow& flow) {
    ++counters_.flows_emitted;
    sink_.OnFlow(flow);
  };
};

}  // namespace

DebugLog DebugLog::FromEnvironment() {
  static const bool kOn = [] {
    const char* value = std::getenv("VANTREL_DEBUG");
    return value != nullptr && value[0] != '\0';
  }();
  return DebugLog{kOn, stderr};
}

void DebugLog::operator()(std::string_view message) const {
  if (!on || out == nullptr) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  fmt::print(out, "{:%Y/%m/%d %H:%M:%S} [capture] {}\n", local, message);
  std::fflush(out);
}

Status RunCapture(StopCondition& stop, Source& source, RecordParser& parser, Sink& sink,
                  const EngineOptions& options, Counters* counters) {
  options.debug(
      fmt::format("capturing on {} linktype={}", Quote(source.Device()), source.LinkTypeName()));
  Engine run(sink, parser, options);
  if (options.started) options.started();
  const bool live = source.Live();
  TimePoint latest{};  // the latest record time, the clock of a replay
  std::optional<Error> failure;
  RawRecord raw;
  // A replay reads each record while the one before is half processed (Engine::Begin, End):
  // that one's bytes are kept in one of two buffers meanwhile when a source's next read
  // overwrites its own. Every step that changes the engine's state still comes in record order.
  std::vector<std::uint8_t> held[2];
  int hold = 0;
  RawRecord begun;
  bool pending = false;  // `begun` has been through Begin and awaits End
  const auto end_begun = [&] {
    if (pending) run.End(begun);
    pending = false;
  };
  while (!stop.Stopped()) {
    std::chrono::milliseconds wait(0);
    if (live) {
      const TimePoint now = std::chrono::system_clock::now();
      run.MaybeTick(now);
      wait = run.UntilTick(now);
    }
    ReadResult result = source.Next(wait, stop, raw);
    if (result.status == ReadStatus::kTimeout) {
      end_begun();
      continue;
    }
    if (result.status == ReadStatus::kError) {
      end_begun();
      // A device that keeps failing would otherwise spin the loop at full speed.
      options.debug(fmt::format("read: {}", result.error ? result.error->Message() : "failed"));
      stop.WaitFor(options.error_pause);
      continue;
    }
    if (result.status == ReadStatus::kEnd) {
      failure = std::move(result.error);
      break;
    }
    if (live) {
      run.Process(raw);
      continue;
    }
    Bytes data = raw.data;
    if (!raw.lasting) {
      std::vector<std::uint8_t>& copy = held[hold];
      hold ^= 1;
      copy.assign(raw.data.begin(), raw.data.end());
      data = Bytes(copy.data(), copy.size());
    }
    end_begun();
    begun = raw;
    begun.data = data;
    run.MaybeTick(begun.ts);
    latest = std::max(latest, begun.ts);
    pending = run.Begin(begun);
  }
  end_begun();
  run.Finish(live ? std::chrono::system_clock::now() : latest);
  const Counters& c = run.GetCounters();
  options.debug(fmt::format("summary: read={} parsed={} dns_answers={} flows_emitted={}", c.read,
                            c.parsed, c.dns_answers, c.flows_emitted));
  if (counters != nullptr) *counters = c;
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

}  // namespace vantrel::collector
