/*
 * Records, inside the kernel, which process made each socket, so that an owner can still be named
 * after its process has exited. A first eBPF program stores the creating process under the
 * socket's cookie; a second copies that record to a map keyed by the connection's two ends, when a
 * TCP socket connects or, once TraceEgress has been called, when a socket sends a packet. User
 * space never writes either map; Connector and Creator only look up. Start must succeed before
 * anything else, because it makes the maps the programs refer to, attaches them, and finds out by
 * a loopback connection how the kernel presents remote ports.
 */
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
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "collector/cgroup_linux.h"

namespace vantrel::collector {
namespace {

// Capacity of each map. Nothing here deletes entries: a full LRU map makes room by evicting ones
// not used recently, so a lookup can miss an owner that was once recorded.
constexpr std::uint32_t kMapEntries = 16384;

// The map layouts the programs below write.
struct OwnerValue {
  std::uint64_t pid;  // thread group id in the low half
  char comm[16];
  std::uint64_t cgroup;  // the cgroup v2 id of the creating process
};
// The programs address these fields by offset on their stack and the kernel copies the value as
// raw bytes, so the size must stay at 8 + 16 + 8 with no padding.
static_assert(sizeof(OwnerValue) == 32);

struct ConnectionKey {
  std::uint32_t local_port;   // host order
  std::uint32_t remote_port;  // as the kernel presents it to the program
  std::uint8_t local[16];    // IPv4 as ::ffff:a.b.c.d
  std::uint8_t remote[16];
};
// The hash map compares keys byte by byte, so padding holding stray bytes would make equal
// connections differ: 4 + 4 + 16 + 16 leaves none.
static_assert(sizeof(ConnectionKey) == 40);

// The kernel rejects an attr larger than the one it knows unless the extra bytes are zero, so
// fields a caller does not use must be left zero.
long BpfCall(int command, bpf_attr& attr) {
  return ::syscall(__NR_bpf, command, &attr, sizeof attr);
}

// Reads errno when called, so it has to come right after the failed call.
Error SystemError(std::string_view what) { return Error::FromErrno(errno, what); }

// Both maps hold an OwnerValue, which lets the connection program pass a value found in one
// straight to the other; only the key size differs.
Result<UniqueFd> CreateMap(std::uint32_t key_size) {
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_LRU_HASH;
  attr.key_size = key_size;
  attr.value_size = sizeof(OwnerValue);
  attr.max_entries = kMapEntries;
  const long fd = BpfCall(BPF_MAP_CREATE, attr);
  if (fd < 0) return Fail(SystemError("create map"));
  return UniqueFd(static_cast<int>(fd));
}

// Instruction encoding (the kernel's eBPF instruction set).
struct Program {
  // Instructions in order; jump offsets count these slots, including the second slot of LoadMap.
  std::vector<bpf_insn> code;

  void Emit(std::uint8_t op, std::uint8_t dst, std::uint8_t src, std::int16_t off,
            std::int32_t imm) {
    bpf_insn i{};
    i.code = op;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    code.push_back(i);
  }
  void MovReg(int dst, int src) { Emit(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
  void MovImm(int dst, std::int32_t imm) { Emit(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
  void AddImm(int dst, std::int32_t imm) { Emit(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
  void RshImm(int dst, std::int32_t imm) { Emit(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, imm); }
  void Load32(int dst, int src, std::int16_t off) {
    Emit(BPF_LDX | BPF_MEM | BPF_W, dst, src, off, 0);
  }
  void Store32(int dst, std::int16_t off, int src) {
    Emit(BPF_STX | BPF_MEM | BPF_W, dst, src, off, 0);
  }
  void Store64(int dst, std::int16_t off, int src) {
    Emit(BPF_STX | BPF_MEM | BPF_DW, dst, src, off, 0);
  }
  void Store32Imm(int dst, std::int16_t off, std::int32_t imm) {
    Emit(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, imm);
  }
  // A 64-bit load takes two slots, the second carrying the upper half of the constant, here zero.
  // BPF_PSEUDO_MAP_FD tells the kernel to replace the descriptor by the map's address at load
  // time, so the map must be open until the program is loaded.
  void LoadMap(int dst, int map_fd) {
    Emit(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, map_fd);
    Emit(0, 0, 0, 0, 0);
  }
  void Call(std::int32_t helper) { Emit(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
  // A jump whose offset is set later by land(); returns its index.
  std::size_t JumpIfImm(std::uint8_t cond, int reg, std::int32_t imm) {
    Emit(BPF_JMP | cond | BPF_K, reg, 0, 0, imm);
    return code.size() - 1;
  }
  std::size_t Jump() {
    Emit(BPF_JMP | BPF_JA, 0, 0, 0, 0);
    return code.size() - 1;
  }
  // Makes the jump go to the next instruction emitted. Offsets count from the instruction after
  // the jump: for a jump at index 5 with 9 instructions emitted, the offset is 9 - 5 - 1 = 3, and
  // 5 + 1 + 3 = 9. An instruction must follow, or the target lies past the end.
  void Land(std::size_t jump) {
    code[jump].off = static_cast<std::int16_t>(code.size() - jump - 1);
  }
  void Exit() { Emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
};

// The eBPF calling convention: r0 takes a helper's result and the program's own, r1 to r5 carry
// arguments and are lost at each helper call, r6 and r7 survive calls, and r10 is the read-only
// frame pointer.
constexpr int kR0 = 0, kR1 = 1, kR2 = 2, kR3 = 3, kR4 = 4, kR6 = 6, kR7 = 7, kFp = 10;

// On socket creation, in the creating process: creators[cookie] = {tgid, comm, cgroup}.
// Always lets the socket be made (a cgroup socket program that returns 0 would refuse it).
Program CreateProgram(int creators) {
  constexpr std::int16_t kValue = -32;  // OwnerValue at fp-32 .. fp-1; the cookie at fp-40
  constexpr std::int16_t kCookie = -40;
  // Turns a field's offset into a stack offset: pid at -32 + 0 = -32, comm at -32 + 8 = -24,
  // cgroup at -32 + 24 = -8.
  constexpr auto kAt = [](std::size_t field) {
    return static_cast<std::int16_t>(kValue + static_cast<int>(field));
  };
  Program p;
  // The context arrives in r1, which the first helper call destroys; the cookie helper needs it
  // later.
  p.MovReg(kR6, kR1);
  p.Call(BPF_FUNC_get_current_pid_tgid);
  // The helper returns the thread group id in the upper half and the thread id in the lower; the
  // shift keeps the process's id, the one getpid() reports.
  p.RshImm(kR0, 32);
  p.Store64(kFp, kAt(offsetof(OwnerValue, pid)), kR0);
  p.Call(BPF_FUNC_get_current_cgroup_id);
  p.Store64(kFp, kAt(offsetof(OwnerValue, cgroup)), kR0);
  p.MovReg(kR1, kFp);
  p.AddImm(kR1, kAt(offsetof(OwnerValue, comm)));
  p.MovImm(kR2, 16);
  p.Call(BPF_FUNC_get_current_comm);
  p.MovReg(kR1, kR6);
  p.Call(BPF_FUNC_get_socket_cookie);
  p.Store64(kFp, kCookie, kR0);
  p.LoadMap(kR1, creators);
  p.MovReg(kR2, kFp);
  p.AddImm(kR2, kCookie);
  p.MovReg(kR3, kFp);
  p.AddImm(kR3, kValue);
  p.MovImm(kR4, BPF_ANY);
  p.Call(BPF_FUNC_map_update_elem);
  p.MovImm(kR0, 1);
  p.Exit();
  return p;
}

// connections[{ports, addresses}] = creators[cookie], from a context with the socket's ends
// (bpf_sock_ops and __sk_buff name them alike): for a sock_ops program, when a TCP socket
// connects (its local port chosen, in the connecting process); for a packet program, for every
// packet of a socket not recorded yet (UDP sockets among them, which have no connect event).
template <class Context>
Program ConnectionProgram(int creators, int connections) {
  constexpr bool kSockOps = std::is_same_v<Context, bpf_sock_ops>;
  // The key's 40 bytes end exactly where the cookie begins: ports at -48 and -44, local address at
  // -40, remote at -24, cookie at -8.
  constexpr std::int16_t kKey = -48;  // connectionKey at fp-48 .. fp-9; the cookie at fp-8
  Program p;
  p.MovReg(kR6, kR1);
  std::size_t not_connect = 0;
  if constexpr (kSockOps) {
    p.Load32(kR2, kR6, offsetof(bpf_sock_ops, op));
    not_connect = p.JumpIfImm(BPF_JNE, kR2, BPF_SOCK_OPS_TCP_CONNECT_CB);
  }
  p.MovReg(kR1, kR6);
  p.Call(BPF_FUNC_get_socket_cookie);
  p.Store64(kFp, -8, kR0);
  p.LoadMap(kR1, creators);
  p.MovReg(kR2, kFp);
  p.AddImm(kR2, -8);
  p.Call(BPF_FUNC_map_lookup_elem);
  // No creator is known for a socket made before the program was attached or whose entry was
  // evicted; nothing is recorded then. The verifier also demands this null test before the pointer
  // may be used.
  const std::size_t unknown = p.JumpIfImm(BPF_JEQ, kR0, 0);
  p.MovReg(kR7, kR0);

  constexpr auto kAt = [](std::size_t field) {
    return static_cast<std::int16_t>(kKey + static_cast<int>(field));
  };
  constexpr std::int16_t kLocal = kAt(offsetof(ConnectionKey, local));
  constexpr std::int16_t kRemote = kAt(offsetof(ConnectionKey, remote));
  p.Load32(kR2, kR6, offsetof(Context, family));
  // Any family other than AF_INET6 takes the IPv4 branch below.
  const std::size_t not_v6 = p.JumpIfImm(BPF_JNE, kR2, AF_INET6);
  for (std::int16_t i = 0; i < 4; ++i) {
    p.Load32(kR3, kR6, static_cast<std::int16_t>(offsetof(Context, local_ip6) + 4 * i));
    p.Store32(kFp, static_cast<std::int16_t>(kLocal + 4 * i), kR3);
    p.Load32(kR3, kR6, static_cast<std::int16_t>(offsetof(Context, remote_ip6) + 4 * i));
    p.Store32(kFp, static_cast<std::int16_t>(kRemote + 4 * i), kR3);
  }
  const std::size_t ports = p.Jump();
  p.Land(not_v6);
  // ::ffff:a.b.c.d: the third word's bytes are 00 00 ff ff, whatever the byte order.
  std::uint32_t mapped_word = 0;
  const std::uint8_t mapped[4] = {0, 0, 0xff, 0xff};
  std::memcpy(&mapped_word, mapped, 4);
  for (const std::int16_t base : {kLocal, kRemote}) {
    p.Store32Imm(kFp, base, 0);
    p.Store32Imm(kFp, static_cast<std::int16_t>(base + 4), 0);
    p.Store32Imm(kFp, static_cast<std::int16_t>(base + 8), static_cast<std::int32_t>(mapped_word));
  }
  p.Load32(kR3, kR6, offsetof(Context, local_ip4));
  p.Store32(kFp, static_cast<std::int16_t>(kLocal + 12), kR3);
  p.Load32(kR3, kR6, offsetof(Context, remote_ip4));
  p.Store32(kFp, static_cast<std::int16_t>(kRemote + 12), kR3);
  p.Land(ports);
  p.Load32(kR3, kR6, offsetof(Context, local_port));
  p.Store32(kFp, kAt(offsetof(ConnectionKey, local_port)), kR3);
  p.Load32(kR3, kR6, offsetof(Context, remote_port));
  p.Store32(kFp, kAt(offsetof(ConnectionKey, remote_port)), kR3);

  p.LoadMap(kR1, connections);
  p.MovReg(kR2, kFp);
  p.AddImm(kR2, kKey);
  p.MovReg(kR3, kR7);
  // A packet program meets the same socket again and again: its first record stands.
  p.MovImm(kR4, kSockOps ? BPF_ANY : BPF_NOEXIST);
  // The result is ignored and overwritten: failing to record, or finding an entry already there,
  // must not affect the socket's traffic.
  p.Call(BPF_FUNC_map_update_elem);
  if constexpr (kSockOps) p.Land(not_connect);
  p.Land(unknown);
  // Every path ends here with 1; for the packet program, 0 would drop the packet.
  p.MovImm(kR0, 1);
  p.Exit();
  return p;
}

// On failure the error carries the last non-empty line of the verifier's log, where the kernel
// usually puts its reason or summary. The attach type given here must be the one later passed to
// Attach.
Result<UniqueFd> LoadProgram(const Program& p, bpf_prog_type type, bpf_attach_type attach) {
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
  const long fd = BpfCall(BPF_PROG_LOAD, attr);
  if (fd < 0) {
    // Saved first, since building the string may change errno.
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

// The returned link is the attachment itself: closing its last descriptor detaches the program, so
// the tracer has to keep it.
Result<UniqueFd> Attach(int program, int cgroup, bpf_attach_type type) {
  bpf_attr attr{};
  attr.link_create.prog_fd = static_cast<std::uint32_t>(program);
  attr.link_create.target_fd = static_cast<std::uint32_t>(cgroup);
  attr.link_create.attach_type = type;
  const long fd = BpfCall(BPF_LINK_CREATE, attr);
  if (fd < 0) return Fail(SystemError("attach program"));
  return UniqueFd(static_cast<int>(fd));
}

// False for a missing key and for a failed call alike. The kernel reads as many key bytes as the
// map was created with: 8 for creators, 40 for connections.
bool Lookup(int map, const void* key, OwnerValue& value) {
  bpf_attr attr{};
  attr.map_fd = static_cast<std::uint32_t>(map);
  attr.key = reinterpret_cast<std::uintptr_t>(key);
  attr.value = reinterpret_cast<std::uintptr_t>(&value);
  return BpfCall(BPF_MAP_LOOKUP_ELEM, attr) == 0;
}

SocketTracer::Owner OwnerOf(const OwnerValue& v) {
  // A name filling all 16 bytes needs no terminator, hence the bounded length.
  return {static_cast<std::int32_t>(v.pid & 0xffffffff), std::string(v.comm, ::strnlen(v.comm, 16)),
          v.cgroup};
}

model::IPAddress AddressOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    return model::IPFromBytes(Bytes(reinterpret_cast<const std::uint8_t*>(&in), 4));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
  return model::IPFromBytes(Bytes(reinterpret_cast<const std::uint8_t*>(&in6), 16));
}

std::uint16_t PortOf(const sockaddr_storage& ss) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);  // same place in both
}

}  // namespace

Result<std::unique_ptr<SocketTracer>> SocketTracer::Start() {
  std::unique_ptr<SocketTracer> t(new SocketTracer);
  t->creators_ = TRY_WRAP(CreateMap(sizeof(std::uint64_t)), "socket tracer");
  t->connections_ = TRY_WRAP(CreateMap(sizeof(ConnectionKey)), "socket tracer");
  t->create_program_ = TRY_WRAP(LoadProgram(CreateProgram(t->creators_.Get()),
                                            BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE),
                                "socket tracer: socket program");
  t->connect_program_ = TRY_WRAP(
      LoadProgram(ConnectionProgram<bpf_sock_ops>(t->creators_.Get(), t->connections_.Get()),
                  BPF_PROG_TYPE_SOCK_OPS, BPF_CGROUP_SOCK_OPS),
      "socket tracer: connect program");
  const UniqueFd cgroup = TRY_WRAP(OpenCgroupRoot(), "socket tracer");
  t->create_link_ = TRY_WRAP(
      Attach(t->create_program_.Get(), cgroup.Get(), BPF_CGROUP_INET_SOCK_CREATE), "socket tracer");
  t->connect_link_ = TRY_WRAP(Attach(t->connect_program_.Get(), cgroup.Get(), BPF_CGROUP_SOCK_OPS),
                              "socket tracer");

  // The self-check: a loopback connection of this process must be found under its PID.
  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose a port; getsockname writes it back into loopback,
  // which connect then uses. No accept is needed, as the kernel completes the handshake from the
  // listen backlog.
  socklen_t length = sizeof loopback;
  if (!server.Valid() || !client.Valid() ||
      ::bind(server.Get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::listen(server.Get(), 1) != 0 ||
      ::getsockname(server.Get(), reinterpret_cast<sockaddr*>(&loopback), &length) != 0 ||
      ::connect(client.Get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    return Fail(Wrap(SystemError("loopback connection"), "socket tracer: self-check"));
  }
  sockaddr_storage local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  std::uint64_t cookie = 0;
  socklen_t cookie_length = sizeof cookie;
  if (::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(client.Get(), reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0 ||
      ::getsockopt(client.Get(), SOL_SOCKET, SO_COOKIE, &cookie, &cookie_length) != 0) {
    return Fail(Wrap(SystemError("read the connection's ends"), "socket tracer: self-check"));
  }
  // The helper reports the PID of the initial namespace while getpid() gives that of the caller's
  // own, so the two differ inside a PID namespace.
  const auto created = t->Creator(cookie);
  if (!created || created->pid != ::getpid()) {
    return Fail(MakeError(ErrorCode::kNotFound,
                          "socket tracer: self-check: the socket's creator was not recorded "
                          "under this process's PID (a PID namespace?)"));
  }
  // Tries both places the kernel may put the 16-bit remote port in its 32-bit field. The setting
  // that finds the connection stays for all later lookups.
  for (const bool shifted : {true, false}) {
    t->port_shifted_ = shifted;
    const auto connected =
        t->Connector(AddressOf(local), PortOf(local), AddressOf(remote), PortOf(remote));
    if (connected && connected->pid == ::getpid()) return t;
  }
  return Fail(MakeError(ErrorCode::kNotFound,
                        "socket tracer: self-check: the connection was not recorded"));
}

// Call after Start, whose maps the program shares and whose port setting Connector applies to its
// records too. The cgroup descriptor stays the caller's.
Status SocketTracer::TraceEgress(int cgroup) {
  egress_program_ =
      TRY_WRAP(LoadProgram(ConnectionProgram<__sk_buff>(creators_.Get(), connections_.Get()),
                           BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS),
               "socket tracer: packet program");
  egress_link_ =
      TRY_WRAP(Attach(egress_program_.Get(), cgroup, BPF_CGROUP_INET_EGRESS), "socket tracer");
  return Ok();
}

std::optional<SocketTracer::Owner> SocketTracer::Connector(const model::IPAddress& local,
                                                           std::uint16_t local_port,
                                                           const model::IPAddress& remote,
                                                           std::uint16_t remote_port) const {
  ConnectionKey key{};
  key.local_port = local_port;
  // Must rebuild the key bit for bit as the program wrote it. On a little-endian machine port 443
  // (0x01BB) becomes 0xBB01, and 0xBB010000 when shifted; the local port stays in host order.
  key.remote_port = htons(remote_port);
  if (port_shifted_) key.remote_port <<= 16;
  std::memcpy(key.local, local.bytes.data(), 16);
  std::memcpy(key.remote, remote.bytes.data(), 16);
  OwnerValue v{};
  if (!Lookup(connections_.Get(), &key, v)) return std::nullopt;
  return OwnerOf(v);
}

// The cookie is the value SO_COOKIE gives for the socket, the same one the program's helper
// returned.
std::optional<SocketTracer::Owner> SocketTracer::Creator(std::uint64_t cookie) const {
  OwnerValue v{};
  if (!Lookup(creators_.Get(), &cookie, v)) return std::nullopt;
  return OwnerOf(v);
}

}  // namespace vantrel::collector
