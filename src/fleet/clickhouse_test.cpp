#include "fleet/clickhouse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/base_testing.h"

namespace vantrel::fleet {
namespace {

using vantrel::testing::EnvGuard;

TargetSources FromCommandLine(std::string url, std::string password_file = {}) {
  TargetSources sources;
  sources.url = std::move(url);
  sources.password_file = std::move(password_file);
  return sources;
}

TEST(ResolveTargetTest, ParsesURLs) {
  const EnvGuard url(std::string(kURLEnv).c_str(), nullptr);
  const EnvGuard password(std::string(kPasswordEnv).c_str(), nullptr);
  struct Case {
    std::string url;
    std::string base, database, user, display;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/", "default", "",
       "http://127.0.0.1:8123/default"},
      {"https://ops@ch.example:8443/fleet/", "https://ch.example:8443/", "fleet", "ops",
       "https://ops@ch.example:8443/fleet"},
      {"HTTP://[::1]:8123/db", "http://[::1]:8123/", "db", "", "http://[::1]:8123/db"},
  };
  for (const Case& c : cases) {
    const auto target = ResolveTarget(FromCommandLine(c.url));
    ASSERT_TRUE(target) << c.url << ": " << target.error().Message();
    EXPECT_EQ(target->base, c.base) << c.url;
    EXPECT_EQ(target->database, c.database) << c.url;
    EXPECT_EQ(target->user, c.user) << c.url;
    EXPECT_EQ(target->Display(), c.display) << c.url;
    EXPECT_EQ(target->password, "");
  }
}

TEST(ResolveTargetTest, RefusesWhatItMustNotUse) {
  const EnvGuard url(std::string(kURLEnv).c_str(), nullptr);
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"", "no ClickHouse URL"},
      {"ftp://host/", "must start with http:// or https://"},
      {"http://host:8123/a/b", "must be a database name"},
      {"http://ops:secret@host:8123/", "a password in the URL shows in every user's ps"},
  };
  for (const auto& c : cases) {
    const auto target = ResolveTarget(FromCommandLine(c.url));
    ASSERT_FALSE(target) << c.url;
    EXPECT_EQ(target.error().Code(), ErrorCode::kInvalidArgument);
    EXPECT_NE(target.error().Message().find(c.message), std::string::npos)
        << target.error().Message();
    EXPECT_EQ(target.error().Message().find("secret"), std::string::npos);
  }
}

TEST(ResolveTargetTest, TakesThePasswordFromTheEnvironmentOrAPrivateFile) {
  {
    const EnvGuard url(std::string(kURLEnv).c_str(), "http://ops:from-url@host:8123/");
    const auto target = ResolveTarget({});
    ASSERT_TRUE(target) << target.error().Message();
    EXPECT_EQ(target->user, "ops");
    EXPECT_EQ(target->password, "from-url");
    EXPECT_EQ(target->Display().find("from-url"), std::string::npos);
  }
  {
    const EnvGuard password(std::string(kPasswordEnv).c_str(), "from-env");
    const auto target = ResolveTarget(FromCommandLine("http://ops@host:8123/"));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->password, "from-env");
  }
  const std::string path = ::testing::TempDir() + "/fleet-password";
  std::ofstream(path) << "from-file\nignored\n";
  ::chmod(path.c_str(), 0644);
  const auto open = ResolveTarget(FromCommandLine("http://ops@host/", path));
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Message().find("can be read by others"), std::string::npos);
  ::chmod(path.c_str(), 0600);
  const auto target = ResolveTarget(FromCommandLine("http://ops@host/", path));
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->password, "from-file");
  std::remove(path.c_str());
}

TEST(ClickHouseTest, UnreachableServerIsOneLine) {
  const EnvGuard url(std::string(kURLEnv).c_str(), nullptr);
  // The discard port: nothing listens there.
  auto target = ResolveTarget(FromCommandLine("http://127.0.0.1:9/"));
  ASSERT_TRUE(target);
  ClickHouse server(*target, std::chrono::seconds(5));
  const auto answer = server.Run("SELECT 1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Code(), ErrorCode::kIO);
  EXPECT_NE(answer.error().Message().find("cannot reach ClickHouse at http://127.0.0.1:9/default"),
            std::string::npos)
      << answer.error().Message();
  EXPECT_EQ(answer.error().Message().find('\n'), std::string::npos);
}

TEST(SqlStringTest, EscapesQuotesAndControls) {
  EXPECT_EQ(SqlString("it's"), "'it\\'s'");
  EXPECT_EQ(SqlString("a\\b\nc"), "'a\\\\b\\nc'");
}

}  // namespace
}  // namespace vantrel::fleet
