/* The kernel capture programs, attached to the root of the cgroup v2 hierarchy: the owner of
 * every internet socket at creation, and of an accepted one its listener's (the sockops listen
 * and passive-established callbacks); its CLOSE at release or, for a connected TCP socket, at
 * TCP_CLOSE (the sockops state callback), so that it follows the last packet; and every packet
 * of a local socket counted to its connection (kernel_capture.bpf.h). */
#include "collector/kernel_capture.bpf.h"

#include <bpf/bpf_core_read.h>

/* The fields of the kernel's task_struct read here, placed by libbpf from the running kernel's
 * type information at load time (CO-RE), so that no layout is assumed at build time. */
struct task_struct___vt {
  struct task_struct___vt *group_leader;
  char comm[16];
} __attribute__((preserve_access_index));

SEC("cgroup/sock_create")
int vt_sock_create(struct bpf_sock *sk) {
  if (!vt_tracked_socket(sk->family, sk->type, sk->protocol)) return 1;
  __u64 cookie = bpf_get_socket_cookie(sk);
  struct vt_owner owner;
  __builtin_memset(&owner, 0, sizeof(owner));
  owner.pid = bpf_get_current_pid_tgid() >> 32;
  owner.cgroup = bpf_get_current_cgroup_id();
  /* The process's name is its main thread's; a socket made on another thread (a resolver's)
   * names the process all the same. */
  struct task_struct___vt *task = (struct task_struct___vt *)bpf_get_current_task();
  struct task_struct___vt *leader = BPF_CORE_READ(task, group_leader);
  if (!leader || bpf_probe_read_kernel_str(owner.comm, sizeof(owner.comm), leader->comm) < 0)
    bpf_get_current_comm(owner.comm, sizeof(owner.comm));
  if (bpf_map_update_elem(&vt_owners, &cookie, &owner, BPF_ANY) != 0) vt_lose(VT_LOSS_SOCKETS);
  return 1;
}

SEC("cgroup/sock_release")
int vt_sock_release(struct bpf_sock *sk) {
  if (!vt_tracked_socket(sk->family, sk->type, sk->protocol)) return 1;
  __u64 cookie = bpf_get_socket_cookie(sk);
  __u32 one = 1;
  bpf_map_update_elem(&vt_released, &cookie, &one, BPF_ANY);
  bpf_map_delete_elem(&vt_owners, &cookie);
  /* A TCP socket with its state callback on gets its CLOSE at TCP_CLOSE (sent already, or to
   * come after its last packets). */
  if (sk->protocol == IPPROTO_TCP && bpf_sk_storage_get(&vt_tcp, sk, 0, 0)) return 1;
  vt_emit_close(cookie);
  return 1;
}

/* A socket accepted from a listener is never created by a process: it takes the owner of its
 * listener, which the kernel copied to it with the listener's vt_listeners entry. A listener
 * made before the programs were loaded has none to give; its sockets stay without an owner. */
static __always_inline void vt_take_listener_owner(struct bpf_sock_ops *ops, struct bpf_sock *sk,
                                                   __u32 *state) {
  const struct vt_owner *listener = bpf_sk_storage_get(&vt_listeners, sk, 0, 0);
  if (!listener || listener->pid == 0) return;
  struct vt_owner owner = *listener;
  owner.flags |= VT_OWNER_ACCEPTED;
  __u64 cookie = bpf_get_socket_cookie(ops);
  if (bpf_map_update_elem(&vt_owners, &cookie, &owner, BPF_ANY) != 0) {
    vt_lose(VT_LOSS_SOCKETS);
    return;
  }
  /* The entry goes at TCP_CLOSE too: an accepted socket its listener closed before accepting
   * it is never released. */
  __sync_fetch_and_or(state, VT_TCP_ACCEPTED);
}

SEC("sockops")
int vt_sock_ops(struct bpf_sock_ops *ops) {
  if (ops->family != VT_AF_INET && ops->family != VT_AF_INET6) return 1;
  struct bpf_sock *sk = ops->sk;
  if (!sk) return 1;
  switch (ops->op) {
    case BPF_SOCK_OPS_TCP_LISTEN_CB: {
      __u64 cookie = bpf_get_socket_cookie(ops);
      struct vt_owner *owner = bpf_map_lookup_elem(&vt_owners, &cookie);
      if (!owner) break;
      struct vt_owner *kept = bpf_sk_storage_get(&vt_listeners, sk, 0,
                                                 BPF_SK_STORAGE_GET_F_CREATE);
      if (!kept) {
        vt_lose(VT_LOSS_SOCKETS);
        break;
      }
      *kept = *owner;
      break;
    }
    case BPF_SOCK_OPS_TCP_CONNECT_CB:
    case BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB:
    case BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB: {
      __u32 *state = bpf_sk_storage_get(&vt_tcp, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
      if (!state) break;
      /* A socket may connect again after a failed attempt: that connection gets a CLOSE too. */
      *state = VT_TCP_ARMED;
      bpf_sock_ops_cb_flags_set(ops, ops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
      if (ops->op == BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB) vt_take_listener_owner(ops, sk, state);
      break;
    }
    case BPF_SOCK_OPS_STATE_CB: {
      if (ops->args[1] != BPF_TCP_CLOSE) break;
      __u32 *state = bpf_sk_storage_get(&vt_tcp, sk, 0, 0);
      if (!state) break;
      const __u32 was = __sync_fetch_and_or(state, VT_TCP_CLOSED);
      if (!(was & VT_TCP_CLOSED)) {
        __u64 cookie = bpf_get_socket_cookie(ops);
        if (was & VT_TCP_ACCEPTED) bpf_map_delete_elem(&vt_owners, &cookie);
        vt_emit_close(cookie);
      }
      break;
    }
    default:
      break;
  }
  return 1;
}

/* The packet of a full internet socket: listeners are left out (each handshake would leave them
 * a connection that is never released), and so are request and time-wait sockets and the
 * kernel's own reply sockets (raw). */
static __always_inline int vt_on_packet(struct __sk_buff *skb, __u8 direction) {
  struct bpf_sock *sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk) return 1;
  if (!vt_tracked_socket(sk->family, sk->type, sk->protocol)) return 1;
  if (sk->protocol == IPPROTO_TCP && sk->state == BPF_TCP_LISTEN) return 1;
  vt_count_packet(skb, bpf_get_socket_cookie(skb), direction, bpf_sk_cgroup_id(sk));
  return 1;
}

SEC("cgroup_skb/egress")
int vt_egress(struct __sk_buff *skb) { return vt_on_packet(skb, VT_OUT); }

SEC("cgroup_skb/ingress")
int vt_ingress(struct __sk_buff *skb) { return vt_on_packet(skb, VT_IN); }
