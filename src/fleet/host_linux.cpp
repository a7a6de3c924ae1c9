#include <fstream>
#include <string>

#include "base/strings.h"
#include "fleet/host.h"

namespace vantrel::fleet {

Result<Host> ThisHost() {
  // systemd's file, then the D-Bus copy that older systems keep.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line)) {
      const std::string id(TrimSpace(line));
      if (!id.empty() && id != "uninitialized") return Host{.id = id, .name = HostName()};
    }
  }
  return Fail(Error("this machine has no /etc/machine-id (give --host-id)", ErrorCode::kNotFound));
}

}  // namespace vantrel::fleet
