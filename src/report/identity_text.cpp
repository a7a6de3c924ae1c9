/*
 * Turns package, container and unit facts into short phrases, without keeping any state.
 * PackageHint puts a subject before the words of PackageSource, and ContainerCell cuts each field
 * to a terminal cell before ContainerText joins them into one phrase. An unknown package or an
 * empty container gives an empty string, which a caller can test before printing a line.
 */
#include "report/identity_text.h"

#include <fmt/format.h>

#include "report/table.h"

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

std::string PackageSource(std::string_view package, bool package_checked) {
  // A known package decides first, so a record without the mark still names it; the mark only
  // separates "none owns it" from "not looked up".
  if (!package.empty()) return fmt::format("from package {}", package);
  if (package_checked) return "from no package";
  return {};
}

std::string PackageHint(std::string_view name, const std::vector<std::string>& executables,
                        std::string_view package, bool package_checked) {
  const std::string source = PackageSource(package, package_checked);
  if (source.empty()) return {};
  // Without a package, the path, not the name, is what tells a copy from the program it is
  // named after.
  if (!package.empty() || executables.empty()) return fmt::format("{} {}", name, source);
  return fmt::format("{} {}", Joined(executables), source);
}

std::string ContainerCell(const model::Container& c) {
  return ContainerText({.runtime = TerminalCell(c.runtime),
                        .id = TerminalCell(c.id),
                        .name = TerminalCell(c.name),
                        .image = TerminalCell(c.image),
                        .pod_uid = TerminalCell(c.pod_uid)});
}

// An id shorter than 12 comes back whole. The result is a view into id's characters, so they must
// outlive it.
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
  // Without a name the id already stands in front and is not repeated here.
  if (!container.name.empty() && !id.empty()) details.push_back("id " + std::string(id));
  if (!container.pod_uid.empty()) details.push_back("pod " + container.pod_uid);
  if (!details.empty()) text += " (" + Joined(details) + ")";
  // A container known by its id alone has no runtime word to start with.
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

std::string_view UnitsLabel(const std::vector<std::string>& units) {
  // An empty list also gives "units".
  return units.size() == 1 ? "unit" : "units";
}

}  // namespace vantrel::report
