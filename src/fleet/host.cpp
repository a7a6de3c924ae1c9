/*
 * Returns gethostname's answer; the buffer's last byte stays zero, so a cut-off name still ends.
 */
#include <unistd.h>

#include "fleet/host.h"

namespace vantrel::fleet {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

}  // namespace vantrel::fleet
