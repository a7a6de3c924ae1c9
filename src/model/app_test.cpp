/*
 * Checks how an application's key and shown name are chosen, with tables that pair an App with the
 * texts expected for it. The first table sets competing identities against each other to fix their
 * order. The Linux table runs each App through both IdentityKey and DisplayName, which must agree
 * on when a unit stands for the application; the last test covers the file name matching behind
 * that decision.
 */
#include "model/app.h"

#include <gtest/gtest.h>

namespace vantrel::model {
namespace {

TEST(IdentityKeyTest, FirstRuleThatAppliesWins) {
  // The braces fill App in declaration order, from name to claimed_id. These are all strings, so a
  // field inserted among them would shift the values without a compile error.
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

// An application of Linux with the facts its cgroup gave.
App LinuxApp(std::string exe, std::string unit, bool system_unit, std::string bundle = "",
             std::string claimed = "") {
  App app;
  app.exe_path = std::move(exe);
  app.platform = "linux";
  app.unit = std::move(unit);
  app.system_unit = system_unit;
  app.bundle_id = std::move(bundle);
  app.claimed_id = std::move(claimed);
  return app;
}

TEST(IdentityKeyTest, SystemUnitNamesOnlyASharedInterpreter) {
  // DisplayName cuts from the right while digits follow a dot and a digit precedes it: perl5.36.0
  // becomes perl5.36, then perl5. The name tool.1 stays whole because a letter precedes its dot,
  // and .5 because its dot comes first.
  const struct {
    App app;
    // Shown just when no id, unit or file name exists, as in the row with an empty path.
    const char* process;
    std::string key;
    const char* name;
  } cases[] = {
      {LinuxApp("/usr/bin/python3.11", "backup.service", true), "python3", "unit:backup.service",
       "backup.service"},
      {LinuxApp("/usr/bin/bash", "backup.service", true), "backup.sh", "unit:backup.service",
       "backup.service"},
      {LinuxApp("/usr/bin/python3.11", "", false), "python3", "path:/usr/bin/python3.11",
       "python3"},
      {LinuxApp("/usr/bin/python3.11", "session-2.scope", true), "python3",
       "path:/usr/bin/python3.11", "python3"},
      {LinuxApp("/usr/bin/python3.11", "backup.service", false), "python3",
       "path:/usr/bin/python3.11", "python3"},
      {LinuxApp("/usr/sbin/nginx", "nginx.service", true), "nginx", "path:/usr/sbin/nginx",
       "nginx"},
      {LinuxApp("/usr/bin/python3.11", "app-x.scope", false, "org.example.Editor"), "python3",
       "bundle:org.example.Editor", "org.example.Editor"},
      {LinuxApp("/usr/bin/python3.11", "backup.service", true, "", "org.x"), "python3",
       "unverified:org.x", "org.x (unverified)"},
      // The name is the executable's, unless the process's is that name or a short form of it.
      {LinuxApp("/usr/bin/dig", "", false), "isc-net-0000", "path:/usr/bin/dig", "dig"},
      {LinuxApp("/usr/sbin/nginx", "", false), "nginx: worker process", "path:/usr/sbin/nginx",
       "nginx"},
      {LinuxApp("/tmp/x/curl", "", false), "curl", "path:/tmp/x/curl", "curl"},
      {LinuxApp("/usr/lib/jvm/bin/java", "", false), "", "path:/usr/lib/jvm/bin/java", "java"},
      {LinuxApp("/usr/bin/python3.11", "", false), "isc-net-0000", "path:/usr/bin/python3.11",
       "python3"},
      {LinuxApp("/usr/bin/perl5.36.0", "", false), "perl", "path:/usr/bin/perl5.36.0", "perl5"},
      {LinuxApp("/opt/x/tool.1", "", false), "tool", "path:/opt/x/tool.1", "tool.1"},
      {LinuxApp("/opt/x/v2.0", "", false), "v", "path:/opt/x/v2.0", "v2"},
      {LinuxApp("/opt/x/.5", "", false), "x", "path:/opt/x/.5", ".5"},
      {LinuxApp("", "", false), "gone", "name:", "gone"},
      // Inside a container, a path or unit is the container's.
      {[] {
         App a = LinuxApp("/usr/bin/python3.11", "", false);
         // In order: runtime, id, name, image, pod_uid. The name is known, so the key ends in it
         // and not in the id.
         a.container = {"docker", std::string(64, 'c'), "api", "python:3", ""};
         return a;
       }(),
       "python3", "path:/usr/bin/python3.11|container:api", "python3"},
      {[] {
         App a = LinuxApp("/usr/bin/python3.11", "", false);
         // With the name empty, the key falls back to the id.
         a.container = {"containerd", std::string(64, 'c'), "", "", "pod-1"};
         return a;
       }(),
       "python3", "path:/usr/bin/python3.11|container:" + std::string(64, 'c'), "python3"},
      {[] {
         App a = LinuxApp("/usr/bin/python3.11", "", false, "org.example.Editor");
         // A bundle id returns before the container suffix is added, so the key does not mention
         // api.
         a.container = {"docker", std::string(64, 'c'), "api", "", ""};
         return a;
       }(),
       "python3", "bundle:org.example.Editor", "org.example.Editor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdentityKey(c.app), c.key) << c.app.exe_path << " " << c.app.unit;
    EXPECT_EQ(DisplayName(c.app, c.process), c.name) << c.app.exe_path << " " << c.process;
  }
}

TEST(SharesExecutableTest, InterpretersAndShellsWithTheirVersions) {
  // For node-18, the stem node leaves -18; one leading dash is dropped and the rest is digits.
  for (const char* exe : {"/usr/bin/python3.11", "/usr/bin/python3", "/usr/bin/perl5.36.0",
                          "/usr/bin/ruby3.1", "/usr/bin/node", "/usr/bin/bash", "/bin/sh",
                          "/usr/bin/dash", "/usr/bin/lua5.4", "/usr/bin/node-18", "java"}) {
    EXPECT_TRUE(SharesExecutable(exe)) << exe;
  }
  // Here the rest after a stem holds a letter, as ista in pythonista, or no stem matches. For
  // python3-config, python leaves 3-config, whose dash is not leading, and python3 leaves config.
  for (const char* exe :
       {"", "/usr/bin/curl", "/usr/sbin/nginx", "/usr/bin/pythonista", "/usr/bin/python3-config",
        "/usr/bin/bashbug", "/usr/bin/", "/usr/bin/shx"}) {
    EXPECT_FALSE(SharesExecutable(exe)) << exe;
  }
}

}  // namespace
}  // namespace vantrel::model
