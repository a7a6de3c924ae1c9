/*
 * Checks the readers of cgroup text: path to facts, unit-name escapes, and the v2 line of
 * /proc/PID/cgroup. The main test is a table of paths, each with the whole CgroupFacts it must
 * give, so a field that should stay empty is checked as strictly as one that should be filled. The
 * others cut one long path at each length and feed in malformed or missing text. All input is
 * literal, so no real cgroup is needed.
 */
#include "identity/cgroup_path.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::identity {
namespace {

// Ids are 64 lowercase hex digits here; the table shortens this one to 63 with substr(1) and also
// tries 64 capital A's, and neither may pass as a container's id.
const std::string kId(64, 'a');
const std::string kId2 = std::string(32, '0') + std::string(32, 'f');

TEST(CgroupPathTest, UnitsDesktopApplicationsAndContainers) {
  const struct {
    std::string path;
    // Fields in order are unit, system_unit, desktop_app_id and container, the last with runtime,
    // id, name, image and pod uid. The runtime is not always the scope's prefix: libpod- gives
    // podman, cri-containerd- gives containerd, crio- gives cri-o. A pod uid from a slice gets its
    // dashes back, so 11112222_3333 becomes 11112222-3333.
    CgroupFacts want;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"/system.slice/nginx.service", {"nginx.service", true, "", {}}},
      {"/system.slice/cron.service", {"cron.service", true, "", {}}},
      {"/system.slice/system-getty.slice/getty@tty1.service", {"getty@tty1.service", true, "", {}}},
      // A service's own sub-cgroups never name another unit.
      {"/system.slice/vt-test.service/payload", {"vt-test.service", true, "", {}}},
      {"/system.slice/build.service/app-gnome-org.mozilla.firefox-1.scope",
       {"build.service", true, "", {}}},
      {"/init.scope", {"init.scope", true, "", {}}},
      {"/user.slice/user-1000.slice/session-2.scope", {"session-2.scope", true, "", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/init.scope", {"init.scope", false, "", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.example.Editor-4242.scope",
       {"app-gnome-org.example.Editor-4242.scope", false, "org.example.Editor", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Evince-77.scope",
       {"app-org.gnome.Evince-77.scope", false, "org.gnome.Evince", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.gnome.Evince@3a7f.service",
       {"app-gnome-org.gnome.Evince@3a7f.service", false, "org.gnome.Evince", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox.service",
       {"app-firefox.service", false, "firefox", {}}},
      // Escaped dashes are the id's; a random part may hold dashes (KDE's UUIDs).
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.example.My\\x2dEditor-12.scope",
       {"app-gnome-org.example.My\\x2dEditor-12.scope", false, "org.example.My-Editor", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-org.kde.konsole-0e1f-22aa-33bb.scope",
       {"app-org.kde.konsole-0e1f-22aa-33bb.scope", false, "org.kde.konsole", {}}},
      // Under a sub-slice of app.slice, as GNOME puts some.
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome.slice/"
       "app-gnome-org.gnome.Nautilus-9.scope",
       {"app-gnome-org.gnome.Nautilus-9.scope", false, "org.gnome.Nautilus", {}}},
      // Sandboxes' launchers are left to the sandbox's own check; other slices name no app.
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.mozilla.firefox-1234.scope",
       {"app-flatpak-org.mozilla.firefox-1234.scope", false, "", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/session.slice/"
       "app-gnome-org.example.Editor-4242.scope",
       {"app-gnome-org.example.Editor-4242.scope", false, "", {}}},
      {"/system.slice/app-gnome-org.example.Editor-4242.scope",
       {"app-gnome-org.example.Editor-4242.scope", true, "", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-.scope",
       {"app-gnome-.scope", false, "", {}}},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-x\\x0ay-1.scope",
       {"app-gnome-x\\x0ay-1.scope", false, "", {}}},
      // Containers: their own scopes are not their unit.
      {"/system.slice/docker-" + kId + ".scope", {"", false, "", {"docker", kId, "", "", ""}}},
      {"/machine.slice/libpod-" + kId + ".scope", {"", false, "", {"podman", kId, "", "", ""}}},
      {"/system.slice/docker-" + kId + ".scope/init", {"", false, "", {"docker", kId, "", "", ""}}},
      {"/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId + ".scope",
       {"", false, "", {"podman", kId, "", "", ""}}},
      {"/docker/" + kId, {"", false, "", {"docker", kId, "", "", ""}}},
      {"/docker/" + kId.substr(1), {}},
      {"/system.slice/docker-" + kId.substr(1) + ".scope",
       {"docker-" + kId.substr(1) + ".scope", true, "", {}}},
      {"/system.slice/docker-" + std::string(64, 'A') + ".scope",
       {"docker-" + std::string(64, 'A') + ".scope", true, "", {}}},
      {"/kubepods.slice/kubepods-burstable.slice/"
       "kubepods-burstable-pod0f1e2d3c_4b5a_6978_8796_a5b4c3d2e1f0.slice/cri-containerd-" +
           kId + ".scope",
       {"", false, "", {"containerd", kId, "", "", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}}},
      {"/kubepods.slice/kubepods-pod11112222_3333_4444_5555_666677778888.slice/crio-" + kId2 +
           ".scope",
       {"", false, "", {"cri-o", kId2, "", "", "11112222-3333-4444-5555-666677778888"}}},
      {"/kubepods.slice/kubepods-besteffort.slice/"
       "kubepods-besteffort-pod11112222_3333_4444_5555_666677778888.slice",
       {"", false, "", {"", "", "", "", "11112222-3333-4444-5555-666677778888"}}},
      {"/kubepods/burstable/pod0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/" + kId,
       {"", false, "", {"", kId, "", "", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}}},
      {"/kubepods/pod0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/" + kId2,
       {"", false, "", {"", kId2, "", "", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}}},
      // "pod..." outside the kubepods tree is nobody's pod.
      {"/other/pod0f1e2d3c/" + kId, {}},
      // A unit of a container's own tree (systemd inside it) stays beside the container.
      {"/system.slice/docker-" + kId + ".scope/system.slice/cron.service",
       {"", false, "", {"docker", kId, "", "", ""}}},
  };
  // The unit keeps its raw spelling while the id is unescaped: My\x2dEditor in the unit is
  // My-Editor in the id. An id whose escape yields a control character, \x0a, is dropped, but its
  // unit stays.
  for (const auto& c : cases) EXPECT_EQ(ParseCgroupPath(c.path), c.want) << c.path;
}

// A path cut at an awkward place, such as after app-gnome- or inside \x2d, must still return. The
// facts of a cut path are ignored, since the loop asks only that the parser gets through it.
TEST(CgroupPathTest, EveryPrefixIsHandled) {
  const std::string path =
      "/user.slice/user-1000.slice/user@1000.service/app.slice/"
      "app-gnome-org.example.My\\x2dEditor-4242.scope";
  for (std::size_t n = 0; n < path.size(); ++n) (void)ParseCgroupPath(path.substr(0, n));
  EXPECT_EQ(ParseCgroupPath(path).desktop_app_id, "org.example.My-Editor");
}

// An escape takes two hex digits in either case; \x2 with one digit and \xzz with none stay as
// written.
TEST(CgroupPathTest, UnitNameEscapes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\\x2db", "a-b"},
      {"\\x2D\\x41", "-A"},
      {"cut\\x2", "cut\\x2"},
      {"bad\\xzz", "bad\\xzz"},
      {"\\\\x41", "\\A"},
  };
  // The last row's input is two backslashes and x41: the first is followed by a backslash and not
  // by x, so it is kept, and the second starts \x41, which gives A.
  for (const auto& c : cases) EXPECT_EQ(UnescapeUnitName(c.in), c.want) << c.in;
}

TEST(CgroupPathTest, ProcCgroupText) {
  EXPECT_EQ(CgroupV2Path(""), "");
  EXPECT_EQ(CgroupV2Path("0::/system.slice/cron.service\n"), "/system.slice/cron.service");
  // The two v1 lines are passed over wherever they stand. The v2 path holds a colon itself, so
  // everything after 0:: must be kept; a split at the last colon would give b.
  EXPECT_EQ(CgroupV2Path("12:pids:/user.slice\n1:name=systemd:/x\n0::/a:b\n"), "/a:b");
  EXPECT_EQ(CgroupV2Path("12:pids:/user.slice\n"), "");
}

}  // namespace
}  // namespace vantrel::identity
