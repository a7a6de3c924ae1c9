#include "identity/cgroup_path.h"

#include <vector>

namespace vantrel::identity {
namespace {

// No real cgroup tree is deeper; a longer path is read up to here.
constexpr std::size_t kMaxDepth = 64;
// Container ids as the runtimes write them: 64 lower-case hex digits.
constexpr std::size_t kContainerIdLength = 64;

std::vector<std::string_view> Split(std::string_view path, char sep) {
  std::vector<std::string_view> parts;
  while (!path.empty() && parts.size() < kMaxDepth) {
    const std::size_t at = path.find(sep);
    if (std::string_view part = path.substr(0, at); !part.empty() || sep != '/') {
      parts.push_back(part);
    }
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return parts;
}

bool IsSlice(std::string_view name) { return name.size() > 6 && name.ends_with(".slice"); }

bool IsUnit(std::string_view name) {
  return (name.size() > 8 && name.ends_with(".service")) ||
         (name.size() > 6 && name.ends_with(".scope"));
}

bool IsContainerId(std::string_view id) {
  if (id.size() != kContainerIdLength) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool Printable(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/') return false;
  }
  return !text.empty();
}

// The runtime of a container scope "<prefix><id>.scope", when `name` is one.
bool ContainerScope(std::string_view name, model::Container& out) {
  static constexpr struct {
    std::string_view prefix;
    std::string_view runtime;
  } kScopes[] = {{"docker-", "docker"},
                 {"libpod-", "podman"},
                 {"cri-containerd-", "containerd"},
                 {"crio-", "cri-o"}};
  if (!name.ends_with(".scope")) return false;
  for (const auto& s : kScopes) {
    if (!name.starts_with(s.prefix)) continue;
    const std::string_view id = name.substr(
        s.prefix.size(), name.size() - s.prefix.size() - std::string_view(".scope").size());
    if (!IsContainerId(id)) return false;
    out.runtime = std::string(s.runtime);
    out.id = std::string(id);
    return true;
  }
  return false;
}

// The pod uid of a kubelet pod folder: "pod<uid>" (cgroupfs) or
// "kubepods[-<qos>]-pod<uid with _>.slice" (systemd); empty when `name` is neither.
std::string PodUid(std::string_view name) {
  std::string_view uid;
  if (name.starts_with("kubepods") && IsSlice(name)) {
    const std::size_t at = name.rfind("-pod");
    if (at == std::string_view::npos) return {};
    uid = name.substr(at + 4, name.size() - at - 4 - std::string_view(".slice").size());
  } else if (name.starts_with("pod")) {
    uid = name.substr(3);
  } else {
    return {};
  }
  std::string out;
  for (const char c : uid) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-' || c == '_';
    if (!ok) return {};
    out.push_back(c == '_' ? '-' : c);
  }
  return out;
}

model::Container FindContainer(const std::vector<std::string_view>& parts) {
  model::Container found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (ContainerScope(part, found)) continue;
    if (part == "docker" && i + 1 < parts.size() && IsContainerId(parts[i + 1])) {
      found.runtime = "docker";
      found.id = std::string(parts[++i]);
    } else if (std::string uid = PodUid(part); !uid.empty()) {
      // "pod<uid>" is a pod only inside the kubepods tree.
      const bool kube =
          part.starts_with("kubepods") ||
          (i > 0 && (parts[i - 1] == "kubepods" || (i > 1 && parts[i - 2] == "kubepods")));
      if (!kube) continue;
      found.pod_uid = std::move(uid);
      if (i + 1 < parts.size() && IsContainerId(parts[i + 1])) found.id = std::string(parts[++i]);
    }
  }
  return found;
}

// The desktop application id of a user unit's name, per systemd's naming of applications'
// units; empty when the name is not of that form or comes from a sandbox's launcher.
std::string DesktopAppId(std::string_view unit) {
  if (!unit.starts_with("app-")) return {};
  std::string_view base = unit.substr(4);
  std::vector<std::string_view> parts;
  if (base.ends_with(".service")) {
    base.remove_suffix(std::string_view(".service").size());
    base = base.substr(0, base.find('@'));
    parts = Split(base, '-');
    if (parts.empty() || parts.size() > 2) return {};
  } else if (base.ends_with(".scope")) {
    base.remove_suffix(std::string_view(".scope").size());
    parts = Split(base, '-');
    if (parts.size() < 2) return {};
    // <ID>-<RANDOM> or <launcher>-<ID>-<RANDOM>; a random part may hold dashes of its own (a
    // UUID), and a launcher's name never a dot, which an application id has.
    if (parts.size() == 2 || parts[0].find('.') != std::string_view::npos) {
      parts.resize(1);
    } else {
      parts.resize(2);
    }
  } else {
    return {};
  }
  if (parts.size() == 2 && (parts[0] == "flatpak" || parts[0] == "snap")) return {};
  std::string id = UnescapeUnitName(parts.back());
  return Printable(id) ? id : std::string();
}

}  // namespace

std::string UnescapeUnitName(std::string_view name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && name.size() - i >= 4 && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
        hex(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3])));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

CgroupFacts ParseCgroupPath(std::string_view path) {
  const std::vector<std::string_view> parts = Split(path, '/');
  CgroupFacts facts;
  facts.container = FindContainer(parts);
  std::size_t i = 0;
  while (i < parts.size() && IsSlice(parts[i])) ++i;
  if (i == parts.size() || !IsUnit(parts[i])) return facts;
  std::string_view unit = parts[i];
  facts.system_unit = true;
  if (unit.starts_with("user@") && unit.ends_with(".service")) {
    // The user's own manager: its units lie below its slices in turn.
    const std::size_t first_slice = ++i;
    while (i < parts.size() && IsSlice(parts[i])) ++i;
    if (i < parts.size() && IsUnit(parts[i])) {
      unit = parts[i];
      facts.system_unit = false;
      if (i > first_slice && parts[first_slice] == "app.slice") {
        facts.desktop_app_id = DesktopAppId(unit);
      }
    }
  }
  model::Container own_scope;
  if (!ContainerScope(unit, own_scope)) facts.unit = std::string(unit);
  if (facts.unit.empty()) facts.system_unit = false;
  return facts;
}

std::string CgroupV2Path(std::string_view proc_cgroup) {
  for (const std::string_view line : Split(proc_cgroup, '\n')) {
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return {};
}

}  // namespace vantrel::identity
