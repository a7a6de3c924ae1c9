// `vantrel run`s as stored: one row per run of a command, and what its command tree contacted,
// per process and destination.
#ifndef VANTREL_STORE_RUN_H_
#define VANTREL_STORE_RUN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/app.h"
#include "model/model.h"
#include "store/store.h"

namespace vantrel::store {

// A name that a process of a run looked up, with one address of the answer, as read back.
struct RunLookup {
  std::string process;  // the process name
  std::string name;
  std::string ip;
  bool operator==(const RunLookup&) const = default;
};

// The same, as the run records it.
struct ObservedLookup {
  std::string process;
  std::string name;
  model::IPAddress ip;
  bool operator==(const ObservedLookup&) const = default;
};

// A run as written (Ingest::InsertRun) and read back (ReadRuns).
struct RunRecord {
  std::int64_t id = 0;                  // run_id; ignored by InsertRun
  std::string command;                  // the command line, each word quoted where needed
  std::string started_at;               // timestamp text
  std::string ended_at;                 // timestamp text
  int exit_status = 0;                  // the command's; 128 + N when signal N ended it
  std::string host = {};                // collector_host; empty when unknown
  std::int64_t destinations = 0;        // read back only: the number of its destination rows
  std::vector<ObservedLookup> lookups = {};  // written only (ReadRunLookups reads them back)
};

// One destination of one process of a run.
struct RunDestination {
  std::string process;             // the process name
  std::string domain;              // empty for an address-only destination
  std::string registrable_domain;  // empty when none
  std::string ip;
  std::int64_t port = 0;
  std::string protocol;  // l4_protocol
  model::Attribution attribution = model::Attribution::kNone;
  std::int64_t flows = 0;
  std::int64_t bytes_out = 0;
  std::int64_t bytes_in = 0;
  // Who the process was: its executable and systemd unit (empty when unknown), and its
  // application's package (package_checked: the package column is not NULL, so an empty
  // package means none owns it) and container.
  std::string executable = {};
  std::string unit = {};
  std::string package = {};
  bool package_checked = false;
  model::Container container = {};
};

// Every run, oldest first. Errors are the database error.
Result<std::vector<RunRecord>> ReadRuns(Store& store);

// The run `which` names: its id in decimal, or "last" for the latest. Errors: kInvalidArgument
// for another text; kNotFound "no run N" / "no runs stored yet"; or the database error.
Result<RunRecord> FindRun(Store& store, std::string_view which);

// The destinations of run `run_id`, by process name and executable, then named ones first by
// name, then by address, port and protocol. Errors are the database error.
Result<std::vector<RunDestination>> ReadRunDestinations(Store& store, std::int64_t run_id);

// The names run `run_id`'s processes looked up, by process name, name and address. Errors are
// the database error.
Result<std::vector<RunLookup>> ReadRunLookups(Store& store, std::int64_t run_id);

}  // namespace vantrel::store

#endif  // VANTREL_STORE_RUN_H_
