// `report --by unit|container`: the applications under each systemd unit or container that
// ran them. A unit (or container) groups the applications it ran; an application run by
// several units stands under each; those without one stand last, in a group of their own.
// Within a group the applications keep the order they were added in.
#ifndef VANTREL_REPORT_APP_GROUPS_H_
#define VANTREL_REPORT_APP_GROUPS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/app.h"
#include "report/export.h"

namespace vantrel::report {

enum class GroupBy {
  kApp,  // no grouping: every application on its own, as a report always was
  kUnit,
  kContainer,
};

// "app", "unit" or "container". Errors (kInvalidArgument): `invalid argument "x" for "--by"
// flag: want app, unit or container`.
Result<GroupBy> ParseGroupBy(std::string_view text);

// The word a grouping names its groups with: "unit", "container" (empty for kApp).
std::string_view GroupWord(GroupBy by);

struct AppGroup {
  std::string unit;            // kUnit: the unit; empty for the applications without one
  model::Container container;  // kContainer: the container; empty likewise
  std::vector<ExportApp> apps;

  bool empty() const { return unit.empty() && container.empty(); }
};

// A group's name in text for people: "unit nginx.service", "container docker web (image …,
// id …)" (ContainerText), "no unit", "no container". Raw: writers escape it.
std::string GroupLabel(GroupBy by, const AppGroup& group);

// Collects applications one at a time into their groups. Not thread-safe.
class AppGrouper {
 public:
  explicit AppGrouper(GroupBy by) : by_(by) {}

  // Adds the application to the group of each of its units (kUnit) or to its container's
  // (kContainer); to the group without one when it has none.
  void Add(ExportApp app);

  // The groups: by unit name, or by container runtime and id (byte order), the group without
  // one last. Leaves the grouper empty.
  std::vector<AppGroup> Take();

 private:
  GroupBy by_;
  std::map<std::pair<std::string, std::string>, AppGroup> groups_;  // by (runtime, id) or unit
  AppGroup none_;
};

// The groups of `apps` by `by` (AppGrouper); kApp gives one group of them all.
std::vector<AppGroup> GroupApps(GroupBy by, std::vector<ExportApp> apps);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_APP_GROUPS_H_
