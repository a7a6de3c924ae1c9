#include "collector/savefile.h"

#include <fmt/format.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <memory>

#include "base/strings.h"
#include "collector/pcap_handle.h"
#include "collector/pktap.h"

namespace vantrel::collector {
namespace {

bool FramesSupported(int link_type) {
  switch (link_type) {
    case DLT_NULL:
    case DLT_EN10MB:
    case DLT_PPP:
    case DLT_PPP_SERIAL:
    case DLT_PPP_ETHER:
    case DLT_C_HDLC:
    case DLT_NFLOG:
    case DLT_RAW:
    case DLT_LOOP:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_IPV4:
    case DLT_IPV6:
      return true;
    default:
      return false;
  }
}

// Link types as they appear in files where the DLT value of this system differs.
std::uint32_t FileLinkType(int dlt) {
  switch (dlt) {
    case DLT_RAW:
      return kLinkRaw;
    case DLT_LOOP:
      return kLinkLoop;
    default:
      return static_cast<std::uint32_t>(dlt);
  }
}

class SavefileSource final : public Source {
 public:
  SavefileSource(PcapHandle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  ReadResult Next(std::chrono::milliseconds, const StopCondition&, RawRecord& record) override {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(handle_.get(), &header, &data);
    if (rc == 1) {
      record.data = Bytes(data, header->caplen);
      // The file was opened with nanosecond precision: tv_usec holds nanoseconds.
      record.ts = model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
          std::chrono::seconds(header->ts.tv_sec) + std::chrono::nanoseconds(header->ts.tv_usec)));
      record.wire_length = header->len;
      return {ReadStatus::kRecord, std::nullopt};
    }
    if (rc == PCAP_ERROR_BREAK) return {ReadStatus::kEnd, std::nullopt};
    return {ReadStatus::kEnd,
            Wrap(Error(pcap_geterr(handle_.get()), ErrorCode::kCorrupt), "read capture file {}",
                 Quote(path_))};
  }

  bool Live() const override { return false; }
  std::string Device() const override { return path_; }
  std::string LinkTypeName() const override { return LinkTypeText(handle_.get()); }

 private:
  PcapHandle handle_;
  std::string path_;
};

// Opens the file for libpcap with a stdio buffer of kReadBuffer bytes (`buffer`, which must
// outlive the handle), so that the file is read in large pieces rather than in one system call
// per few records. "-" (standard input), and a file that cannot be opened at all, go to
// libpcap's own open, which gives its usual message.
constexpr std::size_t kReadBuffer = std::size_t{1} << 17;

PcapHandle OpenFile(const std::string& path, std::unique_ptr<char[]>& buffer, char* errbuf) {
  std::FILE* file = path == "-" ? nullptr : std::fopen(path.c_str(), "rb");
  if (file != nullptr) {
    buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    if (std::setvbuf(file, buffer.get(), _IOFBF, kReadBuffer) != 0) {
      std::fclose(file);
      file = nullptr;
    }
  }
  if (file == nullptr) {
    return PcapHandle(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf));
  }
  // On success the handle owns the stream and closes it; on failure it is still ours.
  PcapHandle handle(
      pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errbuf));
  if (!handle) std::fclose(file);
  return handle;
}

}  // namespace

Status SavefileCapturer::Run(StopCondition& stop, Sink& sink) {
  counters_ = {};
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<char[]> buffer;  // the stream's buffer: released after the handle
  PcapHandle handle = OpenFile(path_, buffer, errbuf);
  if (!handle) {
    return Fail(MakeError(ErrorCode::kIO, "open capture file {}: {}", Quote(path_), errbuf));
  }
  const int dlt = pcap_datalink(handle.get());
  std::unique_ptr<RecordParser> parser;
  if (dlt == DLT_PKTAP || static_cast<std::uint32_t>(dlt) == kLinkPKTAPLegacy) {
    parser = std::make_unique<PktapRecordParser>();
  } else if (FramesSupported(dlt)) {
    parser = std::make_unique<FrameRecordParser>(FileLinkType(dlt), 0, std::string(kNoProcessName));
  } else {
    return Fail(MakeError(ErrorCode::kInvalidArgument,
                          "capture file {}: link type {} is not supported", Quote(path_),
                          LinkTypeText(handle.get())));
  }
  SavefileSource source(std::move(handle), path_);
  Status ran = RunCapture(stop, source, *parser, sink, options_, &counters_);
  if (ran || counters_.read == 0) return ran;
  // libpcap reads no further than a damaged or cut-off record (a capture killed mid-write, a
  // block it cannot parse), but every record before it was whole and has been used.
  const Error* reason = ran.error().Cause();
  return Fail(MakeError(ErrorCode::kPartial,
                        "capture file {} ends in a damaged or cut-off record after {} {} ({})",
                        Quote(path_), counters_.read, counters_.read == 1 ? "packet" : "packets",
                        reason != nullptr ? reason->Message() : ran.error().Message()));
}

std::unique_ptr<Capturer> NewReplayCapturer(std::string path, EngineOptions options) {
  return std::make_unique<SavefileCapturer>(std::move(path), std::move(options));
}

}  // namespace vantrel::collector
