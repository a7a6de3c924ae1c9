// The dynamic linker's query for the running program's path (see cmake/darwin_decls/README.md).
#pragma once
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
// Copies the program's path into buf; returns 0, or -1 with *bufsize set to the size needed.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif
