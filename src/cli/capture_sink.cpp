/*
 * Replays a drained capture into one open write batch. WriteDrained feeds the answers and then the
 * flows to the sink, which counts what was placed and keeps the first error. That error is read
 * once, after the last flow, and decides between a rollback and leaving the batch open for the
 * caller to commit.
 */
#include "cli/capture_sink.h"

#include <limits.h>
#include <unistd.h>


namespace vantrel::cli {

std::string LocalHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is offered, so even a cut-off name ends in a null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void CaptureSink::Note(Error e) {
  if (!err_) err_ = std::move(e);
}

void CaptureSink::OnDNS(const model::DNSAnswer& answer) {
  store::Recorded recorded = store::RecordDNSAnswer(in_, answer, seen_time_);
  if (recorded.error) Note(std::move(*recorded.error));
  // Tested apart from the error, since one answer can be both placed and failed.
  if (recorded.placed) ++dns_answers_;
}

void CaptureSink::OnFlow(const model::Flow& flow) {
  const identity::Resolved r = res_.Resolve(flow.pid, flow.process_name, flow.exe_path);
  const store::Owner owner{
      .app = r.app, .process_name = r.process_name, .process_exe = r.process_exe};
  store::Recorded recorded = store::RecordFlow(in_, flow, owner, host_, seen_time_);
  if (recorded.error) Note(std::move(*recorded.error));
  if (recorded.placed) ++flows_;
}

Status WriteDrained(const Drained& got, store::Ingest& in, CaptureSink& sink) {
  if (got.dropped > 0) {
    (void)in.Rollback();
    return Fail(MakeError(
        "nothing stored: capture buffer full: dropped the oldest {} observation(s)", got.dropped));
  }
  for (const model::DNSAnswer& a : got.answers) sink.OnDNS(a);
  for (const model::Flow& fl : got.flows) sink.OnFlow(fl);
  if (sink.Err()) {
    // The rollback's own failure adds nothing: the batch is abandoned either way.
    (void)in.Rollback();
    return Fail(Wrap(*sink.Err(), "nothing stored"));
  }
  return Ok();
}

}  // namespace vantrel::cli
