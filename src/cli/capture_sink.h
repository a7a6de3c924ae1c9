// The sinks of the capture commands (capture, run): BufferingSink keeps what a capture hands
// over while it runs; CaptureSink writes captured DNS answers and flows into one open write
// batch through the store's recorder, resolving each flow's process to its application.
#ifndef VANTREL_CLI_CAPTURE_SINK_H_
#define VANTREL_CLI_CAPTURE_SINK_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/daemon_sink.h"
#include "collector/capturer.h"
#include "identity/resolver.h"
#include "store/ingest.h"
#include "store/record.h"

namespace vantrel::cli {

// The machine's host name; empty when the system refuses it.
std::string LocalHostName();

// Counts what the capturer hands over and keeps it in a buffer until the capture has stopped.
// Each flow's process is resolved as it arrives, while the process is most likely still
// there; the batch later reads the answer from the resolver's cache.
class BufferingSink final : public collector::Sink {
 public:
  BufferingSink(DaemonSink& buffer, identity::Resolver& res) : buffer_(buffer), res_(res) {}

  void OnDNS(const model::DNSAnswer& answer) override {
    buffer_.OnDNS(answer);
    answers.fetch_add(1, std::memory_order_relaxed);
  }
  void OnFlow(const model::Flow& flow) override {
    (void)res_.Resolve(flow.pid, flow.process_name, flow.exe_path);
    buffer_.OnFlow(flow);
    flows.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> answers{0};
  std::atomic<std::uint64_t> flows{0};

 private:
  DaemonSink& buffer_;
  identity::Resolver& res_;
};

// Writes every observation it receives into `in`, a batch it borrows and never begins, commits
// or rolls back. A failed write is kept (the first one only) and the rest of that
// observation's rows are skipped; the next observation is written as usual. Not thread-safe:
// one task feeds it, and it lives no longer than its batch.
class CaptureSink final : public collector::Sink {
 public:
  // `res` is borrowed; `host` goes into every flow row (none when empty). `seen_time` says
  // which time the rows carry: the batch's for a live capture, the packets' own for a
  // recording.
  CaptureSink(store::Ingest& in, identity::Resolver& res, std::string host,
              store::SeenTime seen_time = store::SeenTime::kBatch)
      : in_(in), res_(res), host_(std::move(host)), seen_time_(seen_time) {}

  // Records that the answer's name resolved to its address (resolution source "dns_sniff").
  // Counted unless the address or name could not be written.
  void OnDNS(const model::DNSAnswer& answer) override;
  // Writes the flow's application, process, address, domain with its evidence, and the flow
  // row. Counted unless a row before the flow row could not be written.
  void OnFlow(const model::Flow& flow) override;

  std::int64_t Flows() const { return flows_; }
  std::int64_t DnsAnswers() const { return dns_answers_; }
  // The first write error, if any.
  const std::optional<Error>& Err() const { return err_; }

 private:
  void Note(Error e);

  store::Ingest& in_;
  identity::Resolver& res_;
  std::string host_;
  store::SeenTime seen_time_;
  std::int64_t flows_ = 0;
  std::int64_t dns_answers_ = 0;
  std::optional<Error> err_;
};

// Writes a capture's drained observations into the batch of `sink`, answers first. A capture is
// stored whole or not at all: one that lost an observation in its buffer, or at its write,
// fails ("nothing stored: ...") and rolls `in` back.
Status WriteDrained(const Drained& got, store::Ingest& in, CaptureSink& sink);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_CAPTURE_SINK_H_
