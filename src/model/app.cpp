#include "model/app.h"

#include <array>

namespace vantrel::model {
namespace {

std::string_view FileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether `name` is `stem` or `stem` followed by a version ("python3.11", "perl5.36.0",
// "ruby3.1", "lua5.4", "node-18").
bool StemWithVersion(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  std::string_view rest = name.substr(stem.size());
  if (rest.starts_with('-')) rest.remove_prefix(1);
  for (const char c : rest) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

}  // namespace

bool SharesExecutable(std::string_view exe_path) {
  static constexpr std::array<std::string_view, 22> kInterpreters = {
      "python", "python2", "python3", "pypy",   "pypy3", "perl",   "ruby", "node",
      "nodejs", "php",     "lua",     "luajit", "tclsh", "wish",   "java", "Rscript",
      "bash",   "sh",      "dash",    "zsh",    "ksh",   "busybox"};
  const std::string_view name = FileName(exe_path);
  if (name.empty()) return false;
  for (const std::string_view stem : kInterpreters) {
    if (StemWithVersion(name, stem)) return true;
  }
  return false;
}

bool UnitIsIdentity(const App& app) {
  // A service is a daemon the system runs; a scope groups what was started elsewhere (a login
  // session, a container), so it says nothing of which program runs in it.
  return app.system_unit && app.unit.ends_with(".service") && app.bundle_id.empty() &&
         app.claimed_id.empty() && app.signature_id.empty() && SharesExecutable(app.exe_path);
}

std::string IdentityKey(const App& app) {
  if (!app.bundle_id.empty()) return "bundle:" + app.bundle_id;
  if (!app.claimed_id.empty()) return "unverified:" + app.claimed_id;
  if (!app.signature_id.empty()) return "sig:" + app.signature_id + "|" + app.name;
  std::string key = UnitIsIdentity(app)     ? "unit:" + app.unit
                    : !app.exe_path.empty() ? "path:" + app.exe_path
                                            : "name:" + app.name;
  // A path inside a container is the container image's file, not the host's: the same path
  // in another container, or on the host, is another program.
  if (!app.container.empty()) {
    key += "|container:" + (app.container.name.empty() ? app.container.id : app.container.name);
  }
  return key;
}

std::string DisplayName(const App& app, std::string_view process_name) {
  if (!app.bundle_id.empty()) return app.bundle_id;
  if (!app.claimed_id.empty()) return app.claimed_id + std::string(kUnverifiedSuffix);
  if (UnitIsIdentity(app)) return app.unit;
  std::string_view file = FileName(app.exe_path);
  if (file.empty()) return std::string(process_name);
  // A minor version after the major one goes: python3.11 is python3, perl5.36.0 perl5.
  for (std::size_t dot = file.rfind('.'); dot != std::string_view::npos && dot > 0;
       dot = file.rfind('.')) {
    const std::string_view minor = file.substr(dot + 1);
    const bool digits =
        !minor.empty() && minor.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || !(file[dot - 1] >= '0' && file[dot - 1] <= '9')) break;
    file = file.substr(0, dot);
  }
  return std::string(file);
}

}  // namespace vantrel::model
