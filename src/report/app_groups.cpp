/*
 * Sorts exported applications into groups by systemd unit or container, and names those groups.
 * GroupApps feeds each application to an AppGrouper through Add and collects the result with Take,
 * while kApp skips the grouper and gives one group. Applications without a unit or container
 * gather in a group outside the ordered map, which is how Take can put them last.
 */
#include "report/app_groups.h"

#include <utility>

#include "base/strings.h"
#include "report/identity_text.h"

namespace vantrel::report {

Result<GroupBy> ParseGroupBy(std::string_view text) {
  if (text == "app") return GroupBy::kApp;
  if (text == "unit") return GroupBy::kUnit;
  if (text == "container") return GroupBy::kContainer;
  return Fail(MakeError(ErrorCode::kInvalidArgument,
                        "invalid argument {} for \"--by\" flag: want app, unit or container",
                        Quote(text)));
}

std::string_view GroupWord(GroupBy by) {
  switch (by) {
    case GroupBy::kUnit:
      return "unit";
    case GroupBy::kContainer:
      return "container";
    case GroupBy::kApp:
      break;
  }
  return {};
}

std::string GroupLabel(GroupBy by, const AppGroup& group) {
  const std::string word(GroupWord(by));
  if (by == GroupBy::kContainer && !group.container.empty()) {
    return word + " " + ContainerText(group.container);
  }
  if (by == GroupBy::kUnit && !group.unit.empty()) return word + " " + group.unit;
  return "no " + word;
}

void AppGrouper::Add(ExportApp app) {
  if (by_ == GroupBy::kContainer && !app.container.empty()) {
    // Runtime and id together make the key, so equal ids under two runtimes stay two groups.
    AppGroup& group = groups_[{app.container.runtime, app.container.id}];
    if (group.container.empty()) group.container = app.container;
    group.apps.push_back(std::move(app));
    return;
  }
  if (by_ == GroupBy::kUnit && !app.units.empty()) {
    for (std::size_t i = 0; i < app.units.size(); ++i) {
      AppGroup& group = groups_[{app.units[i], {}}];
      group.unit = app.units[i];
      // The last unit takes the application itself, the others a copy.
      if (i + 1 < app.units.size()) {
        group.apps.push_back(app);
      } else {
        group.apps.push_back(std::move(app));
        // app has been moved from, so the loop condition must not read its units again.
        break;
      }
    }
    return;
  }
  none_.apps.push_back(std::move(app));
}

std::vector<AppGroup> AppGrouper::Take() {
  std::vector<AppGroup> out;
  out.reserve(groups_.size() + 1);
  for (auto& [key, group] : groups_) out.push_back(std::move(group));
  if (!none_.apps.empty()) out.push_back(std::move(none_));
  // The groups still in the map are moved-from shells, which a second Take would otherwise return.
  groups_.clear();
  none_ = {};
  return out;
}

std::vector<AppGroup> GroupApps(GroupBy by, std::vector<ExportApp> apps) {
  if (by == GroupBy::kApp) {
    // The single group exists even when apps is empty, whereas Take then returns no groups.
    std::vector<AppGroup> out(1);
    out.front().apps = std::move(apps);
    return out;
  }
  AppGrouper grouper(by);
  for (ExportApp& app : apps) grouper.Add(std::move(app));
  return grouper.Take();
}

}  // namespace vantrel::report
