/*
 * Checks the macOS identity rules without running any real tool. The parsers are fed tables of
 * literal text, while the rest runs against a fake process table and a fake runner that answers by
 * full command line. A test plants processes and answers first, then resolves through a real
 * Resolver, so the identity key and the fallback to the caller's values are covered together with
 * the rules. A command with no planted answer fails, which stands for a missing key or an unsigned
 * file. The runner also records its calls, and through them the tests check order, timeouts and
 * caching.
 */
#include "identity/bundle_rules.h"

#include <gtest/gtest.h>

#include "identity/identity_testing.h"

namespace vantrel::identity {
namespace {

using std::chrono::milliseconds;

// A.app wins over the B.app nested in it because the walk stops at the first match. A bare ".app"
// is a bundle, "app" without the dot is not, and "Foo.application" merely contains the suffix, so
// the walk goes on to Bar.app. The relative path gains a leading slash because one is put before
// each piece.
TEST(OutermostAppBundleTest, FirstBundlePieceFromTheLeft) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"", ""},
      {"/usr/bin/curl", ""},
      {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app"},
      {"/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B", "/Applications/A.app"},
      {"/Applications/Foo.app", "/Applications/Foo.app"},
      {"/Applications/Foo.APP/Contents/MacOS/Foo", ""},
      {"/Applications/.app/Contents/MacOS/x", "/Applications/.app"},
      {"/Applications/app/x", ""},
      {"//Applications///Foo.app//Contents", "/Applications/Foo.app"},
      {"Apps/Foo.app/Contents/MacOS/Foo", "/Apps/Foo.app"},
      {"/a/Foo.application/Bar.app/x", "/a/Foo.application/Bar.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutermostAppBundle(c.path), c.want) << c.path;
}

// Team and vendor follow opposite rules: a later team line replaces an earlier one, even when it
// says "not set", while the vendor keeps its first match. "Software Signing" is passed over
// because it holds neither marker. In the "Sample Corp" row each line fails for its own reason: no
// marker, another prefix, a leading space. Team values are not trimmed, so " spaced " keeps its
// spaces.
TEST(ParseCodesignTest, TeamAndVendor) {
  const struct {
    const char* text;
    const char* team;
    const char* vendor;
  } cases[] = {
      {"", "", ""},
      {"Executable=/x\nTeamIdentifier=ABCDE12345\n", "ABCDE12345", ""},
      {"TeamIdentifier=not set\n", "", ""},
      {"TeamIdentifier=FIRST\nTeamIdentifier=SECOND", "SECOND", ""},
      {"TeamIdentifier=FIRST\nTeamIdentifier=not set\n", "", ""},
      {"Authority=Developer ID Application: Sample Ltd (T1)\n"
       "Authority=Developer ID Certification Authority\nAuthority=Apple Root CA\n"
       "TeamIdentifier=T1\n",
       "T1", "Developer ID Application: Sample Ltd (T1)"},
      {"Authority=Software Signing\nAuthority=Apple Code Signing Certification Authority\n"
       "Authority=Apple Root CA\n",
       "", "Apple Code Signing Certification Authority"},
      {"Authority=Sample Corp\nIdentifier=Apple\n Authority=Apple\n", "", ""},
      {"TeamIdentifier= spaced \n", " spaced ", ""},
  };
  for (const auto& c : cases) {
    const CodeSignature sig = ParseCodesign(c.text);
    EXPECT_EQ(sig.team, c.team) << c.text;
    EXPECT_EQ(sig.vendor, c.vendor) << c.text;
  }
}

class MacOSRulesTest : public ::testing::Test {
 protected:
  static constexpr const char* kFooExe = "/Applications/Foo.app/Contents/MacOS/Foo";
  static constexpr const char* kAuxExe =
      "/Applications/Foo.app/Contents/Frameworks/Aux.app/Contents/MacOS/Aux";
  static constexpr const char* kCodesignFoo = "codesign -dv --verbose=4 /Applications/Foo.app";

  Resolver NewTestResolver() { return Resolver(NewMacOSRules(info_, runner_)); }

  // The answers carry stray spaces and newlines so that the expected values also prove the
  // trimming. CFBundleName is left out, as it must not be asked for once a display name is found.
  void AnswerFooPlist() {
    runner_.Answer("defaults read /Applications/Foo.app/Contents/Info CFBundleIdentifier",
                   "org.sample.foo\n");
    runner_.Answer("defaults read /Applications/Foo.app/Contents/Info CFBundleDisplayName",
                   "  Foo Editor \n");
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& c : runner_.calls) out.push_back(c.command);
    return out;
  }

  // The rules keep references to these two, so they must outlive any resolver; as fixture members
  // they do, since a test's local resolver is destroyed first.
  FakeProcessInfo info_;
  FakeRunner runner_;
};

TEST_F(MacOSRulesTest, BundleApplication) {
  info_.procs[100] = {"Foo", kFooExe, ""};
  AnswerFooPlist();
  // Standard output is empty and the details come on standard error, as from the real tool.
  runner_.Answer(kCodesignFoo, "", 0,
                 "Executable=/Applications/Foo.app/Contents/MacOS/Foo\n"
                 "Authority=Developer ID Application: Sample Ltd (TEAM1)\n"
                 "Authority=Developer ID Certification Authority\n"
                 "TeamIdentifier=TEAM1\n");
  Resolver resolver = NewTestResolver();
  // The caller's name and path are deliberately wrong; the system's values must win over both.
  const Resolved r = resolver.Resolve(100, "caller", "/elsewhere");

  EXPECT_EQ(r.app.name, "Foo Editor");
  EXPECT_EQ(r.app.bundle_id, "org.sample.foo");
  EXPECT_EQ(r.app.exe_path, "/Applications/Foo.app");
  EXPECT_EQ(r.app.signature_id, "TEAM1");
  EXPECT_EQ(r.app.vendor, "Developer ID Application: Sample Ltd (TEAM1)");
  EXPECT_EQ(r.app.platform, "macos");
  EXPECT_EQ(r.process_name, "Foo");
  EXPECT_EQ(r.process_exe, kFooExe);
  EXPECT_EQ(IdentityKey(r.app), "bundle:org.sample.foo");

  const std::vector<std::string> want = {
      "defaults read /Applications/Foo.app/Contents/Info CFBundleIdentifier",
      "defaults read /Applications/Foo.app/Contents/Info CFBundleDisplayName",
      kCodesignFoo,
  };
  // The exact list also proves that CFBundleName was not read.
  EXPECT_EQ(Commands(), want);
  // Stops the test here if a call is missing, because the lines below index into the list.
  ASSERT_EQ(runner_.calls.size(), 3u);
  EXPECT_EQ(runner_.calls[0].timeout, milliseconds(2000));
  EXPECT_EQ(runner_.calls[1].timeout, milliseconds(2000));
  EXPECT_EQ(runner_.calls[2].timeout, milliseconds(3000));

  // The auxiliary application nested in the bundle is the same application, from the cache.
  info_.procs[101] = {"Aux", kAuxExe, ""};
  // Both executables lead to the same outermost bundle, which is the cache key, so the count stays
  // at three. The process keeps its own name and path.
  const Resolved aux = resolver.Resolve(101, "", "");
  EXPECT_EQ(runner_.calls.size(), 3u);
  EXPECT_EQ(IdentityKey(aux.app), "bundle:org.sample.foo");
  EXPECT_EQ(aux.app.name, "Foo Editor");
  EXPECT_EQ(aux.process_name, "Aux");
  EXPECT_EQ(aux.process_exe, kAuxExe);
}

// A display name of blanks is trimmed to nothing and so counts as missing. With both keys missing
// the folder's name is used, which for ".app" is empty.
TEST_F(MacOSRulesTest, DisplayNameFallbacks) {
  const struct {
    const char* bundle;
    const char* display;  // nullptr: the key is missing (defaults fails)
    const char* name;
    const char* want;
  } cases[] = {
      {"/Applications/Foo Bar.app", "Shown", "Plain", "Shown"},
      {"/Applications/Foo Bar.app", nullptr, "Plain", "Plain"},
      {"/Applications/Foo Bar.app", " \n", "Plain", "Plain"},
      {"/Applications/Foo Bar.app", nullptr, nullptr, "Foo Bar"},
      {"/Applications/.app", nullptr, nullptr, ""},
      {"/x/./Foo.app", nullptr, nullptr, "Foo"},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case, since several rows share a bundle and an earlier row's answers
    // would otherwise leak into them.
    FakeRunner runner;
    // The property list's path is normalised before the tool sees it, so "/x/./Foo.app" is asked
    // for as "/x/Foo.app".
    const std::string info = std::string(c.bundle) == "/x/./Foo.app"
                                 ? "/x/Foo.app/Contents/Info"
                                 : std::string(c.bundle) + "/Contents/Info";
    if (c.display) runner.Answer("defaults read " + info + " CFBundleDisplayName", c.display);
    if (c.name) runner.Answer("defaults read " + info + " CFBundleName", c.name);
    EXPECT_EQ(BundleDisplayName(runner, c.bundle), c.want) << c.bundle;
  }
}

// Without a bundle identifier the key falls back to team and name, and without a team to the
// bundle's path.
TEST_F(MacOSRulesTest, BundleWithoutPlistValues) {
  // Every defaults read fails, as for a missing key.
  info_.procs[5] = {"FooBar", "/Applications/Foo Bar.app/Contents/MacOS/FooBar", ""};
  runner_.Answer("codesign -dv --verbose=4 /Applications/Foo Bar.app", "", 0,
                 "TeamIdentifier=TEAM2\n");
  info_.procs[6] = {"Lone", "/Applications/Lone.app/Contents/MacOS/Lone", ""};
  runner_.Answer("codesign -dv --verbose=4 /Applications/Lone.app", "", 0,
                 "TeamIdentifier=not set\n");
  // No answer is planted for this bundle at all, so `codesign` fails as well.
  info_.procs[7] = {"dot", "/Applications/.app/Contents/MacOS/dot", ""};

  Resolver resolver = NewTestResolver();
  const Resolved signed_app = resolver.Resolve(5, "", "");
  EXPECT_EQ(signed_app.app.name, "Foo Bar");
  EXPECT_EQ(signed_app.app.bundle_id, "");
  EXPECT_EQ(IdentityKey(signed_app.app), "sig:TEAM2|Foo Bar");

  EXPECT_EQ(IdentityKey(resolver.Resolve(6, "", "").app), "path:/Applications/Lone.app");

  const Resolved dot = resolver.Resolve(7, "", "");
  EXPECT_EQ(dot.app.name, "dot");  // the empty folder name falls back to the process name
  EXPECT_EQ(IdentityKey(dot.app), "path:/Applications/.app");
}

TEST_F(MacOSRulesTest, ExecutableOutsideBundles) {
  info_.procs[20] = {"tool", "/usr/local/bin/tool", ""};
  // Exit code 1 is what marks the file as unsigned; its message is never parsed.
  runner_.Answer("codesign -dv --verbose=4 /usr/local/bin/tool", "", 1,
                 "/usr/local/bin/tool: code object is not signed at all\n");
  info_.procs[21] = {"signed", "/usr/local/bin/signed", ""};
  // The team comes before the authority here, to show that their order does not matter.
  runner_.Answer("codesign -dv --verbose=4 /usr/local/bin/signed", "", 0,
                 "TeamIdentifier=TEAM3\nAuthority=Developer ID Application: X (TEAM3)\n");
  Resolver resolver = NewTestResolver();

  const Resolved unsigned_tool = resolver.Resolve(20, "", "");
  EXPECT_EQ(unsigned_tool.app.signature_id, "");
  EXPECT_EQ(unsigned_tool.app.vendor, "");
  EXPECT_EQ(unsigned_tool.app.exe_path, "/usr/local/bin/tool");
  EXPECT_EQ(IdentityKey(unsigned_tool.app), "path:/usr/local/bin/tool");

  const Resolved signed_tool = resolver.Resolve(21, "", "");
  EXPECT_EQ(IdentityKey(signed_tool.app), "sig:TEAM3|signed");
  EXPECT_EQ(signed_tool.app.vendor, "Developer ID Application: X (TEAM3)");

  // Executables outside bundles are not cached by path: a new PID signs again.
  info_.procs[22] = info_.procs[21];
  // PID 22 has the same path as 21, so exactly one more run shows that the signature was read
  // again.
  const std::size_t before = runner_.calls.size();
  resolver.Resolve(22, "", "");
  EXPECT_EQ(runner_.calls.size(), before + 1);
}

TEST_F(MacOSRulesTest, SystemValuesWinAndCallerValuesFallBack) {
  Resolver resolver = NewTestResolver();
  // Gone from the system: the caller's name and path are used.
  runner_.Answer("codesign -dv --verbose=4 /opt/gone", "", 0, "TeamIdentifier=T9\n");
  // PID 30 is not in the fake process table, so nothing replaces the caller's values.
  const Resolved gone = resolver.Resolve(30, "gone", "/opt/gone");
  EXPECT_EQ(gone.process_name, "gone");
  EXPECT_EQ(gone.process_exe, "/opt/gone");
  EXPECT_EQ(IdentityKey(gone.app), "sig:T9|gone");

  // An exited process seen with a name only: no codesign run at all.
  const std::size_t before = runner_.calls.size();
  const Resolved named = resolver.Resolve(31, "Mailer", "");
  EXPECT_EQ(runner_.calls.size(), before);
  EXPECT_EQ(named.app.name, "Mailer");
  EXPECT_EQ(named.app.exe_path, "");
  EXPECT_EQ(IdentityKey(named.app), "name:Mailer");

  // With neither name nor path the key is just its prefix, and the platform is still set.
  const Resolved nothing = resolver.Resolve(32, "", "");
  EXPECT_EQ(IdentityKey(nothing.app), "name:");
  EXPECT_EQ(nothing.app.platform, "macos");

  // A live process whose name query comes back empty keeps the caller's name but the
  // system's path.
  info_.procs[33] = {"", "/usr/bin/thing", ""};
  // Name and path fall back independently of each other.
  const Resolved partly = resolver.Resolve(33, "thing-from-caller", "/ignored");
  EXPECT_EQ(partly.process_name, "thing-from-caller");
  EXPECT_EQ(partly.process_exe, "/usr/bin/thing");
}

// A timeout counts as a missing value, not as a failed resolve: after the display name times out,
// CFBundleName is still tried and gives "Slow Name". The key needs an identifier or a team, so it
// falls to the path.
TEST_F(MacOSRulesTest, HangingToolsGiveEmptyValues) {
  info_.procs[40] = {"Slow", "/Applications/Slow.app/Contents/MacOS/Slow", ""};
  const std::string info = "defaults read /Applications/Slow.app/Contents/Info ";
  runner_.Fails(info + "CFBundleIdentifier", ErrorCode::kTimeout);
  runner_.Fails(info + "CFBundleDisplayName", ErrorCode::kTimeout);
  runner_.Answer(info + "CFBundleName", "Slow Name");
  runner_.Fails("codesign -dv --verbose=4 /Applications/Slow.app", ErrorCode::kTimeout);
  Resolver resolver = NewTestResolver();
  const Resolved r = resolver.Resolve(40, "", "");
  EXPECT_EQ(r.app.bundle_id, "");
  EXPECT_EQ(r.app.name, "Slow Name");
  EXPECT_EQ(r.app.signature_id, "");
  EXPECT_EQ(r.app.vendor, "");
  EXPECT_EQ(IdentityKey(r.app), "path:/Applications/Slow.app");
}

// The only answer is planted under "./-rf", so getting team "T" back proves that the prefix was
// added. The empty path returns before anything is run, which leaves one call in total.
TEST_F(MacOSRulesTest, PathsAreNeverTakenForOptions) {
  runner_.Answer("codesign -dv --verbose=4 ./-rf", "", 0, "TeamIdentifier=T\n");
  EXPECT_EQ(CodesignInfo(runner_, "-rf").team, "T");
  EXPECT_EQ(CodesignInfo(runner_, "").team, "");
  EXPECT_EQ(runner_.calls.size(), 1u);
}

}  // namespace
}  // namespace vantrel::identity
