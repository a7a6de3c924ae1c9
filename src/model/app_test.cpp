/*
 * Checks which identity field decides the key, with rows where several fields are filled and rows
 * where one or none is.
 */
#include "model/app.h"

#include <gtest/gtest.h>

namespace vantrel::model {
namespace {

TEST(IdentityKeyTest, FirstRuleThatAppliesWins) {
  // Each App is filled by position, in the order of the struct's fields; since all are strings,
  // reordering them there would still compile and change what the rows mean.
  const struct {
    App app;
    const char* want;
  } cases[] = {
      {{"Editor", "org.sample.editor", "Dev", "/Applications/Editor.app", "TEAM1", "macos", ""},
       "bundle:org.sample.editor"},
      {{"tool", "", "Dev", "/usr/local/bin/tool", "TEAM1", "macos", ""}, "sig:TEAM1|tool"},
      {{"org.x (unverified)", "", "", "/usr/bin/python3", "", "linux", "org.x"},
       "unverified:org.x"},
      {{"org.x", "org.x", "", "/app/bin/x", "", "linux", "org.y"}, "bundle:org.x"},
      {{"tool", "", "", "/usr/local/bin/tool", "", "linux", ""}, "path:/usr/local/bin/tool"},
      {{"tool", "", "", "", "", "linux", ""}, "name:tool"},
      {{"", "", "", "", "", "linux", ""}, "name:"},
  };
  for (const auto& c : cases) EXPECT_EQ(IdentityKey(c.app), c.want);
}

}  // namespace
}  // namespace vantrel::model
