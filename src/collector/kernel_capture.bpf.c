/* The kernel capture programs, attached to the root of the cgroup v2 hierarchy: the owner of
 * every internet socket at creation, its release, the TCP close that follows its last packet,
 * and every packet of a local socket counted to its connection (kernel_capture.bpf.h). */
#include "collector/kernel_capture.bpf.h"

SEC("cgroup/sock_create")
int vt_sock_create(struct bpf_sock *sk) {
  if (!vt_tracked_socket(sk->family, sk->type, sk->protocol)) return 1;
  __u64 cookie = bpf_get_socket_cookie(sk);
  struct vt_owner owner;
  __builtin_memset(&owner, 0, sizeof(owner));
  owner.pid = bpf_get_current_pid_tgid() >> 32;
  owner.cgroup = bpf_get_current_cgroup_id();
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
  if (sk->protocol == IPPROTO_TCP) {
    __u32 *state = bpf_map_lookup_elem(&vt_tcp, &cookie);
    if (state) {
      /* A connected TCP socket still sends and receives after its release (queued data, FIN,
       * last ACKs): the state callback sends its CLOSE at TCP_CLOSE, unless that came first. */
      if (!(__sync_fetch_and_or(state, VT_TCP_RELEASED) & VT_TCP_CLOSED)) return 1;
      bpf_map_delete_elem(&vt_tcp, &cookie);
    }
  }
  vt_emit_close(cookie);
  return 1;
}

SEC("sockops")
int vt_sock_ops(struct bpf_sock_ops *ops) {
  if (ops->family != VT_AF_INET && ops->family != VT_AF_INET6) return 1;
  switch (ops->op) {
    case BPF_SOCK_OPS_TCP_CONNECT_CB:
    case BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB:
    case BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB: {
      __u64 cookie = bpf_get_socket_cookie(ops);
      __u32 state = 0;
      /* A socket may connect again after a failed attempt: its state starts afresh. */
      const __u64 flag = ops->op == BPF_SOCK_OPS_TCP_CONNECT_CB ? BPF_ANY : BPF_NOEXIST;
      const long made = bpf_map_update_elem(&vt_tcp, &cookie, &state, flag);
      if (made == 0 || made == -VT_EEXIST) {
        bpf_sock_ops_cb_flags_set(ops, ops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
      }
      break;
    }
    case BPF_SOCK_OPS_STATE_CB: {
      if (ops->args[1] != BPF_TCP_CLOSE) break;
      __u64 cookie = bpf_get_socket_cookie(ops);
      __u32 *state = bpf_map_lookup_elem(&vt_tcp, &cookie);
      if (!state) break;
      if (__sync_fetch_and_or(state, VT_TCP_CLOSED) & VT_TCP_RELEASED) {
        bpf_map_delete_elem(&vt_tcp, &cookie);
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
