// How the writers name an application's Linux facts in text meant for people: the package it
// comes from, its container, its units. One form each, shared by the terminal table, the
// Markdown document, the run table and the notices, so a fact reads the same everywhere.
// The texts are raw: each writer escapes them as its medium needs.
#ifndef VANTREL_REPORT_IDENTITY_TEXT_H_
#define VANTREL_REPORT_IDENTITY_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

#include "model/app.h"

namespace vantrel::report {

// Whether a record of an application (store::AppRow, store::AppFacts, ExportApp) holds a
// Linux fact: a unit, a package or a container. A package looked up and owned by none is no
// fact.
template <typename Record>
bool HasLinuxFacts(const Record& app) {
  return !app.units.empty() || !app.package.empty() || !app.container.empty();
}

// Where an application's executable comes from, as a hint: "curl from package curl" (its name
// and the package that owns its executable), or, when the executable was looked up and no
// package owns it, "/tmp/x/curl from no package" (its executables, joined with ", ", or its
// name when none is known); empty when nothing is known.
std::string PackageHint(std::string_view name, const std::vector<std::string>& executables,
                        std::string_view package, bool package_checked);

// The second half of that hint: "from package curl", "from no package" (when checked), or
// empty.
std::string PackageSource(std::string_view package, bool package_checked);

// The container of one process, its texts each cut as a terminal cell (TerminalCell), as
// ContainerText says it: so a long name cannot hide the pod's uid.
std::string ContainerCell(const model::Container& container);

// The first 12 characters of a container id, as container tools show one.
std::string_view ShortContainerId(std::string_view id);

// A container in one phrase: "docker web (image nginx:1.25, id 0123456789ab)"; without a name,
// "docker 0123456789ab (image nginx:1.25)"; a Kubernetes pod's uid last ("pod 8f3c…"). Empty
// for none.
std::string ContainerText(const model::Container& container);

// The label of the line that names an application's units: "unit" for one, "units" for
// several.
std::string_view UnitsLabel(const std::vector<std::string>& units);

}  // namespace vantrel::report

#endif  // VANTREL_REPORT_IDENTITY_TEXT_H_
