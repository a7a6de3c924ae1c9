/* The records the kernel capture programs share with user space: the keys and values of their
 * maps and the events of their ring buffer. Included by the programs (restricted C, compiled
 * for the BPF target) and by the C++ side, which checks the sizes with static_assert; so only
 * fixed-width types, every field aligned, padding spelled out.
 *
 * What the programs do, in short: every internet socket made on the machine gets its owner
 * recorded at creation (by socket cookie); every packet of a local socket, in any network
 * namespace, is counted to its connection (socket cookie and remote end) in the kernel; only
 * the packets that can name a connection (the first payload packets each way) and DNS answers
 * are copied to user space, with an event when a connection is first seen and when its socket
 * is released. */
#ifndef VANTREL_COLLECTOR_KERNEL_LAYOUT_H_
#define VANTREL_COLLECTOR_KERNEL_LAYOUT_H_

#include <linux/types.h>

/* The names are C names, shared with the programs: the C++ naming rules do not apply. */
/* NOLINTBEGIN(readability-identifier-naming) */

/* Bytes of one packet copied to user space at most, from its network header on. */
#define VT_PACKET_MAX 4096
/* Payload packets each way copied per connection at most, unless user space settles it first. */
#define VT_FIRST_PACKETS 4
/* Entries of the owner and connection maps. */
#define VT_MAX_SOCKETS 65536
#define VT_MAX_CONNECTIONS 131072
/* Size of the ring buffer, in bytes (a power of two pages). */
#define VT_RING_BYTES (8 * 1024 * 1024)

enum vt_event_kind {
  VT_EVENT_OPEN = 1,   /* a connection's first packet: key, ends, owner */
  VT_EVENT_PACKET = 2, /* a packet that may name a connection, or a DNS answer */
  /* A socket is done: key.cookie only, the rest zero. Sent at its release; for a TCP socket
   * that has connected, at TCP_CLOSE instead, after its last packet (which may follow the
   * release, or come without one: a connection never accepted). A TCP socket that connects
   * again after a failed attempt may see OPEN again after its CLOSE. */
  VT_EVENT_CLOSE = 3,
};

enum vt_direction {
  VT_OUT = 0, /* sent by the socket */
  VT_IN = 1,  /* received by it */
};

/* Why something was not counted or not handed over; indices of the loss counters. */
enum vt_loss {
  VT_LOSS_RING = 0,       /* an event did not fit in the ring buffer */
  VT_LOSS_CONNECTIONS = 1, /* a new connection did not fit in its map: its packets go uncounted */
  VT_LOSS_SOCKETS = 2,    /* a new socket's owner did not fit in its map */
  VT_LOSS_COUNT = 3,
};

/* Connection flags (vt_conn_stats.flags). */
#define VT_FLAG_SETTLED 1u  /* user space has named it: no more payloads are copied */
#define VT_FLAG_RELEASED 2u /* its socket has been released */

/* Owner flags (vt_owner.flags). */
#define VT_OWNER_ACCEPTED 1u /* the socket was accepted: this is its listener's owner */

/* The process that made a socket, at creation; for an accepted socket, the one that made its
 * listener (when the listener was made after the programs were loaded). */
struct vt_owner {
  __u32 pid;       /* thread group id; 0 when not recorded */
  __u32 flags;     /* VT_OWNER_* */
  __u64 cgroup;    /* the creating process's cgroup v2 id */
  char comm[16];   /* the creating process's name (its main thread's), NUL-padded */
};

/* One connection: a socket and one remote end (an unconnected UDP socket has one per remote
 * address and port it talks to). Addresses are 16 bytes, IPv4 as ::ffff:a.b.c.d. */
struct vt_conn_key {
  __u64 cookie;      /* the socket's cookie */
  __u8 remote[16];
  __u16 remote_port; /* host order */
  __u8 protocol;     /* IPPROTO_TCP or IPPROTO_UDP */
  __u8 reserved[5];
};

/* What the kernel has counted of one connection. Times are CLOCK_MONOTONIC nanoseconds
 * (bpf_ktime_get_ns). Bytes are transport payload bytes: what the application sent and
 * received. */
struct vt_conn_stats {
  __u64 first_ns;
  __u64 last_ns;
  __u64 packets[2]; /* by vt_direction */
  __u64 bytes[2];
  __u32 copied[2];  /* payload packets copied to user space */
  __u32 flags;      /* VT_FLAG_* */
  __u32 reserved;
};

/* The head of every ring buffer event; a VT_EVENT_PACKET is followed by `length` bytes of the
 * packet from its network header on. */
struct vt_event {
  __u32 kind;        /* vt_event_kind */
  __u32 length;      /* bytes of packet that follow */
  __u64 time_ns;     /* CLOCK_MONOTONIC */
  struct vt_conn_key key;
  __u8 local[16];
  __u16 local_port;  /* host order */
  __u8 direction;    /* vt_direction of the packet (for OPEN, of the connection's first one) */
  __u8 tcp_flags;    /* of that packet; 0 for UDP */
  __u32 wire_length; /* the whole packet's length, from its network header */
  __u64 sk_cgroup;   /* the socket's cgroup v2 id as the packet path sees it; 0 when unknown */
  struct vt_owner owner; /* OPEN: the socket's owner as recorded at creation (pid 0: none) */
};

/* NOLINTEND(readability-identifier-naming) */

#ifdef __cplusplus
static_assert(sizeof(struct vt_owner) == 32);
static_assert(sizeof(struct vt_conn_key) == 32);
static_assert(sizeof(struct vt_conn_stats) == 64);
static_assert(sizeof(struct vt_event) == 112);
#endif

#endif /* VANTREL_COLLECTOR_KERNEL_LAYOUT_H_ */
