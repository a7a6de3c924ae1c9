#include "collector/socket_tracer_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/bytes.h"

namespace vantrel::collector {
namespace {

constexpr std::uint32_t kMapEntries = 16384;

// The map layouts the programs below write.
struct ownerValue {
  std::uint64_t pid;  // thread group id in the low half
  char comm[16];
};
static_assert(sizeof(ownerValue) == 24);

struct connectionKey {
  std::uint32_t localPort;   // host order
  std::uint32_t remotePort;  // as the kernel presents it to the program
  std::uint8_t local[16];    // IPv4 as ::ffff:a.b.c.d
  std::uint8_t remote[16];
};
static_assert(sizeof(connectionKey) == 40);

long bpfCall(int command, bpf_attr& attr) {
  return ::syscall(__NR_bpf, command, &attr, sizeof attr);
}

Error systemError(std::string_view what) { return Error::FromErrno(errno, what); }

Result<UniqueFd> createMap(std::uint32_t keySize) {
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_LRU_HASH;
  attr.key_size = keySize;
  attr.value_size = sizeof(ownerValue);
  attr.max_entries = kMapEntries;
  const long fd = bpfCall(BPF_MAP_CREATE, attr);
  if (fd < 0) return Fail(systemError("create map"));
  return UniqueFd(static_cast<int>(fd));
}

// Instruction encoding (the kernel's eBPF instruction set).
struct program {
  std::vector<bpf_insn> code;

  void emit(std::uint8_t op, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn i{};
    i.code = op;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    code.push_back(i);
  }
  void movReg(int dst, int src) { emit(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
  void movImm(int dst, std::int32_t imm) { emit(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
  void addImm(int dst, std::int32_t imm) { emit(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
  void rshImm(int dst, std::int32_t imm) { emit(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, imm); }
  void load32(int dst, int src, std::int16_t off) { emit(BPF_LDX | BPF_MEM | BPF_W, dst, src, off, 0); }
  void store32(int dst, std::int16_t off, int src) { emit(BPF_STX | BPF_MEM | BPF_W, dst, src, off, 0); }
  void store64(int dst, std::int16_t off, int src) { emit(BPF_STX | BPF_MEM | BPF_DW, dst, src, off, 0); }
  void store32Imm(int dst, std::int16_t off, std::int32_t imm) {
    emit(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, imm);
  }
  void loadMap(int dst, int mapFd) {
    emit(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, mapFd);
    emit(0, 0, 0, 0, 0);
  }
  void call(std::int32_t helper) { emit(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
  // A jump whose offset is set later by land(); returns its index.
  std::size_t jumpIfImm(std::uint8_t cond, int reg, std::int32_t imm) {
    emit(BPF_JMP | cond | BPF_K, reg, 0, 0, imm);
    return code.size() - 1;
  }
  std::size_t jump() {
    emit(BPF_JMP | BPF_JA, 0, 0, 0, 0);
    return code.size() - 1;
  }
  void land(std::size_t jump) {
    code[jump].off = static_cast<std::int16_t>(code.size() - jump - 1);
  }
  void exit() { emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
};

constexpr int R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R6 = 6, R7 = 7, FP = 10;

// On socket creation, in the creating process: creators[cookie] = {tgid, comm}. Always lets
// the socket be made (a cgroup socket program that returns 0 would refuse it).
program createProgram(int creators) {
  program p;
  p.movReg(R6, R1);
  p.call(BPF_FUNC_get_current_pid_tgid);
  p.rshImm(R0, 32);
  p.store64(FP, -24, R0);  // value.pid
  p.movReg(R1, FP);
  p.addImm(R1, -16);  // value.comm
  p.movImm(R2, 16);
  p.call(BPF_FUNC_get_current_comm);
  p.movReg(R1, R6);
  p.call(BPF_FUNC_get_socket_cookie);
  p.store64(FP, -32, R0);  // key
  p.loadMap(R1, creators);
  p.movReg(R2, FP);
  p.addImm(R2, -32);
  p.movReg(R3, FP);
  p.addImm(R3, -24);
  p.movImm(R4, BPF_ANY);
  p.call(BPF_FUNC_map_update_elem);
  p.movImm(R0, 1);
  p.exit();
  return p;
}

// When a TCP socket connects (its local port chosen, in the connecting process):
// connections[{ports, addresses}] = creators[cookie].
program connectProgram(int creators, int connections) {
  constexpr std::int16_t kKey = -48;  // connectionKey at fp-48 .. fp-9; the cookie at fp-8
  program p;
  p.movReg(R6, R1);
  p.load32(R2, R6, offsetof(bpf_sock_ops, op));
  const std::size_t notConnect = p.jumpIfImm(BPF_JNE, R2, BPF_SOCK_OPS_TCP_CONNECT_CB);
  p.movReg(R1, R6);
  p.call(BPF_FUNC_get_socket_cookie);
  p.store64(FP, -8, R0);
  p.loadMap(R1, creators);
  p.movReg(R2, FP);
  p.addImm(R2, -8);
  p.call(BPF_FUNC_map_lookup_elem);
  const std::size_t unknown = p.jumpIfImm(BPF_JEQ, R0, 0);
  p.movReg(R7, R0);

  constexpr auto at = [](std::size_t field) { return static_cast<std::int16_t>(kKey + static_cast<int>(field)); };
  constexpr std::int16_t kLocal = at(offsetof(connectionKey, local));
  constexpr std::int16_t kRemote = at(offsetof(connectionKey, remote));
  p.load32(R2, R6, offsetof(bpf_sock_ops, family));
  const std::size_t notV6 = p.jumpIfImm(BPF_JNE, R2, AF_INET6);
  for (std::int16_t i = 0; i < 4; ++i) {
    p.load32(R3, R6, static_cast<std::int16_t>(offsetof(bpf_sock_ops, local_ip6) + 4 * i));
    p.store32(FP, static_cast<std::int16_t>(kLocal + 4 * i), R3);
    p.load32(R3, R6, static_cast<std::int16_t>(offsetof(bpf_sock_ops, remote_ip6) + 4 * i));
    p.store32(FP, static_cast<std::int16_t>(kRemote + 4 * i), R3);
  }
  const std::size_t ports = p.jump();
  p.land(notV6);
  // ::ffff:a.b.c.d: the third word's bytes are 00 00 ff ff, whatever the byte order.
  std::uint32_t mappedWord = 0;
  const std::uint8_t mapped[4] = {0, 0, 0xff, 0xff};
  std::memcpy(&mappedWord, mapped, 4);
  for (const std::int16_t base : {kLocal, kRemote}) {
    p.store32Imm(FP, base, 0);
    p.store32Imm(FP, static_cast<std::int16_t>(base + 4), 0);
    p.store32Imm(FP, static_cast<std::int16_t>(base + 8), static_cast<std::int32_t>(mappedWord));
  }
  p.load32(R3, R6, offsetof(bpf_sock_ops, local_ip4));
  p.store32(FP, static_cast<std::int16_t>(kLocal + 12), R3);
  p.load32(R3, R6, offsetof(bpf_sock_ops, remote_ip4));
  p.store32(FP, static_cast<std::int16_t>(kRemote + 12), R3);
  p.land(ports);
  p.load32(R3, R6, offsetof(bpf_sock_ops, local_port));
  p.store32(FP, at(offsetof(connectionKey, localPort)), R3);
  p.load32(R3, R6, offsetof(bpf_sock_ops, remote_port));
  p.store32(FP, at(offsetof(connectionKey, remotePort)), R3);

  p.loadMap(R1, connections);
  p.movReg(R2, FP);
  p.addImm(R2, kKey);
  p.movReg(R3, R7);
  p.movImm(R4, BPF_ANY);
  p.call(BPF_FUNC_map_update_elem);
  p.land(notConnect);
  p.land(unknown);
  p.movImm(R0, 1);
  p.exit();
  return p;
}

Result<UniqueFd> loadProgram(const program& p, bpf_prog_type type, bpf_attach_type attach) {
  static constexpr char kLicense[] = "Dual BSD/GPL";
  std::vector<char> log(64 * 1024);
  bpf_attr attr{};
  attr.prog_type = type;
  attr.expected_attach_type = attach;
  attr.insns = reinterpret_cast<std::uintptr_t>(p.code.data());
  attr.insn_cnt = static_cast<std::uint32_t>(p.code.size());
  attr.license = reinterpret_cast<std::uintptr_t>(kLicense);
  attr.log_buf = reinterpret_cast<std::uintptr_t>(log.data());
  attr.log_size = static_cast<std::uint32_t>(log.size());
  attr.log_level = 1;
  const long fd = bpfCall(BPF_PROG_LOAD, attr);
  if (fd < 0) {
    const int saved = errno;
    std::string text(log.data(), ::strnlen(log.data(), log.size()));
    if (const auto last = text.find_last_not_of('\n'); last != std::string::npos) {
      text.resize(last + 1);
      if (const auto line = text.rfind('\n'); line != std::string::npos) text.erase(0, line + 1);
    }
    return Fail(Error::FromErrno(saved, text.empty() ? "load program" : "load program (" + text + ")"));
  }
  return UniqueFd(static_cast<int>(fd));
}

Result<UniqueFd> attach(int program, int cgroup, bpf_attach_type type) {
  bpf_attr attr{};
  attr.link_create.prog_fd = static_cast<std::uint32_t>(program);
  attr.link_create.target_fd = static_cast<std::uint32_t>(cgroup);
  attr.link_create.attach_type = type;
  const long fd = bpfCall(BPF_LINK_CREATE, attr);
  if (fd < 0) return Fail(systemError("attach program"));
  return UniqueFd(static_cast<int>(fd));
}

// The mount point of the cgroup v2 hierarchy, from /proc/self/mountinfo; empty when there is
// none.
std::string cgroupMount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mountPoint;
    if (fields >> id >> parent >> device >> root >> mountPoint) return mountPoint;
  }
  return {};
}

// The root of the cgroup v2 hierarchy, opened. Where this mount namespace shows none (`ip netns
// exec` mounts a sysfs of its own over /sys), a private mount of it, detached once opened.
Result<UniqueFd> openCgroupRoot() {
  if (const std::string mounted = cgroupMount(); !mounted.empty()) {
    UniqueFd fd(::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(systemError("open " + mounted));
    return fd;
  }
  char dir[] = "/tmp/vantrel-cgroup-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return Fail(systemError("mount cgroup2"));
  UniqueFd fd;
  int saved = 0;
  if (::mount("cgroup2", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    saved = errno;
  } else {
    fd.Reset(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) saved = errno;
    ::umount2(dir, MNT_DETACH);
  }
  ::rmdir(dir);
  if (!fd.Valid()) return Fail(Error::FromErrno(saved, "mount cgroup2"));
  return fd;
}

bool lookup(int map, const void* key, ownerValue& value) {
  bpf_attr attr{};
  attr.map_fd = static_cast<std::uint32_t>(map);
  attr.key = reinterpret_cast<std::uintptr_t>(key);
  attr.value = reinterpret_cast<std::uintptr_t>(&value);
  return bpfCall(BPF_MAP_LOOKUP_ELEM, attr) == 0;
}

socketTracer::Owner ownerOf(const ownerValue& v) {
  return {static_cast<std::int32_t>(v.pid & 0xffffffff), std::string(v.comm, ::strnlen(v.comm, 16))};
}

model::IPAddress addressOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    return model::IPFromBytes(Bytes(reinterpret_cast<const std::uint8_t*>(&in), 4));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
  return model::IPFromBytes(Bytes(reinterpret_cast<const std::uint8_t*>(&in6), 16));
}

std::uint16_t portOf(const sockaddr_storage& ss) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);  // same place in both
}

}  // namespace

Result<std::unique_ptr<socketTracer>> socketTracer::Start() {
  std::unique_ptr<socketTracer> t(new socketTracer);
  t->creators_ = TRY_WRAP(createMap(sizeof(std::uint64_t)), "socket tracer");
  t->connections_ = TRY_WRAP(createMap(sizeof(connectionKey)), "socket tracer");
  t->createProgram_ = TRY_WRAP(loadProgram(createProgram(t->creators_.Get()),
                                           BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE),
                               "socket tracer: socket program");
  t->connectProgram_ =
      TRY_WRAP(loadProgram(connectProgram(t->creators_.Get(), t->connections_.Get()),
                           BPF_PROG_TYPE_SOCK_OPS, BPF_CGROUP_SOCK_OPS),
               "socket tracer: connect program");
  const UniqueFd cgroup = TRY_WRAP(openCgroupRoot(), "socket tracer");
  t->createLink_ = TRY_WRAP(
      attach(t->createProgram_.Get(), cgroup.Get(), BPF_CGROUP_INET_SOCK_CREATE), "socket tracer");
  t->connectLink_ = TRY_WRAP(attach(t->connectProgram_.Get(), cgroup.Get(), BPF_CGROUP_SOCK_OPS),
                             "socket tracer");

  // The self-check: a loopback connection of this process must be found under its PID.
  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof loopback;
  if (!server.Valid() || !client.Valid() ||
      ::bind(server.Get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::listen(server.Get(), 1) != 0 ||
      ::getsockname(server.Get(), reinterpret_cast<sockaddr*>(&loopback), &length) != 0 ||
      ::connect(client.Get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    return Fail(Wrap(systemError("loopback connection"), "socket tracer: self-check"));
  }
  sockaddr_storage local{}, remote{};
  socklen_t localLength = sizeof local, remoteLength = sizeof remote;
  std::uint64_t cookie = 0;
  socklen_t cookieLength = sizeof cookie;
  if (::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(client.Get(), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
      ::getsockopt(client.Get(), SOL_SOCKET, SO_COOKIE, &cookie, &cookieLength) != 0) {
    return Fail(Wrap(systemError("read the connection's ends"), "socket tracer: self-check"));
  }
  const auto created = t->Creator(cookie);
  if (!created || created->pid != ::getpid()) {
    return Fail(MakeError(ErrorCode::kNotFound,
                          "socket tracer: self-check: the socket's creator was not recorded "
                          "under this process's PID (a PID namespace?)"));
  }
  for (const bool shifted : {true, false}) {
    t->portShifted_ = shifted;
    const auto connected = t->Connector(addressOf(local), portOf(local), addressOf(remote),
                                        portOf(remote));
    if (connected && connected->pid == ::getpid()) return t;
  }
  return Fail(MakeError(ErrorCode::kNotFound,
                        "socket tracer: self-check: the connection was not recorded"));
}

std::optional<socketTracer::Owner> socketTracer::Connector(const model::IPAddress& local,
                                                          std::uint16_t localPort,
                                                          const model::IPAddress& remote,
                                                          std::uint16_t remotePort) const {
  connectionKey key{};
  key.localPort = localPort;
  key.remotePort = htons(remotePort);
  if (portShifted_) key.remotePort <<= 16;
  std::memcpy(key.local, local.bytes.data(), 16);
  std::memcpy(key.remote, remote.bytes.data(), 16);
  ownerValue v{};
  if (!lookup(connections_.Get(), &key, v)) return std::nullopt;
  return ownerOf(v);
}

std::optional<socketTracer::Owner> socketTracer::Creator(std::uint64_t cookie) const {
  ownerValue v{};
  if (!lookup(creators_.Get(), &cookie, v)) return std::nullopt;
  return ownerOf(v);
}

}  // namespace vantrel::collector
