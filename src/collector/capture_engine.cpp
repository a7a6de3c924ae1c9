#include "collector/capture_engine.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/strings.h"
#include "collector/dns_cache.h"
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
    next_tick_ = tick + options_.tick;
  }

  // How long a live source may wait before the next tick is due.
  std::chrono::milliseconds UntilTick(TimePoint now) const {
    if (!next_tick_) return options_.read_wait;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_tick_ - now);
    return std::clamp(left, std::chrono::milliseconds(0), options_.read_wait);
  }

  void Process(const RawRecord& raw) {
    ++counters_.read;
    if (options_.packets) options_.packets->fetch_add(1, std::memory_order_relaxed);
    if (!parser_.Parse(raw.data, record_)) return;
    ++counters_.parsed;
    const auto transport = record_.packet.DecodeTransport();
    if (!transport) return;  // neither TCP nor UDP
    if (transport->kind == Transport::kUDP &&
        (transport->destination_port == kDNSPort || transport->source_port == kDNSPort)) {
      counters_.dns_answers += HandleDns(*transport, record_.pid, raw.ts, cache_, sink_);
    }

    // A packet that arrived belongs to the flow with its sender; any other to the flow with its
    // receiver. Addresses stay bytes here: text is made once a flow leaves (toFlow).
    const bool arriving = record_.direction == Direction::kArriving;
    const model::IPAddress source = model::IPFromBytes(record_.packet.Source());
    const model::IPAddress destination = model::IPFromBytes(record_.packet.Destination());
    FlowKey key;
    key.pid = record_.pid;
    key.ip = arriving ? source : destination;
    key.port = arriving ? transport->source_port : transport->destination_port;
    key.proto = transport->kind;

    FlowEntry* entry = flows_.Find(key);
    if (entry == nullptr && !model::IsRoutableRemote(key.ip)) return;
    int have = entry != nullptr ? entry->attr_rank : 0;
    const std::uint64_t generation = cache_.Generation();
    const bool cache_useless =
        entry != nullptr && entry->miss_generation == generation && raw.ts >= entry->miss_at;
    if (cache_useless) have = std::max(have, 3);
    // A server name or Host header may span several packets of a connection: the first flights
    // give them, from one packet or several; the DNS cache is the fallback.
    Evidence evidence;
    if (!arriving && have < 5) {
      evidence = FirstFlightEvidence(source, destination, *transport, raw.ts);
      if (evidence.ech_offer)
        evidence = ResolveEch(std::move(evidence), key.ip, key.pid, raw.ts, cache_);
    }
    if (evidence.rank == 0) {
      evidence = DomainFor(*transport, key.ip, key.pid, raw.ts, cache_, have, false);
    }
    FlowEntry& updated = flows_.Observe(key, record_.process_name, raw.ts, raw.wire_length,
                                        arriving, evidence.domain, evidence.rank);
    if (evidence.ech && updated.domain == evidence.domain) updated.ech = true;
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

  Sink& sink_;
  RecordParser& parser_;
  const EngineOptions& options_;
  DnsCache cache_;
  FlowTable flows_;
  TcpReassembly tcp_flights_;
  QuicReassembly quic_flights_;
  Counters counters_;
  Record record_;
  std::optional<TimePoint> next_tick_;
  const FlowTable::Emit emit_ = [this](const FlowEntry& e) {
    ++counters_.flows_emitted;
    sink_.OnFlow(ToFlow(e));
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
  while (!stop.Stopped()) {
    std::chrono::milliseconds wait(0);
    if (live) {
      const TimePoint now = std::chrono::system_clock::now();
      run.MaybeTick(now);
      wait = run.UntilTick(now);
    }
    ReadResult result = source.Next(wait, stop, raw);
    if (result.status == ReadStatus::kTimeout) continue;
    if (result.status == ReadStatus::kError) {
      // A device that keeps failing would otherwise spin the loop at full speed.
      options.debug(fmt::format("read: {}", result.error ? result.error->Message() : "failed"));
      stop.WaitFor(options.error_pause);
      continue;
    }
    if (result.status == ReadStatus::kEnd) {
      failure = std::move(result.error);
      break;
    }
    if (!live) {
      run.MaybeTick(raw.ts);
      latest = std::max(latest, raw.ts);
    }
    run.Process(raw);
  }
  run.Finish(live ? std::chrono::system_clock::now() : latest);
  const Counters& c = run.GetCounters();
  options.debug(fmt::format("summary: read={} parsed={} dns_answers={} flows_emitted={}", c.read,
                            c.parsed, c.dns_answers, c.flows_emitted));
  if (counters != nullptr) *counters = c;
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

}  // namespace vantrel::collector
