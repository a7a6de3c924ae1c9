// Live capture on Linux: the kernel capture programs (kernel_capture_linux.h) where they load;
// elsewhere every interface through libpcap's "any" device, each packet attributed to the
// process that owns its local socket. Two switches from the environment, for tests on a
// machine where other tests run at once:
//   VANTREL_CAPTURE=pcap          libpcap whatever the kernel allows;
//   VANTREL_CAPTURE_CGROUP=self   the kernel capture keeps only the sockets made in this
//                                 process's own cgroup (as EngineOptions::only_cgroup does).
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "collector/capture_engine.h"
#include "collector/cgroup_linux.h"
#include "collector/kernel_capture_linux.h"
#include "collector/kernel_maps_linux.h"
#include "collector/live.h"
#include "collector/pcap_handle.h"
#include "collector/record.h"
#include "collector/socket_owner_linux.h"
#include "model/ip.h"

namespace vantrel::collector {
namespace {

constexpr const char* kDevice = "any";
// What naming needs of a packet: the headers (a cooked v2 header, IPv6 with extension
// headers, TCP with options: well under 128 bytes) and as much payload as the kernel programs
// copy (VT_PACKET_MAX), which holds a ClientHello with a post-quantum key share (~1.8 KB), a
// request head's Host line, a QUIC Initial datagram and a DNS answer of the usual EDNS size.
// Bytes are counted from each packet's length on the wire, not from what was captured.
constexpr int kSnapshotLength = VT_PACKET_MAX + 128;
constexpr int kReadTimeoutMs = 500;
// The kernel's ring: libpcap's default of 2 MiB overflows while the loop refreshes its socket
// table under load.
constexpr int kBufferSize = 32 * 1024 * 1024;

class LiveSource final : public Source {
 public:
  explicit LiveSource(PcapHandle handle) : handle_(std::move(handle)) {
    fd_ = pcap_get_selectable_fd(handle_.get());
  }

  ReadResult Next(std::chrono::milliseconds wait, const StopCondition& stop,
                  RawRecord& record) override {
    for (int attempt = 0; attempt < 2; ++attempt) {
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      const int rc = pcap_next_ex(handle_.get(), &header, &data);
      if (rc == 1) {
        record.data = Bytes(data, header->caplen);
        record.ts = model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
            std::chrono::seconds(header->ts.tv_sec) +
            std::chrono::microseconds(header->ts.tv_usec)));
        record.wire_length = header->len;
        return {ReadStatus::kRecord, std::nullopt};
      }
      if (rc < 0) {
        return {ReadStatus::kError,
                MakeError(ErrorCode::kIO, "{}", pcap_geterr(handle_.get()))};
      }
      if (attempt == 1 || wait.count() <= 0) break;
      // Nothing buffered: sleep on the handle and on the stop condition, with our own time-out
      // (libpcap's read time-out does not fire in immediate mode).
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
      const int n = ::poll(fds, stop.Fd() >= 0 ? 2 : 1, static_cast<int>(wait.count()));
      if (n <= 0 || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) break;
    }
    return {ReadStatus::kTimeout, std::nullopt};
  }

  bool Live() const override { return true; }
  std::string Device() const override { return kDevice; }
  std::string LinkTypeName() const override { return LinkTypeText(handle_.get()); }

  // The packets received and dropped since the device was opened; nullopt when libpcap cannot
  // tell.
  std::optional<pcap_stat> Stats() const {
    pcap_stat st{};
    if (pcap_stats(handle_.get(), &st) != 0) return std::nullopt;
    return st;
  }

 private:
  PcapHandle handle_;
  int fd_ = -1;
};

// Cooked frames of the "any" device, attributed through the socket-owner table. At every
// tick, libpcap's drops so far go to the sink when they have grown.
class LinuxRecordParser final : public RecordParser {
 public:
  LinuxRecordParser(std::uint32_t link_type, const LiveSource& source, Sink& sink)
      : link_type_(link_type), system_(NewLiveSocketSystem()), owners_(*system_),
        source_(source), sink_(sink) {}

  bool Parse(Bytes record, Record& out) override {
    auto packet = Packet::Decode(link_type_, record);
    if (!packet) return false;
    out.packet = *packet;
    out.pid = 0;
    out.process_name = kUnknownProcessName;
    out.direction = CookedDirection(packet->Link());
    const auto transport = packet->DecodeTransport();
    if (!transport) return true;  // not counted by the loop: no owner needed

    const std::uint8_t protocol = transport->kind == Transport::kTCP ? IPPROTO_TCP : IPPROTO_UDP;
    const model::IPAddress src = model::IPFromBytes(packet->Source());
    const model::IPAddress dst = model::IPFromBytes(packet->Destination());
    const std::uint16_t sport = transport->source_port;
    const std::uint16_t dport = transport->destination_port;
    if (packet->Link().loopback) {
      // A loopback device shows each packet once, as arriving; both ends are local. The end
      // that serves (a listening or unbound socket) is the remote one of the other end.
      if (owners_.IsServer(protocol, dst, dport)) {
        out.direction = Direction::kLeaving;
      } else if (owners_.IsServer(protocol, src, sport)) {
        out.direction = Direction::kArriving;
      }
    }
    const auto now = SocketOwners::Clock::now();
    const SocketOwner* owner =
        out.direction == Direction::kArriving
            ? owners_.Find(protocol, dst, dport, src, sport, now)
            : owners_.Find(protocol, src, sport, dst, dport, now);
    if (owner == nullptr && out.direction == Direction::kUnknown) {
      owner = owners_.Find(protocol, dst, dport, src, sport, now);
    }
    if (owner != nullptr) {
      out.pid = owner->pid;
      out.process_name = owner->name;
    }
    return true;
  }

  void Tick(model::TimePoint) override {
    owners_.Expire(SocketOwners::Clock::now());
    ReportDrops(false);
  }

  // Hands libpcap's drops so far to the sink: when they have grown, or `always`.
  void ReportDrops(bool always) {
    const auto stats = source_.Stats();
    if (!stats) return;
    if (!always && stats->ps_drop == reported_.pcap) return;
    reported_.pcap = stats->ps_drop;
    sink_.OnLosses(reported_);
  }

  std::uint64_t Refreshes() const { return owners_.Refreshes(); }
  std::chrono::milliseconds RefreshTime() const { return owners_.RefreshTime(); }

 private:
  std::uint32_t link_type_;
  std::unique_ptr<SocketSystem> system_;
  SocketOwners owners_;
  const LiveSource& source_;
  Sink& sink_;
  CaptureLosses reported_;
};

// Why the kernel capture is not used, or nullopt when it may be: VANTREL_CAPTURE=pcap asks
// for libpcap.
std::optional<std::string> PacketCaptureAsked() {
  const char* asked = std::getenv("VANTREL_CAPTURE");
  if (asked != nullptr && std::string_view(asked) == "pcap") {
    return "switched off by VANTREL_CAPTURE=pcap";
  }
  return std::nullopt;
}

// The kernel capture where its programs load, else libpcap, said once on stderr. Capture of
// one cgroup needs the kernel's record of which cgroup made each socket: without the programs
// it fails.
class LinuxCapturer final : public Capturer {
 public:
  explicit LinuxCapturer(EngineOptions options) : options_(std::move(options)) {}

  Status Run(StopCondition& stop, Sink& sink) override {
    std::optional<Error> unavailable;
    if (auto asked = PacketCaptureAsked()) {
      unavailable = MakeError(ErrorCode::kInvalidArgument, "{}", *asked);
    } else {
      auto maps = LoadKernelPrograms(options_.debug);
      if (maps) {
        EngineOptions options = options_;
        if (const char* scope = std::getenv("VANTREL_CAPTURE_CGROUP");
            options.only_cgroup == 0 && scope != nullptr && std::string_view(scope) == "self") {
          options.only_cgroup = TRY(OwnCgroupId());
        }
        KernelCapturer kernel(std::move(*maps), NewLiveOwnerLookup(), std::move(options));
        return kernel.Run(stop, sink);
      }
      unavailable = std::move(maps.error());
    }
    if (options_.only_cgroup != 0) {
      return Fail(Wrap(*unavailable, "capture of one cgroup needs the kernel programs"));
    }
    fmt::print(stderr, "vantrel: kernel capture unavailable ({}): capturing with libpcap\n",
               EscapeForTerminal(unavailable->Message()));
    return RunPacketCapture(stop, sink);
  }

 private:
  Status RunPacketCapture(StopCondition& stop, Sink& sink) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    PcapHandle handle(pcap_create(kDevice, errbuf));
    if (!handle) {
      return Fail(Wrap(MakeError(ErrorCode::kIO, "{}", errbuf), "open capture device {} (need root)",
                       Quote(kDevice)));
    }
    pcap_set_immediate_mode(handle.get(), 1);
    pcap_set_snaplen(handle.get(), kSnapshotLength);
    pcap_set_timeout(handle.get(), kReadTimeoutMs);
    pcap_set_buffer_size(handle.get(), kBufferSize);
    const int rc = pcap_activate(handle.get());
    if (rc < 0) {
      const ErrorCode code = rc == PCAP_ERROR_PERM_DENIED ? ErrorCode::kPermission : ErrorCode::kIO;
      return Fail(Wrap(MakeError(code, "{}", pcap_geterr(handle.get())),
                       "open capture device {} (need root)", Quote(kDevice)));
    }
    // libpcap opens its packet socket without close-on-exec; a program started later must
    // not get it (it could filter, read or send on root's socket).
    if (const int fd = pcap_fileno(handle.get());
        fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return Fail(Wrap(Error::FromErrno(errno, "close-on-exec"), "capture device {}",
                       Quote(kDevice)));
    }
    // Cooked v2 carries the interface index and the packet type; v1, the default, still has
    // the packet type, so a refusal is no reason to stop.
    pcap_set_datalink(handle.get(), DLT_LINUX_SLL2);
    if (pcap_setnonblock(handle.get(), 1, errbuf) != 0 || pcap_get_selectable_fd(handle.get()) < 0) {
      return Fail(MakeError(ErrorCode::kIO, "capture device {}: no pollable descriptor: {}",
                            Quote(kDevice), errbuf));
    }
    const auto link_type = static_cast<std::uint32_t>(pcap_datalink(handle.get()));
    LiveSource source(std::move(handle));
    LinuxRecordParser parser(link_type, source, sink);
    Status s = RunCapture(stop, source, parser, sink, options_, &counters_);
    parser.ReportDrops(true);
    if (const auto stats = source.Stats()) {
      options_.debug(fmt::format("kernel: received={} dropped={}", stats->ps_recv, stats->ps_drop));
    }
    options_.debug(fmt::format("socket table refreshes={} ({} ms)", parser.Refreshes(),
                               parser.RefreshTime().count()));
    return s;
  }

  EngineOptions options_;
  Counters counters_;
};

}  // namespace

std::unique_ptr<Capturer> NewCapturer(EngineOptions options) {
  return std::make_unique<LinuxCapturer>(std::move(options));
}

}  // namespace vantrel::collector
