/*
 * Runs ioreg and cuts the quoted value after the UUID key out of its text; a failed command and
 * unexpected output both end in the same error.
 */
#include <string>

#include "base/exec.h"
#include "base/strings.h"
#include "fleet/host.h"

namespace vantrel::fleet {

// The hardware UUID, from the I/O registry's platform expert:
//   "IOPlatformUUID" = "564D1A2B-...."
Result<Host> ThisHost() {
  const auto out = RunProgram({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
                              std::chrono::seconds(5));
  if (out) {
    const std::string& text = out->out;
    const auto key = text.find("\"IOPlatformUUID\"");
    if (key != std::string::npos) {
      // Searching from the equals sign skips the key's own closing quote. If there is none, npos
      // carries through both searches.
      const auto open = text.find('"', text.find('=', key));
      const auto close = open == std::string::npos ? open : text.find('"', open + 1);
      if (close != std::string::npos) {
        return Host{.id = text.substr(open + 1, close - open - 1), .name = HostName()};
      }
    }
  }
  return Fail(Error("cannot read this Mac's hardware UUID (give --host-id)", ErrorCode::kNotFound));
}

}  // namespace vantrel::fleet
