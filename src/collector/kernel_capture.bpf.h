/* The maps and the per-packet logic of the kernel capture programs (restricted C for the BPF
 * target). Included by kernel_capture.bpf.c, the programs the capturer attaches, and by
 * kernel_capture_test.bpf.c, which drives the same packet logic from BPF_PROG_TEST_RUN, where
 * the kernel gives a packet only a stand-in socket.
 *
 * The packet programs see the skb from its network header on (cgroup_skb), for every local
 * socket; forwarded packets never reach them. */
#ifndef VANTREL_COLLECTOR_KERNEL_CAPTURE_BPF_H_
#define VANTREL_COLLECTOR_KERNEL_CAPTURE_BPF_H_

#include <linux/bpf.h>
#include <linux/in.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "collector/kernel_layout.h"

#define VT_AF_INET 2
#define VT_AF_INET6 10
#define VT_SOCK_STREAM 1
#define VT_SOCK_DGRAM 2
#define VT_EEXIST 17
/* Released sockets remembered, so that their late packets never start a connection. */
#define VT_RELEASED_REMEMBERED 16384

/* States of a TCP socket whose close the state callback reports (vt_tcp values). */
#define VT_TCP_ARMED 1u  /* its state callback is on */
#define VT_TCP_CLOSED 2u /* it has reached TCP_CLOSE and had its CLOSE sent */
#define VT_TCP_ACCEPTED 4u /* made by a listener, its owner copied from the listener's */

char LICENSE[] SEC("license") = "GPL";

/* Socket cookie -> the process that made the socket. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, VT_MAX_SOCKETS);
  __type(key, __u64);
  __type(value, struct vt_owner);
} vt_owners SEC(".maps");

/* A plain hash, not LRU: a connection that does not fit is counted as a loss, never evicted. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, VT_MAX_CONNECTIONS);
  __type(key, struct vt_conn_key);
  __type(value, struct vt_conn_stats);
} vt_conns SEC(".maps");

/* Connections user space has settled. User space cannot set a flag in vt_conns without racing
 * the kernel's counter updates, so it writes here; the next payload packet moves the mark into
 * the connection's flags and deletes the entry. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, VT_MAX_CONNECTIONS);
  __type(key, struct vt_conn_key);
  __type(value, __u32);
} vt_settled SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, VT_RELEASED_REMEMBERED);
  __type(key, __u64);
  __type(value, __u32);
} vt_released SEC(".maps");

/* The VT_TCP_* bits of a TCP socket whose state callback is armed, kept with the socket (and
 * gone with it). Such a socket gets its CLOSE at TCP_CLOSE, after its last packet, whether that
 * comes before or after its release (queued data, FIN and last ACKs go out after it), or with
 * no release at all (a connection its listener closed before accepting it). */
struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, __u32);
} vt_tcp SEC(".maps");

/* The owner of a listening TCP socket, kept with the socket. The kernel copies it to every
 * socket the listener makes for an incoming connection (BPF_F_CLONE), which no process creates
 * and so has no owner of its own. */
struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
  __type(key, int);
  __type(value, struct vt_owner);
} vt_listeners SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, VT_LOSS_COUNT);
  __type(key, __u32);
  __type(value, __u64);
} vt_losses SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, VT_RING_BYTES);
} vt_events SEC(".maps");

static __always_inline void vt_lose(__u32 what) {
  __u64 *count = bpf_map_lookup_elem(&vt_losses, &what);
  if (count) *count += 1; /* per CPU: no other writer */
}

static __always_inline int vt_tracked_socket(__u32 family, __u32 type, __u32 protocol) {
  if (family != VT_AF_INET && family != VT_AF_INET6) return 0;
  return (type == VT_SOCK_STREAM && protocol == IPPROTO_TCP) ||
         (type == VT_SOCK_DGRAM && protocol == IPPROTO_UDP);
}

static __always_inline void vt_emit_close(__u64 cookie) {
  struct vt_event *e = bpf_ringbuf_reserve(&vt_events, sizeof(*e), 0);
  if (!e) {
    vt_lose(VT_LOSS_RING);
    return;
  }
  __builtin_memset(e, 0, sizeof(*e));
  e->kind = VT_EVENT_CLOSE;
  e->time_ns = bpf_ktime_get_ns();
  e->key.cookie = cookie;
  bpf_ringbuf_submit(e, 0);
}

/* The headers of one packet, as parsed. */
struct vt_headers {
  __u8 src[16];
  __u8 dst[16];
  __u16 src_port;
  __u16 dst_port;
  __u8 protocol;
  __u8 tcp_flags;
  __u16 reserved;
  __u32 length; /* IP and transport headers */
};

static __always_inline void vt_mapped_v4(__u8 out[16], __u32 address) {
  __builtin_memset(out, 0, 10);
  out[10] = 0xff;
  out[11] = 0xff;
  __builtin_memcpy(out + 12, &address, 4);
}

/* IPv6 extension headers walked at most before the transport header. */
#define VT_MAX_EXTENSIONS 4

/* Fills `h` from the packet; -1 for anything but TCP or UDP over IP with its transport header
 * (later fragments included). */
static __always_inline int vt_parse(struct __sk_buff *skb, struct vt_headers *h) {
  __u8 version = 0;
  if (bpf_skb_load_bytes(skb, 0, &version, 1) < 0) return -1;
  __u32 offset = 0;
  __u8 next = 0;
  if ((version >> 4) == 4) {
    __u8 ip[20];
    if (bpf_skb_load_bytes(skb, 0, ip, sizeof(ip)) < 0) return -1;
    const __u32 ihl = (ip[0] & 0x0f) * 4;
    if (ihl < 20) return -1;
    if (((ip[6] & 0x1f) | ip[7]) != 0) return -1; /* not the first fragment */
    next = ip[9];
    __u32 saddr, daddr;
    __builtin_memcpy(&saddr, ip + 12, 4);
    __builtin_memcpy(&daddr, ip + 16, 4);
    vt_mapped_v4(h->src, saddr);
    vt_mapped_v4(h->dst, daddr);
    offset = ihl;
  } else if ((version >> 4) == 6) {
    __u8 ip[40];
    if (bpf_skb_load_bytes(skb, 0, ip, sizeof(ip)) < 0) return -1;
    next = ip[6];
    __builtin_memcpy(h->src, ip + 8, 16);
    __builtin_memcpy(h->dst, ip + 24, 16);
    offset = 40;
#pragma unroll
    for (int i = 0; i < VT_MAX_EXTENSIONS; i++) {
      __u8 ext[8];
      if (next == 0 || next == 43 || next == 60) { /* hop-by-hop, routing, destination */
        if (bpf_skb_load_bytes(skb, offset, ext, 2) < 0) return -1;
        next = ext[0];
        offset += ((__u32)ext[1] + 1) * 8;
      } else if (next == 44) { /* fragment */
        if (bpf_skb_load_bytes(skb, offset, ext, 8) < 0) return -1;
        if (((ext[2] << 8 | ext[3]) & 0xfff8) != 0) return -1;
        next = ext[0];
        offset += 8;
      }
    }
  } else {
    return -1;
  }
  if (next == IPPROTO_TCP) {
    __u8 tcp[14];
    if (bpf_skb_load_bytes(skb, offset, tcp, sizeof(tcp)) < 0) return -1;
    h->src_port = (__u16)(tcp[0] << 8 | tcp[1]);
    h->dst_port = (__u16)(tcp[2] << 8 | tcp[3]);
    h->tcp_flags = tcp[13];
    h->length = offset + (tcp[12] >> 4) * 4;
  } else if (next == IPPROTO_UDP) {
    __u8 udp[4];
    if (bpf_skb_load_bytes(skb, offset, udp, sizeof(udp)) < 0) return -1;
    h->src_port = (__u16)(udp[0] << 8 | udp[1]);
    h->dst_port = (__u16)(udp[2] << 8 | udp[3]);
    h->length = offset + 8;
  } else {
    return -1;
  }
  h->protocol = next;
  return 0;
}

/* The head every event about a packet's connection starts with. */
static __always_inline void vt_fill_head(struct vt_event *e, __u32 kind, __u64 now,
                                         const struct vt_conn_key *key,
                                         const struct vt_headers *h, __u8 direction,
                                         __u32 wire_length, __u64 sk_cgroup) {
  __builtin_memset(e, 0, sizeof(*e));
  e->kind = kind;
  e->time_ns = now;
  e->key = *key;
  if (direction == VT_OUT) {
    __builtin_memcpy(e->local, h->src, 16);
    e->local_port = h->src_port;
  } else {
    __builtin_memcpy(e->local, h->dst, 16);
    e->local_port = h->dst_port;
  }
  e->direction = direction;
  e->tcp_flags = h->tcp_flags;
  e->wire_length = wire_length;
  e->sk_cgroup = sk_cgroup;
}

static __always_inline void vt_emit_open(__u64 now, const struct vt_conn_key *key,
                                         const struct vt_headers *h, __u8 direction,
                                         __u32 wire_length, __u64 sk_cgroup) {
  struct vt_event *e = bpf_ringbuf_reserve(&vt_events, sizeof(*e), 0);
  if (!e) {
    vt_lose(VT_LOSS_RING);
    return;
  }
  vt_fill_head(e, VT_EVENT_OPEN, now, key, h, direction, wire_length, sk_cgroup);
  const struct vt_owner *owner = bpf_map_lookup_elem(&vt_owners, &key->cookie);
  if (owner) e->owner = *owner;
  bpf_ringbuf_submit(e, 0);
}

/* Copies the packet's first `length` bytes (at most `room`, a constant, so the verifier sees
 * the reservation bounded) after an event head. Returns 0 when done, -1 when the ring is full. */
#define VT_COPY_PACKET(skb, now, key, h, direction, length, sk_cgroup, room)                 \
  ({                                                                                       \
    int done_ = -1;                                                                        \
    __u32 n_ = (length);                                                                   \
    if (n_ > (room)) n_ = (room);                                                          \
    struct vt_event *e_ = bpf_ringbuf_reserve(&vt_events, sizeof(struct vt_event) + (room), 0); \
    if (e_) {                                                                              \
      vt_fill_head(e_, VT_EVENT_PACKET, now, key, h, direction, (skb)->len, sk_cgroup);   \
      if (n_ > 0 && bpf_skb_load_bytes(skb, 0, (void *)(e_ + 1), n_) < 0) n_ = 0;          \
      e_->length = n_;                                                                     \
      bpf_ringbuf_submit(e_, 0);                                                           \
      done_ = 0;                                                                           \
    }                                                                                      \
    done_;                                                                                 \
  })

static __always_inline void vt_emit_packet(struct __sk_buff *skb, __u64 now,
                                           const struct vt_conn_key *key,
                                           const struct vt_headers *h, __u8 direction,
                                           __u64 sk_cgroup) {
  /* Three sizes of reservation, so that a small packet takes little of the ring. */
  const __u32 length = skb->len;
  int result;
  if (length <= 512)
    result = VT_COPY_PACKET(skb, now, key, h, direction, length, sk_cgroup, 512);
  else if (length <= 1536)
    result = VT_COPY_PACKET(skb, now, key, h, direction, length, sk_cgroup, 1536);
  else
    result = VT_COPY_PACKET(skb, now, key, h, direction, length, sk_cgroup, VT_PACKET_MAX);
  if (result < 0) vt_lose(VT_LOSS_RING);
}

/* Counts one packet of the socket `cookie` to its connection and hands it over when it may
 * name the connection or is a DNS answer. */
static __always_inline void vt_count_packet(struct __sk_buff *skb, __u64 cookie, __u8 direction,
                                            __u64 sk_cgroup) {
  struct vt_headers h;
  __builtin_memset(&h, 0, sizeof(h));
  if (vt_parse(skb, &h) < 0) return;
  direction &= 1;

  struct vt_conn_key key;
  __builtin_memset(&key, 0, sizeof(key));
  key.cookie = cookie;
  if (direction == VT_OUT) {
    __builtin_memcpy(key.remote, h.dst, 16);
    key.remote_port = h.dst_port;
  } else {
    __builtin_memcpy(key.remote, h.src, 16);
    key.remote_port = h.src_port;
  }
  key.protocol = h.protocol;

  const __u64 now = bpf_ktime_get_ns();
  const __u32 wire_length = skb->len;
  struct vt_conn_stats *stats = bpf_map_lookup_elem(&vt_conns, &key);
  if (!stats) {
    /* A released socket's late packets (FIN, last ACKs) never start a connection. */
    if (bpf_map_lookup_elem(&vt_released, &cookie)) return;
    struct vt_conn_stats fresh;
    __builtin_memset(&fresh, 0, sizeof(fresh));
    fresh.first_ns = now;
    fresh.last_ns = now;
    const long made = bpf_map_update_elem(&vt_conns, &key, &fresh, BPF_NOEXIST);
    if (made == 0) {
      vt_emit_open(now, &key, &h, direction, wire_length, sk_cgroup);
    } else if (made != -VT_EEXIST) { /* EEXIST: another CPU made it first */
      vt_lose(VT_LOSS_CONNECTIONS);
      return;
    }
    stats = bpf_map_lookup_elem(&vt_conns, &key);
    if (!stats) return;
  }

  const __u32 payload = wire_length > h.length ? wire_length - h.length : 0;
  __sync_fetch_and_add(&stats->packets[direction], 1);
  __sync_fetch_and_add(&stats->bytes[direction], payload);
  if (stats->last_ns < now) stats->last_ns = now;
  if (payload == 0) return;

  int copy = direction == VT_IN && key.remote_port == 53; /* DNS answers, every one */
  if (!copy && !(stats->flags & VT_FLAG_SETTLED) && stats->copied[direction] < VT_FIRST_PACKETS) {
    if (bpf_map_lookup_elem(&vt_settled, &key)) {
      __sync_fetch_and_or(&stats->flags, VT_FLAG_SETTLED);
      bpf_map_delete_elem(&vt_settled, &key);
    } else {
      copy = __sync_fetch_and_add(&stats->copied[direction], 1) < VT_FIRST_PACKETS;
    }
  } else if (copy) {
    __sync_fetch_and_add(&stats->copied[direction], 1);
  }
  if (copy) vt_emit_packet(skb, now, &key, &h, direction, sk_cgroup);
}

#endif /* VANTREL_COLLECTOR_KERNEL_CAPTURE_BPF_H_ */
