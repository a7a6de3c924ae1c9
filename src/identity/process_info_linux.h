// The parts of Linux process information that read text a process controls, kept apart so they
// can be tested on their own.
#ifndef VANTREL_IDENTITY_PROCESS_INFO_LINUX_H_
#define VANTREL_IDENTITY_PROCESS_INFO_LINUX_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vantrel::identity {

// Reads a regular file of at most `limit` bytes (the rest is cut); empty on any failure. The
// path may lie inside another process's root, so a link or a FIFO planted there is refused
// rather than followed or waited on.
std::string ReadRegularFile(const std::string& path, std::size_t limit);

// The kernel keeps at most this many characters of a process's name (comm).
inline constexpr std::size_t kCommLength = 15;

// The full name of a process whose kernel name is `comm`: when comm is cut at kCommLength and
// is a prefix of the executable's base name or else of argv[0]'s base name, that base name;
// otherwise comm itself.
std::string FullProcessName(std::string_view comm, std::string_view exe, std::string_view argv0);

// The application id of a flatpak sandbox from its .flatpak-info text (key "name" of the
// [Application] group); empty when there is none.
std::string FlatpakAppId(std::string_view info);

// The snap name from a process's /proc/PID/cgroup text (a "snap.<name>.<app>...scope" or
// ".service" group); empty when the process runs in no snap.
std::string SnapName(std::string_view cgroup);

// A process's executable: the file the kernel runs (device and inode, which no one can fake) and
// the path the kernel gives for it, as seen from the process's own mount namespace (which its
// user may have arranged at will).
struct ExeFile {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

// Whether `exe` is a file of the flatpak application `app_id` deployed in the system
// installation `installation`: the sandbox shows the deployment's files folder at /app, so
// `exe.path` must be /app/REST and <installation>/app/<app_id>/<arch>/<branch>/<commit>/files/REST
// the same file (device and inode) for one of the deployments. That file and every folder on
// the way to it must be reached without symbolic links and be root's alone (owned by root and
// writable by no one else, or a sticky folder of root's), so no other user can have placed it.
bool ExeOfFlatpakApp(const ExeFile& exe, std::string_view app_id,
                     const std::string& installation = "/var/lib/flatpak");

// Whether `exe` is a file of the snap `name`: `exe.path` is /snap/<name>/REST and
// <snaps>/<name>/REST is the same file, by the rules of ExeOfFlatpakApp. Snaps are root's
// read-only images mounted there.
bool ExeOfSnap(const ExeFile& exe, std::string_view name, const std::string& snaps = "/snap");

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_PROCESS_INFO_LINUX_H_
