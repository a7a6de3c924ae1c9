/*
 * Runs RunAsFromSudo over a table of sudo variable triples and checks which of three outcomes each
 * gives: an error with its exact message, success without a user, or success with the ids to run
 * as.
 */
#include "cli/run_as.h"

#include <gtest/gtest.h>

namespace vantrel::cli {
namespace {

TEST(RunAsFromSudo, TakesTheInvokingUserAndRefusesWhatIsNotAnId) {
  struct Case {
    const char* uid;
    const char* gid;
    const char* user;
    bool ok;
    bool present;
    uid_t want_uid;
    gid_t want_gid;
    std::string error;
  };
  // 4294967295 is all digits yet refused: in a 32-bit uid_t it equals -1, which calls such as
  // setresuid read as "leave unchanged".
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, false, 0, 0, ""},  // not under sudo
      {"0", "0", "root", true, false, 0, 0, ""},           // sudo from root
      {"1000", "1000", "ann", true, true, 1000, 1000, ""},
      {"1000", "27", nullptr, true, true, 1000, 27, ""},
      {"", "1000", "ann", false, false, 0, 0, "SUDO_UID \"\" is not a user id"},
      {"10x", "1000", "ann", false, false, 0, 0, "SUDO_UID \"10x\" is not a user id"},
      {"-1", "1000", "ann", false, false, 0, 0, "SUDO_UID \"-1\" is not a user id"},
      {"4294967295", "1", "ann", false, false, 0, 0, "SUDO_UID \"4294967295\" is not a user id"},
      {"1000", nullptr, "ann", false, false, 0, 0, "SUDO_UID is set but SUDO_GID is not"},
      {"1000", " 1", "ann", false, false, 0, 0, "SUDO_GID \" 1\" is not a group id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid == nullptr ? "(unset)" : c.uid);
    const auto got = RunAsFromSudo(c.uid, c.gid, c.user);
    // ASSERT leaves the test on a mismatch, so error() below is never asked of a success, nor a
    // value of an error.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_EQ(got->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*got)->uid, c.want_uid);
      EXPECT_EQ((*got)->gid, c.want_gid);
    }
  }
}

}  // namespace
}  // namespace vantrel::cli
