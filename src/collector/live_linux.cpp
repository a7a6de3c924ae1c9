// Live capture on Linux: every interface through libpcap's "any" device, each packet
// attributed to the process that owns its local socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>

#include <memory>
#include <optional>

#include "base/strings.h"
#include "collector/capture_engine.h"
#include "collector/live.h"
#include "collector/pcap_handle.h"
#include "collector/record.h"
#include "collector/socket_owner_linux.h"
#include "collector/socket_tracer_linux.h"
#include "model/ip.h"

namespace vantrel::collector {
namespace {

constexpr const char* kDevice = "any";
constexpr int kSnapshotLength = 262144;
constexpr int kReadTimeoutMs = 500;
// The kernel's ring for the whole-packet snapshot length: libpcap's default of 2 MiB holds only
// a handful of 256 KiB frames, and the ring overflows while the loop refreshes its socket
// table.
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

  void Stats(const DebugLog& debug) const {
    pcap_stat st{};
    if (pcap_stats(handle_.get(), &st) == 0) {
      debug(fmt::format("kernel: received={} dropped={}", st.ps_recv, st.ps_drop));
    }
  }

 private:
  PcapHandle handle_;
  int fd_ = -1;
};

// The live system with the owners the kernel recorded as sockets were made. A process still
// running is named by its full name; one that has exited, by the name its thread had then.
class TracedSocketSystem final : public SocketSystem {
 public:
  TracedSocketSystem(SocketSystem& live, const SocketTracer& tracer)
      : live_(live), tracer_(tracer) {}

  Status List(std::uint8_t protocol, std::vector<InetSocket>& out) override {
    return live_.List(protocol, out);
  }
  bool ScanFor(std::uint64_t inode, std::unordered_map<std::uint64_t, std::int32_t>& seen,
               std::chrono::steady_clock::time_point deadline) override {
    return live_.ScanFor(inode, seen, deadline);
  }
  std::string Name(std::int32_t pid) override { return live_.Name(pid); }

  bool Connector(const model::IPAddress& local, std::uint16_t local_port,
                 const model::IPAddress& remote, std::uint16_t remote_port,
                 SocketOwner& out) override {
    return Named(tracer_.Connector(local, local_port, remote, remote_port), out);
  }
  bool Creator(std::uint64_t cookie, SocketOwner& out) override {
    return Named(tracer_.Creator(cookie), out);
  }

 private:
  bool Named(const std::optional<SocketTracer::Owner>& owner, SocketOwner& out) {
    if (!owner || owner->pid <= 0) return false;
    out.pid = owner->pid;
    out.name = live_.Name(owner->pid);
    if (out.name.empty()) out.name = owner->thread;
    out.cgroup = owner->cgroup;
    return true;
  }

  SocketSystem& live_;
  const SocketTracer& tracer_;
};

// Cooked frames of the "any" device, attributed through the socket-owner table.
// With `only_cgroup` set, a packet counts only when its socket was made in that cgroup: the
// others (no owner found included) are passed over as undecodable.
class LinuxRecordParser final : public RecordParser {
 public:
  LinuxRecordParser(std::uint32_t link_type, SocketSystem& system, std::uint64_t only_cgroup)
      : link_type_(link_type), owners_(system), only_cgroup_(only_cgroup) {}

  bool Parse(Bytes record, Record& out) override {
    auto packet = Packet::Decode(link_type_, record);
    if (!packet) return false;
    out.packet = *packet;
    out.pid = 0;
    out.process_name = kUnknownProcessName;
    out.direction = CookedDirection(packet->Link());
    const auto transport = packet->DecodeTransport();
    if (!transport) return only_cgroup_ == 0;  // not counted by the loop: no owner needed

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
    if (only_cgroup_ != 0 && (owner == nullptr || owner->cgroup != only_cgroup_)) return false;
    if (owner != nullptr) {
      out.pid = owner->pid;
      out.process_name = owner->name;
    }
    return true;
  }

  void Tick(model::TimePoint) override { owners_.Expire(SocketOwners::Clock::now()); }

  std::uint64_t Refreshes() const { return owners_.Refreshes(); }
  std::chrono::milliseconds RefreshTime() const { return owners_.RefreshTime(); }

 private:
  std::uint32_t link_type_;
  SocketOwners owners_;
  std::uint64_t only_cgroup_;
};

class LinuxCapturer final : public Capturer {
 public:
  explicit LinuxCapturer(EngineOptions options) : options_(std::move(options)) {}

  Status Run(StopCondition& stop, Sink& sink) override {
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
    // Owners recorded at socket creation find the processes that exit before their packets
    // are read; without them (an older kernel, no cgroup v2) owners come from /proc alone.
    auto tracer = SocketTracer::Start();
    std::optional<TracedSocketSystem> traced;
    if (tracer && options_.only_cgroup_dir >= 0) {
      if (Status egress = (*tracer)->TraceEgress(options_.only_cgroup_dir); !egress) {
        return Fail(Wrap(egress.error(), "capture of one cgroup"));
      }
    }
    if (tracer) {
      traced.emplace(LiveSocketSystem(), **tracer);
      options_.debug("socket owners recorded at socket creation");
    } else if (options_.only_cgroup != 0) {
      // Which cgroup made a socket is known only from the kernel's record.
      return Fail(Wrap(tracer.error(), "capture of one cgroup"));
    } else {
      options_.debug(fmt::format("socket owners from /proc only: {}", tracer.error().Message()));
    }
    LinuxRecordParser parser(link_type,
                             traced ? static_cast<SocketSystem&>(*traced) : LiveSocketSystem(),
                             options_.only_cgroup);
    Status s = RunCapture(stop, source, parser, sink, options_, &counters_);
    source.Stats(options_.debug);
    options_.debug(fmt::format("socket table refreshes={} ({} ms)", parser.Refreshes(),
                               parser.RefreshTime().count()));
    return s;
  }

 private:
  EngineOptions options_;
  Counters counters_;
};

}  // namespace

std::unique_ptr<Capturer> NewCapturer(EngineOptions options) {
  return std::make_unique<LinuxCapturer>(std::move(options));
}

}  // namespace vantrel::collector
