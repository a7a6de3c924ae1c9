// A compiled BPF object loaded into the kernel with libbpf, and the KernelMaps over the maps of
// kernel_capture.bpf.h that such an object holds. LoadKernelPrograms (kernel_maps_linux.h)
// builds on these with the capture programs; the tests load the test entries of the same
// packet logic with them.
#ifndef VANTREL_COLLECTOR_KERNEL_OBJECT_LINUX_H_
#define VANTREL_COLLECTOR_KERNEL_OBJECT_LINUX_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "collector/kernel_maps_linux.h"

struct bpf_object;
struct bpf_link;
struct ring_buffer;

namespace vantrel::collector {

// A loaded object: its programs verified and in the kernel, its maps made; none attached.
// Move-only; destroying it unloads what is no longer attached or referenced.
class KernelObject {
 public:
  // Opens `image` (an ELF object for the BPF target, in memory) as `name` and loads every
  // program in it. Errors: the object cannot be opened; a program the kernel refuses, named,
  // with the last line of its verifier log (the whole log goes to `debug`); no BPF rights
  // (kPermission).
  static Result<KernelObject> Load(std::string_view name, Bytes image, const DebugLog& debug);

  KernelObject(KernelObject&& other) noexcept;
  KernelObject& operator=(KernelObject&& other) noexcept;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  ~KernelObject();

  // The descriptor of the program or map with that name; -1 when the object has none.
  int ProgramFd(const char* name) const;
  int MapFd(const char* name) const;

  // Attaches the program `name` to the cgroup open at `cgroup_fd` through a link, which this
  // object owns: the program is detached when the object is destroyed or the process dies.
  Status AttachCgroup(const char* name, int cgroup_fd);

 private:
  explicit KernelObject(bpf_object* object) : object_(object) {}
  void Close();

  bpf_object* object_ = nullptr;
  std::vector<bpf_link*> links_;
};

// KernelMaps over the maps of a loaded object (vt_events, vt_conns, vt_settled, vt_owners,
// vt_losses). Not thread-safe, like the interface.
class ObjectMaps final : public KernelMaps {
 public:
  // Errors: a map is missing; the ring buffer cannot be read (with errno).
  static Result<std::unique_ptr<ObjectMaps>> Create(KernelObject object);
  ~ObjectMaps() override;

  Status Poll(std::chrono::milliseconds wait, const StopCondition& stop,
              const EventHandler& handler) override;
  std::optional<vt_conn_stats> Stats(const vt_conn_key& key) override;
  void Settle(const vt_conn_key& key) override;
  void Forget(const vt_conn_key& key) override;
  std::optional<vt_owner> Owner(std::uint64_t cookie) override;
  KernelLosses Losses() override;

  KernelObject& Object() { return object_; }

  // Keeps the events of the socket `cookie` (the self-check's) from the handlers from now on;
  // at its CLOSE, forgets `keys` and the connections it opens later.
  void Ignore(std::uint64_t cookie, std::vector<vt_conn_key> keys);
  // Keeps an event to hand over before any other at the next Poll (one that came while the
  // self-check read the ring).
  void Hold(const vt_event& event, Bytes packet);
  // Poll without the held events, waking on `stop_fd` (-1: none) instead of a StopCondition.
  Status ReadRing(std::chrono::milliseconds wait, int stop_fd, const EventHandler& handler);

  // The ring buffer's descriptor to poll, readable when an event waits.
  int EventFd() const;

 private:
  struct HeldEvent {
    vt_event event;
    std::vector<std::uint8_t> packet;
  };

  explicit ObjectMaps(KernelObject object) : object_(std::move(object)) {}
  static int OnEvent(void* context, void* data, std::size_t size);

  KernelObject object_;
  ring_buffer* ring_ = nullptr;
  int conns_ = -1, settled_ = -1, owners_ = -1, losses_ = -1;
  std::unordered_map<std::uint64_t, std::vector<vt_conn_key>> ignored_;  // cookie -> its keys
  std::deque<HeldEvent> held_;
  const EventHandler* handler_ = nullptr;  // during Poll
};

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_KERNEL_OBJECT_LINUX_H_
