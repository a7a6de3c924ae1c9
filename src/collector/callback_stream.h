// A read-only stdio stream whose reads go to a function of our own: how a replay reads a pipe
// so that a stop ends the wait for its writer.
#ifndef VANTREL_COLLECTOR_CALLBACK_STREAM_H_
#define VANTREL_COLLECTOR_CALLBACK_STREAM_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace vantrel::collector {

// Reads at most `size` bytes into `buf`: the number read, 0 at the end, -1 on an error (errno
// set).
using StreamRead = ssize_t (*)(void* cookie, char* buf, std::size_t size);
// Releases what the stream read from; 0 or -1 (errno set).
using StreamClose = int (*)(void* cookie);

// A stream ("rb") over `read` and `close`, each called with `cookie`, which must outlive the
// stream; fclose calls `close`. Null where the platform cannot make one (macOS for now) or it
// could not be made: the caller then reads the file as it would any other.
std::FILE* OpenCallbackStream(void* cookie, StreamRead read, StreamClose close);

}  // namespace vantrel::collector

#endif  // VANTREL_COLLECTOR_CALLBACK_STREAM_H_
