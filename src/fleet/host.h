// The machine a database belongs to, as the fleet tables key it: a stable id that outlives
// renames and reinstalls of vantrel, and the name people know it by.
#ifndef VANTREL_FLEET_HOST_H_
#define VANTREL_FLEET_HOST_H_

#include <string>

#include "base/error.h"

namespace vantrel::fleet {

struct Host {
  std::string id;    // /etc/machine-id on Linux, the hardware UUID on macOS
  std::string name;  // the host name
};

// This machine's id and name. Errors: kNotFound when the platform keeps no machine id (pass
// --host-id then).
Result<Host> ThisHost();

// The host name (gethostname); "unknown" when the system has none.
std::string HostName();

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_HOST_H_
