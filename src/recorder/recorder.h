// The recorder: the one path from what a capturer or a connection-table snapshot observes to
// committed rows, for every command that records (capture, watch, run, scan). It resolves each
// flow's process when the flow arrives, buffers the observations within their bound, writes
// them in one batch, commits, rolls up and prunes, and keeps what a failed write could not
// store for the next cycle. The commands keep only their flags and their output.
#ifndef VANTREL_RECORDER_RECORDER_H_
#define VANTREL_RECORDER_RECORDER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "collector/capturer.h"
#include "identity/resolver.h"
#include "model/model.h"
#include "recorder/buffer.h"
#include "recorder/clock.h"
#include "recorder/store_thread.h"
#include "store/capture_loss.h"
#include "store/hour_rows.h"
#include "store/record.h"
#include "store/run.h"
#include "store/store.h"

namespace vantrel::recorder {

// How long day rows are kept unless the command says otherwise.
inline constexpr int kDefaultKeepDays = 400;

// What a cycle prunes after its rollup.
struct Pruning {
  bool raw_rows = true;              // the rolled-up raw flow rows
  int keep_days = kDefaultKeepDays;  // day rows older than this many days (store::PruneDailyRows)
  // hour rows older than this many hours (store::PruneHourRows)
  int keep_hours = store::kDefaultKeepHours;
};

// Takes one connection-table snapshot.
using SnapshotSource = std::function<Result<std::vector<model::Connection>>()>;
// This machine's connection table (collector::Snapshotter).
SnapshotSource LiveSnapshots();

// Makes the resolver of a recorder (and of each of its cycles).
using ResolverFactory = std::function<std::unique_ptr<identity::Resolver>()>;
// Resolvers over this machine's live processes.
ResolverFactory LiveResolvers();
// Resolvers that look nothing up: identity from the recorded names alone, for a replay.
ResolverFactory OfflineResolvers();

struct RecorderOptions {
  // The resolver of the captured flows (renewed every cycle).
  ResolverFactory new_resolver = LiveResolvers();
  // The resolver of each snapshot: always this machine's live processes, whatever the capture
  // replays.
  ResolverFactory new_snapshot_resolver = LiveResolvers();
  // The collector host of the flow rows (none when empty).
  std::string host;
  // The time the captured rows carry: the batch's, or the packets' own for a recording.
  store::SeenTime seen_time = store::SeenTime::kBatch;
  // The most observations held between batches (ObservationBuffer).
  std::size_t buffer_limit = kMaxBufferedObservations;
  // Where the batches, rollups and prunings read the time; must outlive the recorder.
  const Clock* clock = &SystemClock();
  // Above 0, for a recorder ended by CommitAll (never with a run): the capture is stored while
  // it runs, on a store thread, in batches of this many observations (at most buffer_limit),
  // rolled up whenever the store thread has caught up; the capture's thread waits while
  // kBatchesInFlight batches are not yet stored. 0: everything in one batch at CommitAll.
  std::size_t overlap_batch = 0;
  // Runs once, on the store thread, when an overlapped batch fails (to end the capture early).
  std::function<void()> on_store_failure = nullptr;
};

// What CommitAll stored.
struct Committed {
  std::int64_t flows = 0;    // flows written
  std::int64_t answers = 0;  // DNS answers written
  // The rollup that follows the commit. A failed rollup leaves the committed rows, and the next
  // rollup folds them in.
  Status rollup;
  // What the capture lost, stored with the batch (nothing: lost.Total() is 0).
  store::CaptureLoss loss;
};

// A collector::Sink for one capture run (or a watch's whole life) over a borrowed store, which
// must outlive it; the store's clock is set to the recorder's. OnDNS and OnFlow may come from
// the capture thread while another thread runs the batches; everything else runs on one
// thread, and never while an Ingest of the store is open.
class Recorder final : public collector::Sink {
 public:
  Recorder(store::Store& store, RecorderOptions options);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Buffers the answer.
  void OnDNS(const model::DNSAnswer& answer) override;
  // Keeps the capture's losses so far, for the next batch to store and for Losses().
  void OnLosses(const model::CaptureLosses& since_start) override;
  // Resolves the flow's process now, while it most likely still runs, and buffers the flow
  // with that identity.
  void OnFlow(const model::Flow& flow) override;

  // The numbers of observations handed over so far (for a status line on another thread).
  std::uint64_t FlowsArrived() const { return flows_arrived_.load(std::memory_order_relaxed); }
  std::uint64_t AnswersArrived() const { return answers_arrived_.load(std::memory_order_relaxed); }
  // The observations held, not yet stored.
  ObservationBuffer::Held Holding() const { return buffer_.Holding(); }
  // What the capture has lost since it began (for a status line on another thread).
  model::CaptureLosses Losses() const;
  // The losses the last Cycle stored, with the span they fell in (nothing: lost.Total() is 0;
  // a cycle that failed later, at its rollup or pruning, has still stored them). A span with losses is stored with the batch of its cycle, from the end
  // of the cycle before (or the recorder's start) to the cycle's own time, so the losses of a
  // cycle that fails are stored by a later one, over the longer span.
  const store::CaptureLoss& LastCycleLoss() const { return last_cycle_loss_; }

  // Writes one snapshot in a batch of its own, its processes resolved by a fresh snapshot
  // resolver, and rolls up. Errors: the write's (nothing of the snapshot is kept then), or the
  // rollup's (the rows stay).
  Status RecordSnapshot(const std::vector<model::Connection>& connections);

  // Writes everything held in one batch and commits, then rolls up; overlapped (overlap_batch),
  // waits for the batches handed over and writes what is left as the last of them, which holds
  // the capture's losses: the capture is then stored in whole batches, and the first that fails
  // ends the storing ("batch K not stored: <its error>; stored before it: ...", StoreThread),
  // the batches before it staying. Otherwise the capture is stored whole or not at all: one that lost an observation in the buffer ("nothing stored: capture
  // buffer full: dropped the oldest N observation(s)"), or at its write ("nothing stored:
  // <the first write error>"), fails and leaves the database as it was; so does a batch that
  // cannot begin or commit (the database error). With `run`, the run is recorded in the same
  // batch: its host and lookups (the answers each process of the run received, under the
  // name of the process of its flows) are filled in, and so is its id. What the capture lost
  // is stored in the same batch, as one span from the recorder's start (Committed::loss).
  Result<Committed> CommitAll(store::RunRecord* run = nullptr);

  // One cycle of a long-running recorder: a fresh resolver cache for the flows that arrive from
  // now on (so that a PID the system hands to another process is looked up again; the flows
  // held keep their identities), the snapshot written in its own batch, then,
  // if anything is held, the held observations in one batch; then the rollup, the pruning of
  // the day rows older than `prune.keep_days`, of the hour rows older than `prune.keep_hours`
  // and, with `prune.raw_rows`, of the rolled-up raw rows. The batch is whole or nothing: when any observation cannot be written it is rolled
  // back and the cycle fails with "nothing stored: <the first write error>". A failed snapshot
  // leaves the observations held; so does a batch that cannot begin, be written or commit
  // (they are put back for the next cycle). Observations dropped because the buffer was full
  // make the cycle fail with their number, after everything else has run; any other failure
  // has their number added to its message. The capture's losses since the last stored ones go
  // into the observations' batch (LastCycleLoss).
  Status Cycle(const SnapshotSource& snapshot, const Pruning& prune);

  // The cycle after the capture has stopped: as Cycle, and when it fails with observations
  // still held, the message says how many are not stored ("<error>; not stored: N flow(s), M
  // DNS answer(s)"), the error's code unchanged.
  Status LastCycle(const SnapshotSource& snapshot, const Pruning& prune);

 private:
  std::shared_ptr<identity::Resolver> CurrentResolver() const;
  // The losses not yet stored, over the span from the last stored ones to now.
  store::CaptureLoss PendingLoss();
  // Notes that `loss`, the last PendingLoss, is stored.
  void LossStored(const store::CaptureLoss& loss);
  // Overlapped: hands what is held over once it makes a batch.
  void MaybeHandOver(std::size_t held);
  // The store thread's work: batches in one transaction, and the rollup once it has caught up.
  Result<StoreThread::Wrote> StoreBatches(std::span<const HandedBatch> batches);
  void RollUpStored();

  store::Store& store_;
  const ResolverFactory new_resolver_;
  const ResolverFactory new_snapshot_resolver_;
  const std::string host_;
  const store::SeenTime seen_time_;
  ObservationBuffer buffer_;
  mutable std::mutex resolver_mu_;
  std::shared_ptr<identity::Resolver> resolver_;  // guarded by resolver_mu_
  std::atomic<std::uint64_t> flows_arrived_{0};
  std::atomic<std::uint64_t> answers_arrived_{0};
  const Clock* const clock_;
  mutable std::mutex losses_mu_;
  model::CaptureLosses losses_;  // guarded by losses_mu_: the capture's, since it began
  // Read and written on the batches' thread only.
  model::CaptureLosses stored_losses_;   // the figures of losses_ stored so far
  model::CaptureLosses pending_losses_;  // those the last PendingLoss read
  std::string loss_span_start_;         // where the span of the next losses begins
  store::CaptureLoss last_cycle_loss_;
  // Overlapped only. The cut is made on the capture's thread; the batch count and the rollup
  // status are written on the store thread and read after it has ended.
  const std::size_t overlap_batch_;
  std::int64_t batches_stored_ = 0;
  Status last_rollup_;
  // Last, so that it ends before the members its batches use.
  std::unique_ptr<StoreThread> store_thread_;
};

}  // namespace vantrel::recorder

#endif  // VANTREL_RECORDER_RECORDER_H_
