// The command tree: the entry point's one call, the persistent --db flag and the rule that
// turns it into the database path.
#ifndef VANTREL_CLI_ROOT_H_
#define VANTREL_CLI_ROOT_H_

#include <iosfwd>
#include <memory>
#include <string>

#include "base/error.h"
#include "store/store.h"

namespace vantrel::cli {

// Parses the arguments, runs the selected command and returns the exit status: 0 on success
// (help included), 1 after printing "vantrel: <message>" once on standard error.
int Execute(int argc, const char* const* argv);
int Execute(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The database path that --db selects: the flag's text when non-empty; for root, the system
// database when it exists; otherwise empty, which stands for the per-user default.
std::string ResolveDbPath(const std::string& db_flag);

// Opens the database at resolveDBPath's path for reading and writing, creating it when
// missing (Store::Open).
Result<std::unique_ptr<store::Store>> OpenStore(const std::string& db_flag);

// Opens the database at resolveDBPath's path for reading only, never creating it
// (Store::OpenReadOnly): the commands that only present the inventory use this.
Result<std::unique_ptr<store::Store>> OpenStoreForReading(const std::string& db_flag);

// Why `value` cannot be a --db path, empty when it can: the empty text, an in-memory
// database (":memory:") and "file:" URIs are refused, since each would silently read or write
// something other than a database file of that name.
std::string CheckDBFlag(const std::string& value);

}  // namespace vantrel::cli

#endif  // VANTREL_CLI_ROOT_H_
