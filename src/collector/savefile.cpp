#include "collector/savefile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/large_alloc.h"
#include "base/strings.h"
#include "collector/callback_stream.h"
#include "collector/pcap_handle.h"
#include "collector/pcapng.h"
#include "collector/pktap.h"

namespace vantrel::collector {
namespace {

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

// The parser of records of `link_type` (a file's LINKTYPE_ value); null when not supported.
std::unique_ptr<RecordParser> ParserFor(std::uint32_t link_type) {
  if (link_type == kLinkPKTAP || link_type == kLinkPKTAPLegacy) {
    return std::make_unique<PktapRecordParser>();
  }
  switch (link_type) {
    case kLinkNull:
    case kLinkEthernet:
    case kLinkPPP:
    case kLinkPPPSerial:
    case kLinkPPPoE:
    case kLinkCiscoHDLC:
    case kLinkNFLOG:
    case kLinkRaw:
    case kLinkRawOpenBSD:
    case kLinkRawFile:
    case kLinkLoop:
    case kLinkLinuxSLL:
    case kLinkLinuxSLL2:
    case kLinkIPv4:
    case kLinkIPv6:
      return std::make_unique<FrameRecordParser>(link_type, 0, std::string(kNoProcessName));
    default:
      return nullptr;
  }
}

std::string LinkTypeName(std::uint32_t link_type) {
  // The names libpcap gives; the few values whose DLT_ differs from the file's are rare.
  const char* name = pcap_datalink_val_to_name(static_cast<int>(link_type));
  return name != nullptr ? std::string(name) : std::to_string(link_type);
}

// Hands out the records of a classic pcap file from large reads: the file is read a window at a
// time into one of two buffers, and a record's bytes are handed out where they lie instead of
// being copied twice more (into the stream's buffer, then into libpcap's). Reads, not a
// mapping, so that a file cut short or failing under the replay is a short read, never a
// SIGBUS. Takes only files in this
// machine's byte order, version 2.4, with records whose captured length is within the snapshot
// length; at the first record that is anything else (a damaged or cut-off one, the file's end),
// Next says so and the caller goes on with libpcap from that record's offset, so that every
// message and every oddity libpcap handles stay libpcap's own.
class InPlaceRecords {
 public:
  // Null when the file cannot be read this way.
  static std::unique_ptr<InPlaceRecords> Open(pcap_t* handle) {
    std::FILE* file = pcap_file(handle);
    if (file == nullptr) return nullptr;
    const int fd = fileno(file);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const long start = std::ftell(file);
    if (start != kFileHeader) return nullptr;
    std::uint8_t header[kFileHeader];
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return nullptr;
    const std::uint32_t magic = Native32(header);
    std::uint16_t major = 0, minor = 0;
    std::memcpy(&major, header + 4, 2);
    std::memcpy(&minor, header + 6, 2);
    if ((magic != kMagicMicro && magic != kMagicNano) || major != 2 || minor != 4) return nullptr;
    const int snapshot = pcap_snapshot(handle);
    if (snapshot <= 0) return nullptr;
    auto records = std::unique_ptr<InPlaceRecords>(new InPlaceRecords);
    records->fd_ = fd;
    records->size_ = static_cast<std::uint64_t>(st.st_size);
    records->offset_ = kFileHeader;
    records->nano_ = magic == kMagicNano;
    records->max_caplen_ =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(snapshot), kMaxCaplen);
    return records;
  }

  InPlaceRecords(const InPlaceRecords&) = delete;
  InPlaceRecords& operator=(const InPlaceRecords&) = delete;
  ~InPlaceRecords() = default;

  // The next record, lasting (RawRecord). False where libpcap must take over, at Offset();
  // the windows then stay as they are.
  bool Next(RawRecord& record) {
    const std::uint8_t* header = Reach(kRecordHeader);
    if (header == nullptr) return false;
    const std::uint32_t seconds = Native32(header);
    const std::uint32_t fraction = Native32(header + 4);
    const std::uint32_t caplen = Native32(header + 8);
    const std::uint32_t len = Native32(header + 12);
    if (caplen > max_caplen_) return false;
    const std::uint8_t* whole = Reach(kRecordHeader + caplen);
    if (whole == nullptr) return false;
    record.data = Bytes(whole + kRecordHeader, caplen);
    const std::uint64_t nanoseconds = nano_ ? fraction : std::uint64_t{fraction} * 1000;
    record.ts = model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
    record.wire_length = len;
    record.lasting = true;
    offset_ += kRecordHeader + caplen;
    // The records ahead are asked for now, as a read into a buffer would have brought them.
    const std::uint64_t ahead =
        std::min(offset_ + kAhead, windows_[current_].start + windows_[current_].length);
    if (prefetched_ < offset_) prefetched_ = offset_;
    for (; prefetched_ < ahead; prefetched_ += 64) {
      __builtin_prefetch(windows_[current_].base + (prefetched_ - windows_[current_].start));
    }
    return true;
  }

  // Where the first record not handed out starts.
  std::uint64_t Offset() const { return offset_; }

 private:
  static constexpr long kFileHeader = 24;
  static constexpr std::uint64_t kRecordHeader = 16;
  static constexpr std::uint32_t kMagicMicro = 0xa1b2c3d4;
  static constexpr std::uint32_t kMagicNano = 0xa1b23c4d;
  // libpcap's own ceiling on a record's captured length for the link types read here.
  static constexpr std::uint32_t kMaxCaplen = 262144;
  // Larger than any record, so that a record always fits in a window that starts with it.
  static constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;
  // How far ahead of the records handed out their bytes are asked for.
  static constexpr std::uint64_t kAhead = 4096;
  // A record lies whole in one window. The other window is only ever read from an offset past
  // it, and this one again only once a record ends more than a window past that offset: so a
  // record stays as it is while the records from it to the one being read span a window at
  // most, which the promise of lasting records keeps well within.
  static_assert(kLastingRecords * kRecordHeader + kLastingBytes + kRecordHeader + kMaxCaplen <=
                kWindow);

  struct Window {
    std::uint8_t* base = nullptr;         // its half of block_
    std::uint64_t start = 0, length = 0;  // the file's bytes [start, start + length)
  };

  InPlaceRecords() = default;

  static std::uint32_t Native32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // The `n` bytes at the offset, or null when the file ends first or cannot be read. Reads a
  // new window where the current one ends too early; the one before stays as it is, for the
  // record handed out last.
  const std::uint8_t* Reach(std::uint64_t n) {
    if (offset_ + n > size_) return nullptr;
    Window& current = windows_[current_];
    if (current.base != nullptr && offset_ >= current.start &&
        offset_ + n <= current.start + current.length) {
      return current.base + (offset_ - current.start);
    }
    if (block_.data() == nullptr) {
      block_ = LargeBlock(2 * kWindow);
      windows_[0].base = static_cast<std::uint8_t*>(block_.data());
      windows_[1].base = windows_[0].base + kWindow;
    }
    Window& next = windows_[current_ ^ 1];
    const std::uint64_t start = offset_;
    const std::uint64_t want = std::min(kWindow, size_ - start);
    std::uint64_t got = 0;
    while (got < want) {
      const ssize_t r = pread(fd_, next.base + got, want - got, static_cast<off_t>(start + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // an error or a file cut short: libpcap takes it from here
      got += static_cast<std::uint64_t>(r);
    }
    next.start = start;
    next.length = got;
    current_ ^= 1;
    if (offset_ + n > start + got) return nullptr;
    return next.base + (offset_ - start);
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t prefetched_ = 0;  // bytes before this have been asked for
  bool nano_ = false;
  std::uint32_t max_caplen_ = 0;
  // Both windows in one block, on huge pages where the system has them: the copies into the
  // windows and the reads out of them then cross no 4 KiB page boundaries of their own.
  LargeBlock block_;
  Window windows_[2];
  int current_ = 0;
};

class SavefileSource final : public Source {
 public:
  SavefileSource(PcapHandle handle, std::string path)
      : handle_(std::move(handle)),
        path_(std::move(path)),
        in_place_(InPlaceRecords::Open(handle_.get())) {}

  ReadResult Next(std::chrono::milliseconds, const StopCondition&, RawRecord& record) override {
    if (in_place_ != nullptr) {
      if (in_place_->Next(record)) return {ReadStatus::kRecord, std::nullopt};
      // libpcap goes on from the record the reader did not take. Its buffers stay: the
      // last record handed out lies in one of them.
      if (std::fseek(pcap_file(handle_.get()), static_cast<long>(in_place_->Offset()), SEEK_SET) !=
          0) {
        return {ReadStatus::kEnd, Wrap(Error(std::strerror(errno), ErrorCode::kIO),
                                       "read capture file {}", Quote(path_))};
      }
      stale_ = std::move(in_place_);
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(handle_.get(), &header, &data);
    if (rc == 1) {
      record.data = Bytes(data, header->caplen);
      // The file was opened with nanosecond precision: tv_usec holds nanoseconds.
      record.ts = model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
          std::chrono::seconds(header->ts.tv_sec) + std::chrono::nanoseconds(header->ts.tv_usec)));
      record.wire_length = header->len;
      record.lasting = false;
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
  std::unique_ptr<InPlaceRecords> in_place_;
  std::unique_ptr<InPlaceRecords> stale_;  // kept for the record handed out before
};

// The records of a pcapng file, each with the interface it was captured on.
class PcapngSource final : public Source {
 public:
  PcapngSource(std::FILE* file, std::string path)
      : file_(file), path_(std::move(path)), reader_([this](std::uint8_t* into, std::size_t size) {
          return std::fread(into, 1, size, file_.get());
        }) {}

  // Reads up to the first packet, so that the interfaces described before it are known. The
  // reason the file is malformed, or empty.
  std::string Start() {
    status_ = reader_.Next(packet_);
    pending_ = status_ == PcapngReader::Status::kPacket;
    return status_ == PcapngReader::Status::kMalformed ? reader_.Error() : std::string();
  }

  ReadResult Next(std::chrono::milliseconds, const StopCondition&, RawRecord& record) override {
    if (!pending_) status_ = reader_.Next(packet_);
    pending_ = false;
    if (status_ == PcapngReader::Status::kEnd) return {ReadStatus::kEnd, std::nullopt};
    if (status_ == PcapngReader::Status::kMalformed) {
      return {ReadStatus::kEnd, Wrap(Error(reader_.Error(), ErrorCode::kCorrupt),
                                     "read capture file {}", Quote(path_))};
    }
    record.data = packet_.data;
    record.ts = packet_.ts;
    record.wire_length = packet_.wire_length;
    record.interface = packet_.interface;
    record.lasting = false;
    return {ReadStatus::kRecord, std::nullopt};
  }

  bool Live() const override { return false; }
  std::string Device() const override { return path_; }
  std::string LinkTypeName() const override {
    const auto& interfaces = reader_.Interfaces();
    return interfaces.empty() ? "none" : collector::LinkTypeName(interfaces[0].link_type);
  }
  const PcapngReader& Reader() const { return reader_; }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  std::string path_;
  PcapngReader reader_;
  PcapngPacket packet_;
  PcapngReader::Status status_ = PcapngReader::Status::kEnd;
  bool pending_ = false;
};

// Records of a file whose interfaces differ in link type: each goes to the parser of its own
// interface's link type, made at its first record; records of an interface of a link type not
// supported give no packet.
class InterfaceRecordParser final : public RecordParser {
 public:
  explicit InterfaceRecordParser(const PcapngReader& reader) : reader_(reader) {}

  bool Parse(Bytes record, Record& out) override { return ParseOf(0, record, out); }
  bool ParseOf(std::uint32_t interface, Bytes record, Record& out) override {
    const auto& interfaces = reader_.Interfaces();
    if (interface >= interfaces.size()) return false;
    if (interface >= parsers_.size()) parsers_.resize(interface + 1);
    Entry& e = parsers_[interface];
    // A new section may describe the same index with another link type.
    if (e.parser == nullptr || e.link_type != interfaces[interface].link_type) {
      e.link_type = interfaces[interface].link_type;
      e.parser = ParserFor(e.link_type);
    }
    return e.parser != nullptr && e.parser->Parse(record, out);
  }
  void Tick(model::TimePoint now) override {
    for (Entry& e : parsers_) {
      if (e.parser != nullptr) e.parser->Tick(now);
    }
  }

 private:
  struct Entry {
    std::uint32_t link_type = 0;
    std::unique_ptr<RecordParser> parser;
  };
  const PcapngReader& reader_;
  std::vector<Entry> parsers_;
};

// Opens the file for libpcap with a stdio buffer of kReadBuffer bytes (`buffer`, which must
// outlive the handle), so that the file is read in large pieces rather than in one system call
// per few records. A file that cannot be opened at all goes to libpcap's own open, which gives
// its usual message. A pipe, a FIFO or standard input ("-") is read through `pipe`: there a
// read may wait for a writer that never comes, and the wait must end when `stop` fires.
constexpr std::size_t kReadBuffer = std::size_t{1} << 17;
// "e": close-on-exec, where the C library has it.
#if defined(__linux__)
constexpr const char* kReadBinary = "rbe";
#else
constexpr const char* kReadBinary = "rb";
#endif

// The reads of a pipe, a FIFO or standard input: each one waits for data or for the stop,
// whichever comes first, and after the stop the stream reads as ended. Owned by the replay;
// the stream borrows it.
struct PipeReader {
  int fd = -1;
  bool owned = false;  // closed with the stream (a FIFO this replay opened; not standard input)
  const StopCondition* stop = nullptr;
  bool stopped = false;  // the stream ended because of the stop
  // The stream's first bytes, read before it was made (they tell the file's format), handed
  // out again first.
  char head[4] = {};
  std::size_t head_size = 0, head_given = 0;

  static ssize_t Read(void* cookie, char* buf, std::size_t size) {
    auto* r = static_cast<PipeReader*>(cookie);
    if (r->head_given < r->head_size && size > 0) {
      const std::size_t n = std::min(size, r->head_size - r->head_given);
      std::memcpy(buf, r->head + r->head_given, n);
      r->head_given += n;
      return static_cast<ssize_t>(n);
    }
    return ReadPipe(r, buf, size);
  }
  static ssize_t ReadPipe(PipeReader* r, char* buf, std::size_t size) {
    while (true) {
      pollfd fds[2] = {{r->fd, POLLIN, 0}, {r->stop->Fd(), POLLIN, 0}};
      const nfds_t count = r->stop->Fd() >= 0 ? 2 : 1;
      // Without the stop's descriptor the stop is looked at ten times a second.
      const int ready = ::poll(fds, count, count == 2 ? -1 : 100);
      if (r->stop->Stopped()) {
        r->stopped = true;
        return 0;
      }
      if (ready < 0 && errno != EINTR) return -1;
      if (ready <= 0 || fds[0].revents == 0) continue;
      const ssize_t n = ::read(r->fd, buf, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  static int Close(void* cookie) {
    auto* r = static_cast<PipeReader*>(cookie);
    return r->owned ? ::close(r->fd) : 0;
  }
};

// A stream over `pipe`, which holds the descriptor of a pipe, a FIFO or standard input; null
// when `path` is none of those (or cannot be opened). A FIFO is opened without waiting for its
// writer.
std::FILE* OpenPipe(const std::string& path, const StopCondition& stop, PipeReader& pipe) {
  if (path == "-") {
    pipe.fd = STDIN_FILENO;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      return nullptr;
    }
    pipe.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe.fd < 0) return nullptr;
    pipe.owned = true;
    // Opened; from here each read waits in poll, and the read itself may block.
    const int flags = ::fcntl(pipe.fd, F_GETFL);
    if (flags < 0 || ::fcntl(pipe.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(pipe.fd);
      return nullptr;
    }
  }
  pipe.stop = &stop;
  while (pipe.head_size < sizeof pipe.head) {
    const ssize_t n =
        PipeReader::ReadPipe(&pipe, pipe.head + pipe.head_size, sizeof pipe.head - pipe.head_size);
    if (n <= 0) break;
    pipe.head_size += static_cast<std::size_t>(n);
  }
  std::FILE* file = OpenCallbackStream(&pipe, PipeReader::Read, PipeReader::Close);
  if (file == nullptr && pipe.owned) ::close(pipe.fd);
  if (file == nullptr) pipe = PipeReader{};
  return file;
}

std::FILE* OpenStream(const std::string& path, const StopCondition& stop, PipeReader& pipe,
                      std::unique_ptr<char[]>& buffer) {
  std::FILE* file = OpenPipe(path, stop, pipe);
  if (file == nullptr && path != "-") file = std::fopen(path.c_str(), kReadBinary);
  if (file != nullptr) {
    buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    if (std::setvbuf(file, buffer.get(), _IOFBF, kReadBuffer) != 0) {
      std::fclose(file);
      file = nullptr;
    }
  }
  return file;
}

// True when the stream, not yet read from, holds a pcapng file: a pipe's first bytes are in
// `pipe`, a file's are read where they lie.
bool HoldsPcapng(std::FILE* file, const PipeReader& pipe) {
  std::uint8_t head[4] = {};
  if (pipe.stop != nullptr) {
    if (pipe.head_size < sizeof head) return false;
    std::memcpy(head, pipe.head, sizeof head);
  } else if (pread(fileno(file), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    return false;
  }
  std::uint32_t type = 0;
  std::memcpy(&type, head, sizeof type);
  return type == kPcapngSectionHeader;  // the same in either byte order
}

// libpcap's handle over `file` (owned by the handle from here), or over `path` when there is no
// stream.
PcapHandle OpenPcap(std::FILE* file, const std::string& path, char* errbuf) {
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

// What a replay that read `counters.read` records and ended as `ran` gives.
Status Finish(Status ran, bool stopped, const std::string& path, const Counters& counters) {
  // A record cut by the stop on a pipe is no damage of the recording.
  if (!ran && stopped) return Ok();
  if (ran || counters.read == 0) return ran;
  // The reader reads no further than a damaged or cut-off record (a capture killed mid-write, a
  // block it cannot parse), but every record before it was whole and has been used.
  const Error* reason = ran.error().Cause();
  return Fail(MakeError(ErrorCode::kPartial,
                        "capture file {} ends in a damaged or cut-off record after {} {} ({})",
                        Quote(path), counters.read, counters.read == 1 ? "packet" : "packets",
                        reason != nullptr ? reason->Message() : ran.error().Message()));
}

Status UnsupportedLinkType(const std::string& path, const std::string& name) {
  return Fail(MakeError(ErrorCode::kInvalidArgument,
                        "capture file {}: link type {} is not supported", Quote(path), name));
}

// Replays the pcapng file `file` (owned from here) with our own reader.
Status RunPcapng(std::FILE* file, const std::string& path, const PipeReader& pipe,
                 StopCondition& stop, Sink& sink, const EngineOptions& options,
                 Counters& counters) {
  PcapngSource source(file, path);
  if (std::string reason = source.Start(); !reason.empty()) {
    if (pipe.stopped) return Ok();
    return Fail(MakeError(ErrorCode::kCorrupt, "read capture file {}: {}", Quote(path), reason));
  }
  const auto& interfaces = source.Reader().Interfaces();
  if (!interfaces.empty() && ParserFor(interfaces[0].link_type) == nullptr) {
    return UnsupportedLinkType(path, LinkTypeName(interfaces[0].link_type));
  }
  InterfaceRecordParser parser(source.Reader());
  return Finish(RunCapture(stop, source, parser, sink, options, &counters), pipe.stopped, path,
                counters);
}

}  // namespace

Status SavefileCapturer::Run(StopCondition& stop, Sink& sink) {
  counters_ = {};
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<char[]> buffer;  // the stream's buffer: released after the handle
  PipeReader pipe;                 // the reads of a pipe: released after the handle too
  std::FILE* file = OpenStream(path_, stop, pipe, buffer);
  if (file != nullptr && HoldsPcapng(file, pipe)) {
    return RunPcapng(file, path_, pipe, stop, sink, options_, counters_);
  }
  PcapHandle handle = OpenPcap(file, path_, errbuf);
  // A stop while a pipe's writer had not yet sent the file's header ends a replay that never
  // began.
  if (!handle && pipe.stopped) return Ok();
  if (!handle) {
    return Fail(MakeError(ErrorCode::kIO, "open capture file {}: {}", Quote(path_), errbuf));
  }
  std::unique_ptr<RecordParser> parser = ParserFor(FileLinkType(pcap_datalink(handle.get())));
  if (parser == nullptr) return UnsupportedLinkType(path_, LinkTypeText(handle.get()));
  SavefileSource source(std::move(handle), path_);
  return Finish(RunCapture(stop, source, *parser, sink, options_, &counters_), pipe.stopped, path_,
                counters_);
}

std::unique_ptr<Capturer> NewReplayCapturer(std::string path, EngineOptions options) {
  return std::make_unique<SavefileCapturer>(std::move(path), std::move(options));
}

}  // namespace vantrel::collector
