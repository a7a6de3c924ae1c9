#include "collector/capture_engine.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "collector/dns_cache.h"
#include "collector/evidence.h"
#include "collector/flight_names.h"
#include "collector/flowtable.h"
#include "collector/live_table.h"
#include "model/ip.h"

namespace vantrel::collector {
namespace {

using model::TimePoint;
using std::chrono::nanoseconds;

// How many records a replay begins ahead of the one it ends: enough for a flow lookup's memory
// to arrive meanwhile.
constexpr std::size_t kReplayAhead = 16;
static_assert(kReplayAhead <= kLastingRecords && std::has_single_bit(kReplayAhead));

// One capture run: the DNS cache, the flow table, the counters and the tick schedule.
class Engine {
 public:
  Engine(Sink& sink, RecordParser& parser, const EngineOptions& options)
      : sink_(sink),
        parser_(parser),
        options_(options),
        cache_(options.dns_max_age),
        flows_(options.active) {
    if (options.live) live_ = std::make_unique<LiveTable>();
  }

  // Fires the tick that is due at `now`, if any. Ticks missed in between collapse into one at
  // the latest tick time not after `now`.
  void MaybeTick(TimePoint now) {
    if (!next_tick_) {
      next_tick_ = now + options_.tick;
      if (live_) live_->Start(now);
      return;
    }
    if (now < *next_tick_) return;
    const TimePoint tick = *next_tick_ + ((now - *next_tick_) / options_.tick) * options_.tick;
    if (live_) options_.live(live_->Tick(tick, options_.idle));
    flows_.Flush(tick, options_.idle, false, emit_);
    cache_.Purge(tick);
    parser_.Tick(tick);
    flights_.Expire(tick);
    next_tick_ = tick + options_.tick;
  }

  // How long a live source may wait before the next tick is due.
  std::chrono::milliseconds UntilTick(TimePoint now) const {
    if (!next_tick_) return options_.read_wait;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_tick_ - now);
    return std::clamp(left, std::chrono::milliseconds(0), options_.read_wait);
  }

  // What Begin takes from a record for End: its parse, kept past the parser's next Parse, and
  // its flow key.
  struct Stage {
    Record record;
    std::string process_name;
    TransportLayer transport;
    model::IPAddress source;
    model::IPAddress destination;
    bool arriving = false;
    FlowKey key;
    std::uint32_t hash = 0;
  };

  void Process(const RawRecord& raw) {
    if (Begin(raw, stage_)) End(raw, stage_);
  }

  // True when the tick schedule has something to do at `now` (MaybeTick is then due before
  // the record of that time is begun).
  bool TickDue(TimePoint now) const { return !next_tick_ || now >= *next_tick_; }

  // The first half of Process: parses the record into `stage` and asks for the memory its flow
  // lookup will read. False when the record gives no TCP or UDP packet (End is not called
  // then). Changes nothing that End reads but the parser's own state, so that a replay may
  // begin the records ahead of the one it ends (RunCapture) while their memory arrives.
  bool Begin(const RawRecord& raw, Stage& stage) {
    ++counters_.read;
    if (options_.packets) options_.packets->fetch_add(1, std::memory_order_relaxed);
    Record& record = stage.record;
    if (!(raw.interface == 0 ? parser_.Parse(raw.data, record)
                             : parser_.ParseOf(raw.interface, raw.data, record))) {
      return false;
    }
    ++counters_.parsed;
    const auto transport = record.packet.DecodeTransport();
    if (!transport) return false;  // neither TCP nor UDP
    stage.process_name.assign(record.process_name);
    stage.transport = *transport;
    stage.source = model::IPFromBytes(record.packet.Source());
    stage.destination = model::IPFromBytes(record.packet.Destination());
    // A packet that arrived belongs to the flow with its sender; any other to the flow with its
    // receiver. Addresses stay bytes here: text is made once a flow leaves (FillFlow).
    stage.arriving = record.direction == Direction::kArriving;
    stage.key.pid = record.pid;
    stage.key.ip = stage.arriving ? stage.source : stage.destination;
    stage.key.port = stage.arriving ? transport->source_port : transport->destination_port;
    stage.key.proto = transport->kind;
    stage.hash = FlowTable::Hash(stage.key);
    flows_.Prefetch(stage.hash);
    cache_.Prefetch(stage.key.ip);
    return true;
  }

  // Between Begin and End, once what Begin asked for has arrived: asks for the flow entry.
  void Ahead(const Stage& stage) { flows_.PrefetchEntry(stage.hash); }

  // The second half of Process, for a record Begin has taken into `stage`. Records are ended
  // in the order they were begun.
  void End(const RawRecord& raw, const Stage& stage) {
    const TransportLayer* transport = &stage.transport;
    const model::IPAddress& source = stage.source;
    const model::IPAddress& destination = stage.destination;
    const LocalProcess process{stage.record.pid, stage.process_name};
    const bool arriving = stage.arriving;
    const FlowKey& key = stage.key;
    // A flow to a DNS server is named by what it asks, never from the cache.
    const bool to_dns = model::IsDnsPort(key.port);
    std::string answered;  // the question of a response this packet completed
    if (transport->source_port == kDNSPort || transport->destination_port == kDNSPort) {
      counters_.dns_answers += flights_.Dns(*transport, source, destination, process, raw.ts,
                                            cache_, sink_, &answered);
    }
    const LocalEnd local{arriving ? destination : source,
                         arriving ? transport->destination_port : transport->source_port};

    // Only routable remotes start a flow; the entry of a new one is made here, counted below.
    FlowEntry* entry = model::IsRoutableRemote(key.ip) ? &flows_.FindOrAdd(key, stage.hash)
                                                       : flows_.Find(key, stage.hash);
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
      // A one-byte segment of a connection whose first flight is not being followed may be a
      // keep-alive probe (the byte before the next one to send, sent again) of a connection the
      // capture joined late: it tells nothing, and the request after it may still name the
      // connection. Where the flight is followed, the reassembly places the byte itself.
      const bool maybe_probe = transport->kind == Transport::kTCP &&
                               transport->payload.size() == 1 &&
                               !flights_.Waiting(source, destination, *transport);
      flight = to_dns ? QueryOf(*transport) : Evidence();
      if (flight.rank == model::Attribution::kNone) {
        flight = flights_.FirstFlight(source, destination, *transport, raw.ts);
      }
      if (flight.ech_offer) flight = ResolveEch(std::move(flight), key.ip, process, raw.ts, cache_);
      if (flight.rank != model::Attribution::kNone) {
        note.name = flight.domain;
        note.rank = flight.rank;
        note.ech = flight.ech;
        note.settled = true;
        named = true;
      } else if (!transport->payload.empty() && !maybe_probe) {
        note.settled = !flights_.Waiting(source, destination, *transport);
      }
    } else if (to_dns && !named && !answered.empty()) {
      // The response to a query the capture did not see whole names its connection.
      note.name = answered;
      note.rank = model::Attribution::kDnsQuery;
      note.settled = true;
      named = true;
    }

    // Packets of connections without a name of their own count to the address, named by the
    // DNS cache. Bytes are transport payload, as the kernel programs count them.
    const std::int64_t bytes =
        stage.record.packet.PayloadOnWire(raw.data, raw.wire_length, *transport);
    FlowPacket packet{stage.process_name, raw.ts, bytes, arriving, {}, model::Attribution::kNone};
    Evidence evidence;
    model::Attribution have = model::Attribution::kDirectSni;
    std::uint64_t generation = 0;
    if (!named && !to_dns) {
      have = entry->address.attr_rank;
      if (have < model::Attribution::kDnsCorrelated) {
        generation = cache_.Generation(key.ip);
        const bool cache_useless =
            entry->miss_generation == generation && raw.ts >= entry->miss_at;
        if (cache_useless) have = model::Attribution::kDnsCorrelated;
      }
      evidence = DomainFor(*transport, key.ip, process, raw.ts, cache_, have, false);
      packet.domain = evidence.domain;
      packet.rank = evidence.rank;
    }
    FlowEntry& updated = flows_.Observe(entry, key, local, packet, note);
    // A look that found no name the flow's own process may have had (nothing, or another
    // application's) finds no better one until the cache changes.
    if (have < model::Attribution::kDnsCorrelated &&
        evidence.rank < model::Attribution::kDnsCorrelated) {
      updated.miss_generation = generation;
      updated.miss_at = raw.ts;
    }
    if (live_) CountLive(raw, stage, local, bytes, updated);
  }

  // Counts the packet to its connection's live totals, with the name the flow has for the
  // connection now (its own, else the address's).
  void CountLive(const RawRecord& raw, const Stage& stage, const LocalEnd& local,
                 std::int64_t bytes, FlowEntry& entry) {
    LivePacket packet{.ts = raw.ts,
                      .pid = stage.record.pid,
                      .process_name = stage.process_name,
                      .arriving = stage.arriving,
                      .flags = stage.transport.flags,
                      .bytes = bytes};
    const FlowConnection* connection = entry.FindConnection(local);
    const FlowCounts& named = connection != nullptr && connection->name >= 0
                                  ? entry.Names()[connection->name]
                                  : entry.address;
    packet.domain = named.domain;
    packet.rank = named.attr_rank;
    live_->Count(LiveKey{local.ip, stage.key.ip, local.port, stage.key.port, stage.key.proto},
                 packet);
  }

  void Finish(TimePoint now) { flows_.Flush(now, nanoseconds(0), true, emit_); }

  const Counters& GetCounters() const { return counters_; }

 private:
  Sink& sink_;
  RecordParser& parser_;
  const EngineOptions& options_;
  DnsCache cache_;
  FlowTable flows_;
  FlightNames flights_;
  Counters counters_;
  Stage stage_;  // Process's
  std::unique_ptr<LiveTable> live_;  // only when live counts are asked for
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
  // A replay begins each record (Engine::Begin) a few records before it ends it (End), so that
  // the memory its flow lookup reads has arrived by then. Records are begun and ended in file
  // order, and every tick comes between the end of the record before it and the beginning of
  // the record after it, so the run counts exactly what one record at a time would. A record
  // the source may overwrite at its next read is copied, into the place it holds in the ring.
  struct InFlight {
    RawRecord raw;
    Engine::Stage stage;
    bool begun = false;
    std::vector<std::uint8_t> copy;
  };
  std::vector<InFlight> ring(live ? 0 : kReplayAhead);
  const auto at = [&](std::size_t i) -> InFlight& { return ring[i & (kReplayAhead - 1)]; };
  std::size_t oldest = 0, in_flight = 0, held_bytes = 0;  // oldest counts records, never wraps
  const auto end_oldest = [&] {
    InFlight& f = at(oldest);
    if (f.begun) run.End(f.raw, f.stage);
    held_bytes -= f.raw.data.size();
    ++oldest;
    --in_flight;
  };
  const auto end_all = [&] {
    while (in_flight > 0) end_oldest();
  };
  while (!stop.Stopped()) {
    std::chrono::milliseconds wait(0);
    if (live) {
      const TimePoint now = std::chrono::system_clock::now();
      run.MaybeTick(now);
      wait = run.UntilTick(now);
    } else {
      // Room in the ring, and no more held than the source keeps as it is through a read.
      while (in_flight > 0 && (in_flight == kReplayAhead || held_bytes > kLastingBytes)) {
        end_oldest();
      }
    }
    ReadResult result = source.Next(wait, stop, raw);
    if (result.status == ReadStatus::kTimeout) {
      end_all();
      continue;
    }
    if (result.status == ReadStatus::kError) {
      end_all();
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
    InFlight& f = at(oldest + in_flight);
    f.raw = raw;
    if (!raw.lasting) {
      f.copy.assign(raw.data.begin(), raw.data.end());
      f.raw.data = Bytes(f.copy.data(), f.copy.size());
    }
    if (run.TickDue(f.raw.ts)) {
      end_all();
      run.MaybeTick(f.raw.ts);
    }
    latest = std::max(latest, f.raw.ts);
    f.begun = run.Begin(f.raw, f.stage);
    if (in_flight >= kReplayAhead / 2) {
      const InFlight& half = at(oldest + in_flight - kReplayAhead / 2);
      if (half.begun) run.Ahead(half.stage);
    }
    ++in_flight;
    held_bytes += f.raw.data.size();
  }
  end_all();
  run.Finish(live ? std::chrono::system_clock::now() : latest);
  const Counters& c = run.GetCounters();
  options.debug(fmt::format("summary: read={} parsed={} dns_answers={} flows_emitted={}", c.read,
                            c.parsed, c.dns_answers, c.flows_emitted));
  if (counters != nullptr) *counters = c;
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

}  // namespace vantrel::collector
