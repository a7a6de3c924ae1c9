/*
 * Hands the caller's callbacks straight to fopencookie, with no adapter.
 */
#include "collector/callback_stream.h"

namespace vantrel::collector {

std::FILE* OpenCallbackStream(void* cookie, StreamRead read, StreamClose close) {
  // Without a seek function, fseek fails, as on a pipe.
  return ::fopencookie(cookie, "rb",
                       {.read = read, .write = nullptr, .seek = nullptr, .close = close});
}

}  // namespace vantrel::collector
