// The parts of Linux process information that read text a process controls, kept apart so they
// can be tested on their own.
#ifndef VANTREL_IDENTITY_PROCESS_INFO_LINUX_H_
#define VANTREL_IDENTITY_PROCESS_INFO_LINUX_H_

#include <string>
#include <string_view>

namespace vantrel::identity {

// The kernel keeps at most this many characters of a process's name (comm).
inline constexpr std::size_t kCommLength = 15;

// The full name of a process whose kernel name is `comm`: when comm is cut at kCommLength and
// is a prefix of the executable's base name or else of argv[0]'s base name, that base name;
// otherwise comm itself.
std::string fullProcessName(std::string_view comm, std::string_view exe, std::string_view argv0);

// The application id of a flatpak sandbox from its .flatpak-info text (key "name" of the
// [Application] group); empty when there is none.
std::string flatpakAppID(std::string_view info);

// The snap name from a process's /proc/PID/cgroup text (a "snap.<name>.<app>...scope" or
// ".service" group); empty when the process runs in no snap.
std::string snapName(std::string_view cgroup);

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_PROCESS_INFO_LINUX_H_
