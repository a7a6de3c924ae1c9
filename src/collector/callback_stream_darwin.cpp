// macOS has funopen, whose read function takes and returns int: until an adapter is written,
// a replay reads a pipe through an ordinary stream, and a stop waits for the pipe's next data
// or its end.
#include "collector/callback_stream.h"

namespace vantrel::collector {

std::FILE* OpenCallbackStream(void*, StreamRead, StreamClose) { return nullptr; }

}  // namespace vantrel::collector
