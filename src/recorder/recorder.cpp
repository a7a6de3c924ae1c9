#include "recorder/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "collector/capture_engine.h"
#include "collector/snapshot.h"
#include "recorder/batch.h"
#include "store/ingest.h"
#include "store/rollup.h"

namespace vantrel::recorder {
namespace {

std::string DroppedText(std::uint64_t n) {
  return fmt::format("capture buffer full: dropped the oldest {} observation(s)", n);
}

// `e` with the number of dropped observations added, when there were any.
Error WithDropped(Error e, std::uint64_t dropped) {
  if (dropped == 0) return e;
  return Error(fmt::format("{}; {}", e.Message(), DroppedText(dropped)), e.Code());
}

// What one stored batch held.
struct Stored {
  std::int64_t flows = 0;
  std::int64_t answers = 0;
};

// Writes a drain's observations, answers first.
void WriteDrained(BatchWriter& writer, const Drained& got) {
  for (const model::DNSAnswer& a : got.answers) writer.WriteAnswer(a);
  for (const OwnedFlow& f : got.flows) writer.WriteFlow(f.flow, f.owner);
}

// Stores what `write` writes in one batch, whole or not at all: `last` runs in the batch after
// the observations, before the commit. Errors: the batch's begin or commit, `last`'s, or the
// first failed write, as "nothing stored: ..." when `whole_capture` (the batch is all there is
// to store).
Result<Stored> StoreObservations(store::Store& store, const std::string& host,
                                 store::SeenTime seen_time,
                                 const std::function<void(BatchWriter&)>& write,
                                 const std::function<Status(store::Ingest&)>& last,
                                 bool whole_capture) {
  store::Ingest in = TRY(store::Ingest::Begin(store));
  BatchWriter writer(in, host, seen_time);
  write(writer);
  // The rollback's own failure adds nothing: the batch is abandoned either way.
  if (writer.Err()) {
    (void)in.Rollback();
    if (!whole_capture) return Fail(*writer.Err());
    return Fail(Wrap(*writer.Err(), "nothing stored"));
  }
  if (last) TRY(last(in));
  TRY(in.Commit());
  return Stored{.flows = writer.Flows(), .answers = writer.DnsAnswers()};
}

// Stores a drain in one batch, the whole capture's (StoreObservations).
Result<Stored> StoreDrained(store::Store& store, const Drained& got, const std::string& host,
                            store::SeenTime seen_time,
                            const std::function<Status(store::Ingest&)>& last = {}) {
  return StoreObservations(
      store, host, seen_time, [&got](BatchWriter& w) { WriteDrained(w, got); }, last, true);
}

// The losses of `now` that `stored` does not hold yet. A figure below the stored one belongs to
// a capture begun again, counted from 0.
model::CaptureLosses LossesSince(const model::CaptureLosses& now,
                                 const model::CaptureLosses& stored) {
  const auto since = [](std::uint64_t n, std::uint64_t was) { return n >= was ? n - was : n; };
  return {.ring = since(now.ring, stored.ring),
          .connections = since(now.connections, stored.connections),
          .sockets = since(now.sockets, stored.sockets),
          .pcap = since(now.pcap, stored.pcap)};
}

// The names the run's processes looked up: the answers they received, under the name of the
// process that made the query's flow.
std::vector<store::ObservedLookup> RunLookups(const Drained& got) {
  std::unordered_map<std::int32_t, std::string> names;
  for (const OwnedFlow& f : got.flows) names.try_emplace(f.flow.pid, f.owner.process_name);
  std::vector<store::ObservedLookup> lookups;
  for (const model::DNSAnswer& a : got.answers) {
    if (const auto it = names.find(a.pid); it != names.end() && !it->second.empty()) {
      lookups.push_back({it->second, a.host, a.ip});
    }
  }
  return lookups;
}

}  // namespace

SnapshotSource LiveSnapshots() {
  return [] { return collector::Snapshotter().Snapshot(); };
}

ResolverFactory LiveResolvers() {
  return [] { return std::unique_ptr<identity::Resolver>(new identity::Resolver(identity::NewResolver())); };
}

ResolverFactory OfflineResolvers() {
  return [] {
    return std::unique_ptr<identity::Resolver>(new identity::Resolver(identity::NewOfflineResolver()));
  };
}

Recorder::Recorder(store::Store& store, RecorderOptions options)
    : store_(store),
      new_resolver_(std::move(options.new_resolver)),
      new_snapshot_resolver_(std::move(options.new_snapshot_resolver)),
      host_(std::move(options.host)),
      seen_time_(options.seen_time),
      buffer_(options.buffer_limit),
      resolver_(new_resolver_()),
      clock_(options.clock),
      loss_span_start_(FormatTimestamp(clock_->Now())),
      overlap_batch_(std::min(options.overlap_batch, options.buffer_limit)) {
  store_.SetClock([clock = options.clock] { return clock->Now(); });
  if (overlap_batch_ > 0) {
    store_thread_ = std::make_unique<StoreThread>(
        kBatchesInFlight, [this](std::span<const HandedBatch> b) { return StoreBatches(b); },
        [this] { RollUpStored(); }, std::move(options.on_store_failure));
  }
}

void Recorder::MaybeHandOver(std::size_t held) {
  if (!store_thread_ || held < overlap_batch_) return;
  // Waits here while the store thread is behind: the capture's memory stays bounded, and a
  // replay reads no faster than it is stored.
  store_thread_->HandOver({.observations = buffer_.Drain(), .last = {}});
}

Result<StoreThread::Wrote> Recorder::StoreBatches(std::span<const HandedBatch> batches) {
  // The cut at overlap_batch_ keeps the buffer below its bound, so nothing is dropped but
  // through a fault of this class; were it so, the batch says so rather than store a gap.
  for (const HandedBatch& b : batches) {
    if (b.observations.dropped > 0) {
      return Fail(MakeError("{}", DroppedText(b.observations.dropped)));
    }
  }
  const auto write = [batches](BatchWriter& w) {
    for (const HandedBatch& b : batches) WriteDrained(w, b.observations);
  };
  const auto last = [batches](store::Ingest& in) -> Status {
    for (const HandedBatch& b : batches) {
      if (b.last) TRY(b.last(in));
    }
    return Ok();
  };
  // Until a batch is stored, a failed one leaves nothing stored, and says so.
  const Stored stored =
      TRY(StoreObservations(store_, host_, seen_time_, write, last, batches_stored_ == 0));
  // Each batch's own figures (whatever the batches it was stored with), so that a kill's
  // leftovers can be checked against a run's batches.
  if (const collector::DebugLog debug = collector::DebugLog::FromEnvironment(); debug.on) {
    for (const HandedBatch& b : batches) {
      debug(fmt::format("stored batch {}: {} flow(s), {} DNS answer(s)", ++batches_stored_,
                        b.observations.flows.size(), b.observations.answers.size()));
    }
  } else {
    batches_stored_ += static_cast<std::int64_t>(batches.size());
  }
  return StoreThread::Wrote{.flows = stored.flows, .answers = stored.answers};
}

void Recorder::RollUpStored() {
  // A failed rollup leaves the stored rows, and the next one folds them in.
  if (auto r = store::Rollup(store_); r) {
    last_rollup_ = Ok();
  } else {
    last_rollup_ = Fail(std::move(r).error());
  }
}

std::shared_ptr<identity::Resolver> Recorder::CurrentResolver() const {
  const std::lock_guard lock(resolver_mu_);
  return resolver_;
}

void Recorder::OnDNS(const model::DNSAnswer& answer) {
  const std::size_t held = buffer_.Add(answer);
  answers_arrived_.fetch_add(1, std::memory_order_relaxed);
  MaybeHandOver(held);
}

void Recorder::OnLosses(const model::CaptureLosses& since_start) {
  const std::lock_guard lock(losses_mu_);
  losses_ = since_start;
}

model::CaptureLosses Recorder::Losses() const {
  const std::lock_guard lock(losses_mu_);
  return losses_;
}

store::CaptureLoss Recorder::PendingLoss() {
  pending_losses_ = Losses();
  return {.started_at = loss_span_start_,
          .ended_at = FormatTimestamp(clock_->Now()),
          .lost = LossesSince(pending_losses_, stored_losses_),
          .host = host_};
}

void Recorder::LossStored(const store::CaptureLoss& loss) {
  stored_losses_ = pending_losses_;
  loss_span_start_ = loss.ended_at;
}

void Recorder::OnFlow(const model::Flow& flow) {
  identity::Resolved owner =
      CurrentResolver()->Resolve(flow.pid, flow.process_name, flow.exe_path, flow.cgroup);
  const std::size_t held = buffer_.Add(OwnedFlow{flow, std::move(owner)});
  flows_arrived_.fetch_add(1, std::memory_order_relaxed);
  MaybeHandOver(held);
}

Status Recorder::RecordSnapshot(const std::vector<model::Connection>& connections) {
  TRY(WriteSnapshot(store_, *new_snapshot_resolver_(), connections, host_));
  TRY(store::Rollup(store_));
  return Ok();
}

Result<Committed> Recorder::CommitAll(store::RunRecord* run) {
  if (store_thread_) {
    if (run != nullptr) {
      return Fail(MakeError(ErrorCode::kInvalidArgument, "a run is stored in one batch"));
    }
    Drained rest = buffer_.Drain();
    const store::CaptureLoss loss = PendingLoss();
    const bool lost = loss.lost.Total() > 0;
    if (!rest.empty() || lost || rest.dropped > 0) {
      store_thread_->HandOver(
          {.observations = std::move(rest), .last = [&loss, lost](store::Ingest& in) -> Status {
             return lost ? in.InsertCaptureLoss(loss) : Ok();
           }});
    }
    const StoredCounts stored = TRY(store_thread_->Finish());
    // A capture that stored nothing still folds in what an earlier one left unrolled.
    if (stored.batches == 0) RollUpStored();
    LossStored(loss);
    return Committed{.flows = stored.flows,
                     .answers = stored.answers,
                     .rollup = std::move(last_rollup_),
                     .loss = loss};
  }
  const Drained got = buffer_.Drain();
  if (got.dropped > 0) return Fail(MakeError("nothing stored: {}", DroppedText(got.dropped)));
  const store::CaptureLoss loss = PendingLoss();
  const auto insert_run = [&](store::Ingest& in) -> Status {
    if (loss.lost.Total() > 0) TRY(in.InsertCaptureLoss(loss));
    if (run == nullptr) return Ok();
    run->host = host_;
    run->lookups = RunLookups(got);
    run->id = TRY(in.InsertRun(*run));
    return Ok();
  };
  const Stored stored = TRY(StoreDrained(store_, got, host_, seen_time_, insert_run));
  LossStored(loss);
  Committed done{.flows = stored.flows, .answers = stored.answers, .rollup = Ok(), .loss = loss};
  if (auto r = store::Rollup(store_); !r) done.rollup = Fail(std::move(r).error());
  return done;
}

Status Recorder::Cycle(const SnapshotSource& snapshot, const Pruning& prune) {
  {
    // The flows already held keep the identities they were resolved to.
    std::shared_ptr<identity::Resolver> fresh = new_resolver_();
    const std::lock_guard lock(resolver_mu_);
    resolver_.swap(fresh);
  }
  auto connections = snapshot();
  if (!connections) return Fail(WithDropped(std::move(connections).error(), buffer_.TakeDropped()));
  if (Status s = WriteSnapshot(store_, *new_snapshot_resolver_(), *connections, host_); !s) {
    return Fail(WithDropped(std::move(s).error(), buffer_.TakeDropped()));
  }
  Drained got = buffer_.Drain();
  const std::uint64_t dropped = std::exchange(got.dropped, 0);
  const store::CaptureLoss loss = PendingLoss();
  const bool lost = loss.lost.Total() > 0;
  last_cycle_loss_ = {};
  if (!got.empty() || lost) {
    // What a batch that could not be stored held is kept for the next cycle, and so are the
    // losses, which stay unstored.
    const auto insert_loss = [&](store::Ingest& in) -> Status {
      return lost ? in.InsertCaptureLoss(loss) : Ok();
    };
    if (auto stored = StoreDrained(store_, got, host_, seen_time_, insert_loss); !stored) {
      buffer_.Restore(std::move(got));
      return Fail(WithDropped(std::move(stored).error(), dropped));
    }
  }
  LossStored(loss);
  if (lost) last_cycle_loss_ = loss;
  if (auto r = store::Rollup(store_); !r) return Fail(WithDropped(std::move(r).error(), dropped));
  if (auto r = store::PruneDailyRows(store_, prune.keep_days); !r) {
    return Fail(WithDropped(std::move(r).error(), dropped));
  }
  if (auto r = store::PruneHourRows(store_, prune.keep_hours); !r) {
    return Fail(WithDropped(std::move(r).error(), dropped));
  }
  if (prune.raw_rows) {
    if (auto r = store::PruneFlowsBeforeHWM(store_); !r) {
      return Fail(WithDropped(std::move(r).error(), dropped));
    }
  }
  if (dropped > 0) return Fail(MakeError("{}", DroppedText(dropped)));
  return Ok();
}

Status Recorder::LastCycle(const SnapshotSource& snapshot, const Pruning& prune) {
  Status s = Cycle(snapshot, prune);
  if (s) return s;
  const ObservationBuffer::Held held = buffer_.Holding();
  if (held.flows == 0 && held.answers == 0) return s;
  return Fail(Error(fmt::format("{}; not stored: {} flow(s), {} DNS answer(s)",
                                s.error().Message(), held.flows, held.answers),
                    s.error().Code()));
}

}  // namespace vantrel::recorder
