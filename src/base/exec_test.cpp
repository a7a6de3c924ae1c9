/*
 * Runs common Unix programs for real to check what RunProgram captures, what it passes on and how
 * it enforces its time-out.
 */
#include "base/exec.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using std::chrono::milliseconds;

TEST(ExecTest, CapturesOutputAndExitCode) {
  auto r = RunProgram({"sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"}, milliseconds(5000));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(ExecTest, ArgumentsAreNotInterpretedByAShell) {
  // printf receives the text as a single argument and returns it unchanged; a shell would have run
  // both substitutions.
  auto r = RunProgram({"printf", "%s", "$(echo no); `id`"}, milliseconds(5000));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "$(echo no); `id`");
}

TEST(ExecTest, StandardInputIsEmpty) {
  auto r = RunProgram({"cat"}, milliseconds(5000));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");
}

TEST(ExecTest, TimeOutKillsTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunProgram({"sleep", "10"}, milliseconds(200));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kTimeout);
  // Five seconds leaves room for a slow machine yet stays well short of the ten the program would
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ExecTest, TimeOutHoldsWhenOutputIsClosedEarly) {
  // With both outputs closed the read loop ends early, so the deadline has to hold in the loop
  // that waits for the exit status.
  auto r = RunProgram({"sh", "-c", "exec >&- 2>&-; sleep 10"}, milliseconds(200));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kTimeout);
}

TEST(ExecTest, MissingProgram) {
  auto r = RunProgram({"/nonexistent/program"}, milliseconds(1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "run \"/nonexistent/program\": No such file or directory");
  EXPECT_EQ(r.error().Code(), ErrorCode::kNotFound);
}

}  // namespace
}  // namespace vantrel
