#include "report/identity_text.h"

#include <fmt/format.h>

namespace vantrel::report {
namespace {

constexpr std::size_t kShortIdLength = 12;

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string PackageHint(std::string_view name, const std::vector<std::string>& executables,
                        std::string_view package, bool package_checked) {
  if (!package.empty()) return fmt::format("{} from package {}", name, package);
  if (!package_checked) return {};
  // The path, not the name, is what tells a copy from the program it is named after.
  return fmt::format("{} from no package", executables.empty() ? std::string(name)
                                                               : Joined(executables));
}

std::string_view ShortContainerId(std::string_view id) { return id.substr(0, kShortIdLength); }

std::string ContainerText(const model::Container& container) {
  if (container.empty()) return {};
  const std::string_view id = ShortContainerId(container.id);
  std::string text = container.runtime;
  std::vector<std::string> details;
  if (!container.name.empty()) {
    text += " " + container.name;
  } else if (!id.empty()) {
    text += " " + std::string(id);
  }
  if (!container.image.empty()) details.push_back("image " + container.image);
  if (!container.name.empty() && !id.empty()) details.push_back("id " + std::string(id));
  if (!container.pod_uid.empty()) details.push_back("pod " + container.pod_uid);
  if (!details.empty()) text += " (" + Joined(details) + ")";
  // A container known by its id alone has no runtime word to start with.
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

std::string_view UnitsLabel(const std::vector<std::string>& units) {
  return units.size() == 1 ? "unit" : "units";
}

}  // namespace vantrel::report
