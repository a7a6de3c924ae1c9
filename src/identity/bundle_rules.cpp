/*
 * Turns a macOS process into the application it belongs to. Resolve settles the process's name and
 * path first, since the path alone decides between two routes. Inside a bundle, the property list
 * and signature are read through the command runner once and cached, so later processes of that
 * bundle start no tool; outside one, the executable's own signature is read on each call. A tool
 * that fails yields empty values rather than an error, so an identity comes back either way.
 */
#include "identity/bundle_rules.h"

#include <filesystem>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace vantrel::identity {
namespace {

constexpr std::string_view kPlatform = "macos";
constexpr std::string_view kBundleSuffix = ".app";

// A folder called just ".app" counts too, since the length test admits equality.
bool IsBundleName(std::string_view piece) {
  return piece.size() >= kBundleSuffix.size() && piece.ends_with(kBundleSuffix);
}

class MacOSRules final : public IdentityRules {
 public:
  MacOSRules(ProcessInfo& info, CommandRunner& runner) : info_(info), runner_(runner) {}

  Resolved Resolve(std::int32_t pid, std::string name, std::string path, std::string) override {
    LookUpProcess(info_, pid, name, path);
    const std::string bundle = OutermostAppBundle(path);
    if (bundle.empty()) {
      CodeSignature sig = CodesignInfo(runner_, path);
      model::App app{.name = name,
                     .bundle_id = {},
                     .vendor = std::move(sig.vendor),
                     .exe_path = path,
                     .signature_id = std::move(sig.team),
                     .platform = std::string(kPlatform),
                     .claimed_id = {},
                     .unit = {},
                     .package = {},
                     .container = {},
                     .system_unit = false};
      // The app holds copies of the name and path, so the originals can be moved out only now.
      return {std::move(app), std::move(name), std::move(path)};
    }
    // What BundleApp returns is kept as it is, empty values included: a bundle whose tools failed
    // once is not asked again by this object.
    auto it = app_cache_.find(bundle);
    if (it == app_cache_.end()) it = app_cache_.emplace(bundle, BundleApp(bundle)).first;
    return {it->second, std::move(name), std::move(path)};
  }

 private:
  // The bundle folder stands as exe_path, so helpers and main program share one identity. At worst
  // this waits for three property reads and one signature, 3 x 2 s + 3 s = 9 s.
  model::App BundleApp(const std::string& bundle) {
    model::App app;
    app.exe_path = bundle;
    app.platform = std::string(kPlatform);
    app.bundle_id = PlistValue(runner_, bundle, "CFBundleIdentifier");
    app.name = BundleDisplayName(runner_, bundle);
    CodeSignature sig = CodesignInfo(runner_, bundle);
    app.signature_id = std::move(sig.team);
    app.vendor = std::move(sig.vendor);
    return app;
  }

  ProcessInfo& info_;
  CommandRunner& runner_;
  // Bundle identities by bundle folder; guarded by the resolver's lock.
  std::unordered_map<std::string, model::App> app_cache_;
};

// The argument form of a path for a tool that reads options: a relative path that begins
// with "-" would be taken for an option.
std::string PathArgument(std::string_view path) {
  if (path.starts_with("-")) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace

std::unique_ptr<IdentityRules> NewMacOSRules(ProcessInfo& info, CommandRunner& runner) {
  return std::make_unique<MacOSRules>(info, runner);
}

// Reading left to right makes the first match the outermost:
// "/Applications/A.app/Contents/B.app/x" gives "/Applications/A.app". A relative "A.app/x" gives
// "/A.app".
std::string OutermostAppBundle(std::string_view path) {
  std::string prefix;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    // Without the npos case, npos + 1 would wrap to 0 and the last piece would be read forever.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (piece.empty()) continue;
    prefix += '/';
    prefix += piece;
    if (IsBundleName(piece)) return prefix;
  }
  return {};
}

std::string PlistValue(CommandRunner& runner, std::string_view bundle, std::string_view key) {
  // `defaults` takes the property list's path without its ".plist" extension.
  const std::string info =
      (std::filesystem::path(bundle) / "Contents" / "Info").lexically_normal().string();
  auto result =
      runner.Run({"defaults", "read", PathArgument(info), std::string(key)}, kDefaultsTimeout);
  // A timeout looks the same as a missing key, so BundleDisplayName moves on to its next source in
  // both cases.
  if (!result || result->exit_code != 0) return {};
  return std::string(TrimSpace(result->out));
}

std::string BundleDisplayName(CommandRunner& runner, std::string_view bundle) {
  if (std::string name = PlistValue(runner, bundle, "CFBundleDisplayName"); !name.empty()) {
    return name;
  }
  if (std::string name = PlistValue(runner, bundle, "CFBundleName"); !name.empty()) return name;
  // Trailing slashes go first, or the last piece would be empty: "/Applications/A.app/" gives "A".
  std::string_view last = bundle;
  while (last.ends_with('/')) last.remove_suffix(1);
  if (const std::size_t slash = last.rfind('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }
  if (IsBundleName(last)) last.remove_suffix(kBundleSuffix.size());
  return std::string(last);
}

CodeSignature ParseCodesign(std::string_view text) {
  constexpr std::string_view kTeam = "TeamIdentifier=";
  constexpr std::string_view kAuthority = "Authority=";
  CodeSignature sig;
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with(kTeam)) {
      const std::string_view team = line.substr(kTeam.size());
      // A later "not set" also clears a team read earlier.
      sig.team = team == "not set" ? std::string() : std::string(team);
    } else if (sig.vendor.empty() && line.starts_with(kAuthority) &&
               (line.find("Developer ID Application:") != std::string_view::npos ||
                line.find("Apple") != std::string_view::npos)) {
      // `codesign` lists the signer before its issuers, so the first match is the signer; "Apple
      // Root CA" further down matches as well but finds the vendor taken.
      sig.vendor = std::string(line.substr(kAuthority.size()));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return sig;
}

CodeSignature CodesignInfo(CommandRunner& runner, std::string_view path) {
  if (path.empty()) return {};
  auto result =
      runner.Run({"codesign", "-dv", "--verbose=4", PathArgument(path)}, kCodesignTimeout);
  if (!result || result->exit_code != 0) return {};
  // The tool writes its details to standard error; both streams are read as one text, on
  // separate lines so that the last line of one cannot run into the first of the other.
  std::string text = std::move(result->out);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += result->err;
  return ParseCodesign(text);
}

}  // namespace vantrel::identity
