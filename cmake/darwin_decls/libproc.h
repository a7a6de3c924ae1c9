// libproc's process queries that our files call (see cmake/darwin_decls/README.md).
#pragma once
#include <stdint.h>
#include <sys/proc_info.h>
#include <sys/types.h>
#ifdef __cplusplus
extern "C" {
#endif
// The buffer size is given in bytes, but the result counts pids.
int proc_listallpids(void* buffer, int buffersize);
// Returns bytes filled, so divide by the record size to count PROC_PIDLISTFDS entries; zero or
// less means failure.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int buffersize);
int proc_name(int pid, void* buffer, uint32_t buffersize);
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
#ifdef __cplusplus
}
#endif
