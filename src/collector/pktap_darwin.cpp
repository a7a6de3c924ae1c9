// Live capture on macOS: the PKTAP pseudo-device, whose records name each packet's process.
#include <pcap/pcap.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/capture_engine.h"
#include "collector/live.h"
#include "collector/pcap_handle.h"

namespace vantrel::collector {
namespace {

constexpr int kSnapshotLength = 262144;
constexpr int kReadTimeoutMs = 500;

// Next makes one pcap_next_ex call and maps its result: 0 is a timeout, a negative value an error,
// anything else a record. Its wait and stop arguments go unused; the handle's own read timeout
// governs the wait.
class PktapSource final : public Source {
 public:
  PktapSource(PcapHandle handle, std::string device)
      : handle_(std::move(handle)), device_(std::move(device)) {}

  ReadResult Next(std::chrono::milliseconds, const StopCondition&, RawRecord& record) override {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(handle_.get(), &header, &data);
    if (rc == 0) return {ReadStatus::kTimeout, std::nullopt};
    if (rc < 0) {
      return {ReadStatus::kError, MakeError(ErrorCode::kIO, "{}", pcap_geterr(handle_.get()))};
    }
    // A view into libpcap's buffer, valid only until the next read on this handle or its close.
    // caplen counts the bytes captured, which the snapshot length can make smaller than len, the
    // size on the wire.
    record.data = Bytes(data, header->caplen);
    record.ts = model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
        std::chrono::seconds(header->ts.tv_sec) + std::chrono::microseconds(header->ts.tv_usec)));
    record.wire_length = header->len;
    return {ReadStatus::kRecord, std::nullopt};
  }

  bool Live() const override { return true; }
  std::string Device() const override { return device_; }
  std::string LinkTypeName() const override { return LinkTypeText(handle_.get()); }

 private:
  PcapHandle handle_;
  std::string device_;
};

class PktapCapturer final : public Capturer {
 public:
  explicit PktapCapturer(EngineOptions options) : options_(std::move(options)) {}

  // Tries the devices in order, moving on only when one cannot be created or activated. The first
  // that activates settles the outcome: its RunCapture status is returned, even a failed one.
  Status Run(StopCondition& stop, Sink& sink) override {
    std::optional<Error> last;
    for (const std::string& device : devices_) {
      char errbuf[PCAP_ERRBUF_SIZE] = {};
      PcapHandle handle(pcap_create(device.c_str(), errbuf));
      if (!handle) {
        last = MakeError(ErrorCode::kIO, "{}", errbuf);
        continue;
      }
      // libpcap accepts these settings only before activation. Immediate mode delivers packets as
      // they arrive instead of holding them until a buffer fills or the timeout ends.
      pcap_set_immediate_mode(handle.get(), 1);
      pcap_set_snaplen(handle.get(), kSnapshotLength);
      pcap_set_timeout(handle.get(), kReadTimeoutMs);
      // Positive results are warnings that leave the handle active, so only negative ones move on.
      if (pcap_activate(handle.get()) < 0) {
        last = MakeError(ErrorCode::kPermission, "{}", pcap_geterr(handle.get()));
        continue;
      }
      PktapSource source(std::move(handle), device);
      PktapRecordParser parser;
      return RunCapture(stop, source, parser, sink, options_);
    }
    // Reached only when no device opened; the error kept is that of the last one tried.
    return Fail(Wrap(last.value_or(MakeError("no device")), "open pktap (need root)"));
  }

 private:
  std::vector<std::string> devices_ = {"pktap,all", "pktap"};
  EngineOptions options_;
};

}  // namespace

std::unique_ptr<Capturer> NewCapturer(EngineOptions options) {
  return std::make_unique<PktapCapturer>(std::move(options));
}

}  // namespace vantrel::collector
