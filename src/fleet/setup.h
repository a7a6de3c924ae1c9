// Setting up the fleet's tables on a server: made where they are missing, brought up to this
// release's columns where they are older, and the tables kept by feed views filled once from
// the rows stored before the views existed.
#ifndef VANTREL_FLEET_SETUP_H_
#define VANTREL_FLEET_SETUP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "fleet/clickhouse.h"
#include "fleet/tables.h"

namespace vantrel::fleet {

struct SetupResult {
  std::size_t added_columns = 0;  // ALTER TABLE ... ADD COLUMN statements run
  bool filled = false;            // the feed views were new here and their tables were filled
  std::int64_t filled_from = 0;   // from this many usage rows (as the server counted them)
};

// Runs CreateStatements, then adds each entry of `added` its table lacks, then, when the
// feed views did not exist before, FillStatements. The views are made before the fill so that
// no push between the two is missed (what both see is counted alike, see FillStatements); a
// fill that fails drops the views again, so that the next set-up makes and fills them anew.
// Safe to run again at any time. Errors: the server's, wrapped with the statement's purpose.
Result<SetupResult> SetUpTables(Server& server,
                                const std::vector<AddedColumn>& added = AddedColumns());

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_SETUP_H_
