/*
 * Works out which user stands behind a sudo call from the texts of its variables, and which groups
 * that user belongs to. RunAsFromSudo yields no value when there is nobody to switch to and an
 * error when the variables are malformed; SupplementaryGroups takes the RunAs it produced.
 */
#include "cli/run_as.h"

#include <grp.h>
#include <pwd.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "base/strings.h"

namespace vantrel::cli {
namespace {

// A whole decimal id below the "no id" value (uid_t(-1)).
std::optional<std::uint32_t> ParseId(const char* text) {
  const char* end = text + std::strlen(text);
  std::uint32_t id = 0;
  auto [p, ec] = std::from_chars(text, end, id);
  // Comparing p with end refuses trailing text such as 1000x; signs and leading spaces already
  // fail in from_chars, as does a number beyond 32 bits.
  if (ec != std::errc() || p != end || p == text ||
      id == std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

Result<std::optional<RunAs>> RunAsFromSudo(const char* sudo_uid, const char* sudo_gid,
                                           const char* sudo_user) {
  if (sudo_uid == nullptr) return std::optional<RunAs>();
  const std::optional<std::uint32_t> uid = ParseId(sudo_uid);
  if (!uid) {
    return Fail(
        MakeError(ErrorCode::kInvalidArgument, "SUDO_UID {} is not a user id", Quote(sudo_uid)));
  }
  if (sudo_gid == nullptr) {
    return Fail(MakeError(ErrorCode::kInvalidArgument, "SUDO_UID is set but SUDO_GID is not"));
  }
  const std::optional<std::uint32_t> gid = ParseId(sudo_gid);
  if (!gid) {
    return Fail(
        MakeError(ErrorCode::kInvalidArgument, "SUDO_GID {} is not a group id", Quote(sudo_gid)));
  }
  // Root called sudo itself, so there is no other user. This follows the checks, so a malformed
  // SUDO_GID is an error even then.
  if (*uid == 0) return std::optional<RunAs>();
  return std::optional<RunAs>(RunAs{*uid, *gid, sudo_user != nullptr ? sudo_user : ""});
}

std::vector<gid_t> SupplementaryGroups(const RunAs& who) {
  std::string user = who.user;
  if (user.empty()) {
    if (const passwd* pw = ::getpwuid(who.uid); pw != nullptr) user = pw->pw_name;
  }
  if (user.empty()) return {who.gid};
  std::vector<gid_t> groups(64);
  for (int round = 0; round < 4; ++round) {
    int n = static_cast<int>(groups.size());
    // A negative result means the buffer was too small. On Linux n then holds the number needed:
    // with 100 groups, 64 slots fail, the buffer grows to 116 and the second round succeeds.
    if (::getgrouplist(user.c_str(), who.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    groups.resize(static_cast<std::size_t>(n) + 16);
  }
  // After four failed rounds the primary group alone is returned.
  return {who.gid};
}

}  // namespace vantrel::cli
