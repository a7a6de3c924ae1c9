#include "cli/capture_sink.h"

#include <limits.h>
#include <unistd.h>

#include "store/record.h"

namespace vantrel::cli {

std::string localHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void captureSink::note(Error e) {
  if (!err_) err_ = std::move(e);
}

void captureSink::OnDNS(const model::DNSAnswer& answer) {
  store::Recorded recorded = store::RecordDNSAnswer(in_, answer);
  if (recorded.error) note(std::move(*recorded.error));
  if (recorded.placed) ++dnsAnswers_;
}

void captureSink::OnFlow(const model::Flow& flow) {
  const identity::Resolved r = res_.Resolve(flow.PID, flow.ProcessName, flow.ExePath);
  const store::Owner owner{
      .app = r.App, .process_name = r.ProcessName, .process_exe = r.ProcessExe};
  store::Recorded recorded = store::RecordFlow(in_, flow, owner, host_);
  if (recorded.error) note(std::move(*recorded.error));
  if (recorded.placed) ++flows_;
}

}  // namespace vantrel::cli
