// The process and descriptor records of libproc that our files read (see
// cmake/darwin_decls/README.md). Only the members we name; not the platform's layout or values.
#pragma once
#include <netinet/in.h>
#include <stdint.h>

#define MAXCOMLEN 16
#define PROC_PIDPATHINFO_MAXSIZE 4096

#define PROC_PIDLISTFDS 1
#define PROC_PIDFDSOCKETINFO 3
#define PROX_FDTYPE_SOCKET 2

#define SOCKINFO_IN 1
#define SOCKINFO_TCP 2

#define INI_IPV4 0x1
#define INI_IPV6 0x2

struct proc_fdinfo {
  int32_t proc_fd;
  uint32_t proc_fdtype;
};

struct in4in6_addr {
  uint32_t i46a_pad32[3];
  struct in_addr i46a_addr4;
};

struct in_sockinfo {
  int insi_fport;
  int insi_lport;
  uint8_t insi_vflag;
  union {
    struct in4in6_addr ina_46;
    struct in6_addr ina_6;
  } insi_faddr;
  union {
    struct in4in6_addr ina_46;
    struct in6_addr ina_6;
  } insi_laddr;
};

struct tcp_sockinfo {
  struct in_sockinfo tcpsi_ini;
  int tcpsi_state;
};

struct socket_info {
  int soi_type;
  int soi_family;
  int soi_kind;
  union {
    struct in_sockinfo pri_in;
    struct tcp_sockinfo pri_tcp;
  } soi_proto;
};

struct socket_fdinfo {
  struct socket_info psi;
};
