#include "collector/kernel_object_linux.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "collector/capture_engine.h"

namespace vantrel::collector {
namespace {

// Where libbpf's messages go while this thread loads an object; elsewhere they are dropped
// (libbpf would write them to stderr).
thread_local const DebugLog* libbpf_debug = nullptr;

int PrintLibbpf(libbpf_print_level level, const char* format, va_list args) {
  if (libbpf_debug == nullptr || !libbpf_debug->on || level == LIBBPF_DEBUG) return 0;
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return 0;
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  (*libbpf_debug)(text);
  return 0;
}

// Sends libbpf's messages to `debug` (nullptr: nowhere) while it lives.
class LibbpfDebugScope {
 public:
  explicit LibbpfDebugScope(const DebugLog* debug) : saved_(libbpf_debug) {
    libbpf_set_print(PrintLibbpf);
    libbpf_debug = debug;
  }
  ~LibbpfDebugScope() { libbpf_debug = saved_; }
  LibbpfDebugScope(const LibbpfDebugScope&) = delete;
  LibbpfDebugScope& operator=(const LibbpfDebugScope&) = delete;

 private:
  const DebugLog* saved_;
};

Result<bpf_object*> OpenObject(std::string_view name, Bytes image) {
  const std::string object_name(name);
  LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = object_name.c_str());
  bpf_object* object = bpf_object__open_mem(image.data(), image.size(), &options);
  if (object == nullptr) return Fail(Error::FromErrno(errno, "open BPF object " + object_name));
  return object;
}

// The verifier's reason in its log: the last line but for the statistics that follow it.
std::string_view Reason(std::string_view log) {
  while (!log.empty()) {
    while (!log.empty() && (log.back() == '\n' || log.back() == '\0')) log.remove_suffix(1);
    const std::size_t at = log.rfind('\n');
    const std::string_view line = at == std::string_view::npos ? log : log.substr(at + 1);
    if (!line.starts_with("processed ") && !line.starts_with("verification time")) return line;
    log = at == std::string_view::npos ? std::string_view() : log.substr(0, at);
  }
  return log;
}

// Loads the object again with a verifier log for every program, to say which one the kernel
// refuses and why; the whole log of that one goes to `debug`.
Error ExplainLoadFailure(std::string_view name, Bytes image, int load_errno,
                         const DebugLog& debug) {
  const Error plain = Error::FromErrno(load_errno, fmt::format("load BPF object {}", name));
  auto reopened = OpenObject(name, image);
  if (!reopened) return plain;
  bpf_object* object = *reopened;
  constexpr std::size_t kLogBytes = 4 << 20;
  std::vector<std::vector<char>> logs;
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object) {
    logs.emplace_back(kLogBytes, '\0');
    bpf_program__set_log_buf(program, logs.back().data(), logs.back().size());
    bpf_program__set_log_level(program, 1);
  }
  int err = 0;
  {
    LibbpfDebugScope quiet(nullptr);
    err = bpf_object__load(object);
  }
  // libbpf stops at the first program the kernel refuses: the last one with a log.
  Error result = plain;
  std::size_t index = 0;
  bpf_program* refused = nullptr;
  std::string_view refused_log;
  bpf_object__for_each_program(program, object) {
    const std::string_view log(logs[index].data(), ::strnlen(logs[index].data(), kLogBytes));
    ++index;
    if (!log.empty()) {
      refused = program;
      refused_log = log;
    }
  }
  if (err != 0 && refused != nullptr) {
    const char* program_name = bpf_program__name(refused);
    debug(fmt::format("verifier log of BPF program {}:\n{}", program_name, refused_log));
    const Error cause = Error::FromErrno(-err, fmt::format("load BPF program {}", program_name));
    result = Error(fmt::format("{}: {}", cause.Message(), Reason(refused_log)), cause.Code());
  }
  bpf_object__close(object);
  return result;
}

}  // namespace

Result<KernelObject> KernelObject::Load(std::string_view name, Bytes image,
                                        const DebugLog& debug) {
  LibbpfDebugScope scope(&debug);
  KernelObject loaded(TRY(OpenObject(name, image)));
  int err = 0;
  {
    // A refusal is explained below, its log written once.
    LibbpfDebugScope quiet(nullptr);
    err = bpf_object__load(loaded.object_);
  }
  if (err != 0) {
    loaded.Close();
    return Fail(ExplainLoadFailure(name, image, -err, debug));
  }
  return loaded;
}

KernelObject::KernelObject(KernelObject&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)), links_(std::move(other.links_)) {
  other.links_.clear();
}

KernelObject& KernelObject::operator=(KernelObject&& other) noexcept {
  if (this != &other) {
    Close();
    object_ = std::exchange(other.object_, nullptr);
    links_ = std::move(other.links_);
    other.links_.clear();
  }
  return *this;
}

KernelObject::~KernelObject() { Close(); }

void KernelObject::Close() {
  for (bpf_link* link : links_) bpf_link__destroy(link);
  links_.clear();
  if (object_ != nullptr) bpf_object__close(object_);
  object_ = nullptr;
}

int KernelObject::ProgramFd(const char* name) const {
  bpf_program* program = bpf_object__find_program_by_name(object_, name);
  if (program == nullptr) return -1;
  const int fd = bpf_program__fd(program);
  return fd < 0 ? -1 : fd;
}

int KernelObject::MapFd(const char* name) const {
  const int fd = bpf_object__find_map_fd_by_name(object_, name);
  return fd < 0 ? -1 : fd;
}

Status KernelObject::AttachCgroup(const char* name, int cgroup_fd) {
  bpf_program* program = bpf_object__find_program_by_name(object_, name);
  if (program == nullptr) return Fail("attach BPF program {}: no such program", name);
  bpf_link* link = bpf_program__attach_cgroup(program, cgroup_fd);
  if (link == nullptr) {
    return Fail(Error::FromErrno(errno, fmt::format("attach BPF program {}", name)));
  }
  links_.push_back(link);
  return Ok();
}

Result<std::unique_ptr<ObjectMaps>> ObjectMaps::Create(KernelObject object) {
  std::unique_ptr<ObjectMaps> maps(new ObjectMaps(std::move(object)));
  struct Wanted {
    const char* name;
    int* fd;
  };
  const int events = maps->object_.MapFd("vt_events");
  for (const Wanted& wanted : {Wanted{"vt_conns", &maps->conns_}, Wanted{"vt_settled", &maps->settled_},
                               Wanted{"vt_owners", &maps->owners_},
                               Wanted{"vt_losses", &maps->losses_}, Wanted{"vt_events", nullptr}}) {
    const int fd = maps->object_.MapFd(wanted.name);
    if (fd < 0) return Fail("BPF object has no map {}", wanted.name);
    if (wanted.fd != nullptr) *wanted.fd = fd;
  }
  maps->ring_ = ring_buffer__new(events, &ObjectMaps::OnEvent, maps.get(), nullptr);
  if (maps->ring_ == nullptr) return Fail(Error::FromErrno(errno, "open the ring buffer"));
  return maps;
}

ObjectMaps::~ObjectMaps() {
  if (ring_ != nullptr) ring_buffer__free(ring_);
}

int ObjectMaps::EventFd() const { return ring_buffer__epoll_fd(ring_); }

void ObjectMaps::Hold(const vt_event& event, Bytes packet) {
  held_.push_back(HeldEvent{event, std::vector<std::uint8_t>(packet.begin(), packet.end())});
}

void ObjectMaps::Ignore(std::uint64_t cookie, std::vector<vt_conn_key> keys) {
  ignored_[cookie] = std::move(keys);
}

int ObjectMaps::OnEvent(void* context, void* data, std::size_t size) {
  auto* self = static_cast<ObjectMaps*>(context);
  vt_event event;
  if (size < sizeof event) return 0;
  std::memcpy(&event, data, sizeof event);
  const std::size_t room = size - sizeof event;
  const Bytes packet(static_cast<const std::uint8_t*>(data) + sizeof event,
                     event.length < room ? event.length : room);
  if (const auto ignored = self->ignored_.find(event.key.cookie); ignored != self->ignored_.end()) {
    if (event.kind == VT_EVENT_OPEN) ignored->second.push_back(event.key);
    if (event.kind == VT_EVENT_CLOSE) {
      for (const vt_conn_key& key : ignored->second) self->Forget(key);
      ignored->second.clear();
    }
    return 0;
  }
  if (self->handler_ != nullptr) (*self->handler_)(event, packet);
  return 0;
}

Status ObjectMaps::ReadRing(std::chrono::milliseconds wait, int stop_fd,
                            const EventHandler& handler) {
  handler_ = &handler;
  struct Reset {
    const EventHandler*& handler;
    ~Reset() { handler = nullptr; }
  } reset{handler_};
  int consumed = ring_buffer__consume(ring_);
  if (consumed < 0) return Fail(Error::FromErrno(-consumed, "read the ring buffer"));
  if (consumed > 0 || wait.count() <= 0) return Ok();
  pollfd fds[2] = {{EventFd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return Ok();
    return Fail(Error::FromErrno(errno, "wait for the ring buffer"));
  }
  if (ready == 0 || (fds[1].revents & POLLIN) != 0) return Ok();
  consumed = ring_buffer__consume(ring_);
  if (consumed < 0) return Fail(Error::FromErrno(-consumed, "read the ring buffer"));
  return Ok();
}

Status ObjectMaps::Poll(std::chrono::milliseconds wait, const StopCondition& stop,
                        const EventHandler& handler) {
  if (!held_.empty()) {
    std::deque<HeldEvent> held = std::exchange(held_, {});
    for (const HeldEvent& e : held) handler(e.event, e.packet);
    wait = std::chrono::milliseconds(0);
  }
  return ReadRing(wait, stop.Fd(), handler);
}

std::optional<vt_conn_stats> ObjectMaps::Stats(const vt_conn_key& key) {
  vt_conn_stats stats;
  if (bpf_map_lookup_elem(conns_, &key, &stats) != 0) return std::nullopt;
  return stats;
}

void ObjectMaps::Settle(const vt_conn_key& key) {
  const std::uint32_t one = 1;
  bpf_map_update_elem(settled_, &key, &one, BPF_ANY);
}

void ObjectMaps::Forget(const vt_conn_key& key) {
  bpf_map_delete_elem(conns_, &key);
  bpf_map_delete_elem(settled_, &key);
}

std::optional<vt_owner> ObjectMaps::Owner(std::uint64_t cookie) {
  vt_owner owner;
  if (bpf_map_lookup_elem(owners_, &cookie, &owner) != 0) return std::nullopt;
  return owner;
}

KernelLosses ObjectMaps::Losses() {
  KernelLosses totals{};
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return totals;
  std::vector<std::uint64_t> per_cpu(static_cast<std::size_t>(cpus));
  for (std::uint32_t i = 0; i < VT_LOSS_COUNT; ++i) {
    if (bpf_map_lookup_elem(losses_, &i, per_cpu.data()) != 0) continue;
    for (const std::uint64_t n : per_cpu) totals[i] += n;
  }
  return totals;
}

}  // namespace vantrel::collector
