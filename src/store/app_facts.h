// What identifies each stored application beyond its name, read for lists that show it
// beside their own figures (the dashboard's application list, the notices): the executables
// its processes ran, their systemd units, its package and its container.
//
// The package column reads NULL for an application whose executable was never looked up in
// the package lists (rows from before the lookup, or a container's files, which the host's
// lists do not cover) and '' for one that was looked up and that no package owns.
#ifndef VANTREL_STORE_APP_FACTS_H_
#define VANTREL_STORE_APP_FACTS_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "model/app.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace vantrel::store {

struct AppFacts {
  std::vector<std::string> executables;  // distinct non-empty paths, byte order
  std::vector<std::string> units;        // distinct non-empty units, byte order
  std::string package;                   // empty: none
  bool package_checked = false;          // the column is not NULL
  model::Container container;
};

// The columns of an application a's package and container, in the order FactsAt reads them.
inline constexpr std::string_view kPackageContainerColumns =
    "a.package, COALESCE(a.container_runtime,''), COALESCE(a.container_id,''), "
    "COALESCE(a.container_name,''), COALESCE(a.container_image,''), COALESCE(a.pod_uid,'')";

// The package (and whether it was looked up) and the container read from the columns of
// kPackageContainerColumns from `at` on.
void PackageContainerAt(const Statement& stmt, int at, std::string& package, bool& package_checked,
                        model::Container& container);

// The facts of every application, by application id, from one statement each over the
// application and process tables of `db` (they hold few rows). The database error unchanged.
Result<std::unordered_map<std::int64_t, AppFacts>> ReadAppFacts(sqlite3* db);

// The same on a reader of `store`.
Result<std::unordered_map<std::int64_t, AppFacts>> ReadAppFacts(Store& store);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_APP_FACTS_H_
