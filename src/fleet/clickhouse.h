// A ClickHouse server or cluster spoken to over its HTTP interface: where it is, who logs in,
// and the one call everything else is made of (a statement, with or without rows to insert).
#ifndef VANTREL_FLEET_CLICKHOUSE_H_
#define VANTREL_FLEET_CLICKHOUSE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::fleet {

// The environment variables that may carry what the command line must not.
inline constexpr std::string_view kURLEnv = "VANTREL_FLEET_URL";
inline constexpr std::string_view kPasswordEnv = "VANTREL_FLEET_PASSWORD";

struct Target {
  std::string base;      // scheme://host[:port]/ with no user info, path or query
  std::string database;  // the URL's path, "default" when it has none
  std::string user;      // empty: the server's default user
  std::string password;
  std::string ca_file;   // extra trust anchors for https; empty: the system's

  // The target as it may be printed: no password, ever.
  std::string Display() const;
};

// Where the login may come from. A URL given on the command line must not hold a password
// (every user can read a command line in ps): it comes from the URL in kURLEnv, from
// kPasswordEnv, or from a file that only its owner can read.
struct TargetSources {
  std::string url;            // the --to/--from flag; empty: kURLEnv
  bool url_from_command_line = true;
  std::string password_file;  // --password-file; empty: none
};

// Parses and completes a target. Errors (kInvalidArgument) name the fault in one line: no
// URL, a scheme other than http/https, a password on the command line, a password file that
// others can read or that is not the caller's.
Result<Target> ResolveTarget(TargetSources sources);

// Where the fleet's statements go: the one call pushes, reports and set-up are made of. The
// ClickHouse client below speaks to a real server; tests use a fake (fleet_testing.h). Not
// thread-safe: one caller at a time.
class Server {
 public:
  virtual ~Server() = default;

  // Runs `sql`; `body` holds the rows of an INSERT ... FORMAT statement. Returns the answer's
  // body. Errors: kIO when the server cannot be reached or the exchange is cut off (the rows
  // of an insert may then have been taken, all, some or none), kTimeout when the caller's
  // abort (ClickHouse::SetAbort) ended it, kPermission when it refuses the login,
  // kInvalidArgument when it refuses the rows themselves (a value it cannot read as its
  // column's type), kNotFound for a table or database it lacks, otherwise kUnknown; the
  // message is one line.
  Result<std::string> Run(std::string_view sql, std::string_view body = {}) {
    return Send(sql, body);
  }

  virtual const Target& GetTarget() const = 0;

 protected:
  virtual Result<std::string> Send(std::string_view sql, std::string_view body) = 0;
};

// A ClickHouse server over HTTP (libcurl): one connection's worth of settings; each call is
// one HTTP request. A failed request's message is the server's own exception text.
class ClickHouse final : public Server {
 public:
  explicit ClickHouse(Target target, std::chrono::seconds timeout = std::chrono::seconds(60));
  ~ClickHouse() override;
  ClickHouse(const ClickHouse&) = delete;
  ClickHouse& operator=(const ClickHouse&) = delete;

  // While `abort` returns true a request under way ends (within about a second: libcurl asks
  // at least that often, also while connecting or waiting for an answer) with kTimeout, and a
  // new one fails at once. Called on the caller's thread; empty: never.
  void SetAbort(std::function<bool()> abort) { abort_ = std::move(abort); }

  const Target& GetTarget() const override { return target_; }

 protected:
  Result<std::string> Send(std::string_view sql, std::string_view body) override;

 private:
  Target target_;
  std::chrono::seconds timeout_;
  std::function<bool()> abort_;
  void* curl_ = nullptr;  // one easy handle, so that connections are kept alive
};

// Quotes `text` as a ClickHouse string literal.
std::string SqlString(std::string_view text);

}  // namespace vantrel::fleet

#endif  // VANTREL_FLEET_CLICKHOUSE_H_
