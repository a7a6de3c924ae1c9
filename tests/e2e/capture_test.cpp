// `vantrel capture` and `vantrel watch` as built: replays of capture files written here, and, as
// root, live capture in a private network namespace while curl and openssl reach names that a
// small DNS server in the peer namespace hands out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/when.h"
#include "collector/pktap.h"
#include "collector/collector_testing.h"
#include "names/names_testing.h"
#include "test_network.h"

// Builds the program's input by hand, runs the binary as a separate process, and judges it by its
// exit status, its output and the rows it leaves in SQLite. Replay tests write a capture file, run
// the binary to its end through Exec and read the database with Query. Live tests start the DNS
// and TCP servers first, start the binary as a Child, wait for its start line on standard error,
// and only then send traffic. Exit is awaited before final rows are read, since open flows reach
// the database when the program stops.
extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestNetwork;

// The complete standard error of a refused capture. It is compared for equality, so one more line
// or a changed dash in the program's message fails the test.
const char* const kNeedRoot =
    "vantrel: capture requires root for packet access \u2014 re-run with sudo\n";

// Empty when the variable is unset. Both fixtures test for that in SetUp and skip, so no test body
// runs with an empty program name.
std::string Binary() {
  const char* b = std::getenv("VANTREL_TEST_BINARY");
  return b == nullptr ? std::string() : b;
}

// Reads the file afresh on each call, so a caller that polls sees output still being written. A
// file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rows of a query as "a|b|c" lines, NULL shown as NULL.
std::vector<std::string> Query(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when the open fails, and it has to be closed all
    // the same; closing a null handle does nothing.
    sqlite3_close(h);
    ADD_FAILURE() << "open " << db;
    return rows;
  }
  // The program under test may be writing to the same database, as in the watch test that queries
  // between cycles. Waiting up to five seconds for a lock keeps such a moment from ending the
  // query early.
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    // After a failed prepare stmt stays null, so the loop below is skipped, finalize does nothing,
    // and the caller gets an empty list beside the recorded failure.
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  }
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // SQL NULL comes back as a null pointer. The text belongs to the statement and lasts only
      // until the next step, so it is copied into row at once.
      const auto* t = sqlite3_column_text(stmt, i);
      row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(h);
  return rows;
}

// Compares whole rows, not parts of them. It serves the checks where other traffic may add rows of
// its own; where the full result is known the tests compare the lists instead.
bool Contains(const std::vector<std::string>& rows, const std::string& row) {
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// A program started in the background with its output in files.
class Child {
 public:
  // Spawns the program and returns without waiting for it. The two output files are named after
  // `name`, so children that share a directory need different names or they truncate each other's
  // output.
  Child(const std::vector<std::string>& args, const fs::path& dir, const std::string& name)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    // posix_spawnp takes pointers to mutable characters, so the arguments are copied. The copies
    // must stay alive and unchanged until the spawn returns, because argv points into them; the
    // closing null pointer marks the end of the list.
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is at its end from the start, so a child neither waits for the terminal nor
    // takes input from the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Looks the program up in PATH, so bare names such as "ip" work as well as the path of the
    // binary. The child gets the test's own environment.
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself. Throwing here means the destructor does not
    // run, and there is no child for it to end.
    if (rc != 0) throw std::runtime_error("spawn " + args[0] + " failed");
  }
  ~Child() {
    // pid_ is positive only while the child has not been reaped. Killing and reaping it here means
    // that a test that leaves early on a failed ASSERT leaves no process behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same process ID, and both destructors would kill and reap it.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Call this before Wait, as the tests do. Wait sets pid_ to -1 once the child is reaped, and
  // kill takes -1 to mean every process the caller may signal.
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status, or -1 when it has not ended within `limit` (it is then killed).
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      // With WNOHANG waitpid returns 0 while the child still runs. This check comes before the one
      // on the deadline, so a child that ended during the last sleep still reports its real
      // status.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is reported the way a shell does it: SIGTERM, number 15, gives 143. A
        // result of 0 after Signal therefore means that the program caught the signal and ended by
        // itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Reached when the child was already reaped by an earlier call; its status is not kept, so a
    // second Wait returns -1 at once.
    return -1;
  }

  // Waits (bounded) until standard error holds `text`.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    // Only the text is looked at, not the child. A program that exits before printing it is
    // noticed when the limit has passed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Out() const { return Slurp(out_); }
  std::string Err() const { return Slurp(err_); }

 private:
  // -1 means there is nothing left to signal or reap.
  pid_t pid_ = -1;
  fs::path out_, err_;
};

// Runs a program to its end and throws when RunProgram reports an error. A nonzero exit status is
// not such an error: it comes back in exit_code, which the tests of failing runs rely on.
ExecResult Exec(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
  auto r = RunProgram(argv, limit);
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

// Prefixes the command with setpriv, which switches the IDs and then executes the rest, so exit
// status and output are those of the wrapped program. Clearing the groups matters because root's
// supplementary groups would otherwise stay with the process.
std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// A directory of its own for each test, removed with all its contents when the fixture is
// destroyed. Databases, capture files and the children's output all go here.
class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantrel-capture-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // mkdtemp creates the directory for its owner alone.
    fs::permissions(dir_, fs::perms::all);  // the unprivileged runs write here too
  }
  ~TempTree() { fs::remove_all(dir_); }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
};

// ---- Replays: no root, no network. ----

using collector::testing::Buffer;
using collector::testing::CaptureFileWriter;

// IP protocol numbers, handed to IP() together with a payload of the matching kind.
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

// A DNS response with a single address record (type 1 is A) that lives 300 seconds.
Buffer DNSAnswerA(const std::string& name, const std::string& ip) {
  return collector::testing::DNSResponse(
      name, {{.name = "", .type = 1, .ttl = 300, .data = collector::testing::Addr(ip)}});
}

// Runs the binary against capture files. It needs the binary's path but no rights, and when the
// suite itself runs as root the fixture gives the rights up before starting the program.
class ReplayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Binary().empty()) GTEST_SKIP() << "VANTREL_TEST_BINARY not set";
  }

  // Runs the binary, as nobody when the test runs as root, so no rights are needed.
  ExecResult Vantrel(std::vector<std::string> args) {
    // The program's path goes in front first, and setpriv is then put in front of that, so the
    // order of the two steps matters.
    args.insert(args.begin(), Binary());
    return Exec(::geteuid() == 0 ? AsNobody(args) : args);
  }

  TempTree tmp_;
};

TEST_F(ReplayE2ETest, ReplayWritesFlowsAndAnswersWithRecordedNamesOnly) {
  using namespace collector::testing;
  const fs::path file = tmp_.Dir() / "two apps.pcap";
  {
    // A PKTAP recording: PID 1 is named "curl" in the file, whatever PID 1 is on this machine.
    CaptureFileWriter w(file, collector::kLinkPKTAP);
    auto leaving = [](std::int32_t pid, const std::string& comm, const Buffer& ip) {
      return Pktap({.pid = pid, .comm = comm, .flags = collector::kPktapFlagOut}, Ethernet(ip));
    };
    auto arriving = [](std::int32_t pid, const std::string& comm, const Buffer& ip) {
      return Pktap({.pid = pid, .comm = comm, .flags = collector::kPktapFlagIn}, Ethernet(ip));
    };
    w.Add(At(0), arriving(1, "curl",
                          IP("192.0.2.53", "192.0.2.1", kUDP,
                             UDP(53, 40000, DNSAnswerA("www.replay.example", "192.0.2.10")))));
    w.Add(At(0.1), leaving(1, "curl",
                           IP("192.0.2.1", "192.0.2.10", kTCP,
                              TCP(40001, 443, names::testing::ClientHelloRecordOfSize(
                                                  "www.replay.example", 300)))));
    w.Add(At(0.2), arriving(1, "curl", IP("192.0.2.10", "192.0.2.1", kTCP, TCP(443, 40001, Text("x")))));
    w.Add(At(0.3), leaving(4242, "fetcher",
                           IP("192.0.2.1", "192.0.2.11", kTCP, TCP(40002, 8080, Text("GET")))));
  }
  const fs::path db = tmp_.Dir() / "replay.db";
  const ExecResult r = Vantrel({"--db", db.string(), "capture", "--pcap", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // the replay is announced only on a terminal
  EXPECT_TRUE(r.out.starts_with("Captured 3 flow(s), 1 DNS answer(s); what this capture stored:\n"))
      << r.out;
  EXPECT_NE(r.out.find("www.replay.example"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fetcher"), std::string::npos) << r.out;

  EXPECT_EQ(Query(db,
                  "SELECT a.identity_key, p.process_name, e.ip_address, COALESCE(d.fqdn, '-'),"
                  "       f.domain_attribution, f.remote_port, f.bytes_out, f.bytes_in"
                  " FROM flow_observation f JOIN process p USING (process_id)"
                  " JOIN application a USING (app_id) JOIN endpoint e USING (endpoint_id)"
                  " LEFT JOIN domain d USING (domain_id) ORDER BY f.remote_port DESC"),
            (std::vector<std::string>{
                // Bytes are the transport payload: no header (PKTAP, Ethernet, IP, TCP or
                // UDP) is counted.
                "name:fetcher|fetcher|192.0.2.11|-|none|8080|3|0",
                "name:curl|curl|192.0.2.10|www.replay.example|direct_sni|443|300|1",
                // The DNS server's answer is a flow of its own, keyed by its sender.
                "name:curl|curl|192.0.2.53|www.replay.example|dns_query|53|0|52"}));
  EXPECT_EQ(Query(db,
                  "SELECT d.fqdn, e.ip_address, r.source FROM domain_resolution r"
                  " JOIN domain d USING (domain_id) JOIN endpoint e USING (endpoint_id)"
                  " ORDER BY r.source"),
            (std::vector<std::string>{"www.replay.example|192.0.2.10|dns_sniff",
                                      "www.replay.example|192.0.2.10|sni"}));
  // Rolled up; every flow at the time of its latest packet, not the time of the replay.
  EXPECT_EQ(Query(db, "SELECT count(*) FROM app_endpoint_usage"), std::vector<std::string>{"3"});
  EXPECT_EQ(Query(db, "SELECT remote_port, observed_at FROM flow_observation"
                      " ORDER BY remote_port DESC"),
            (std::vector<std::string>{"8080|2024-05-01T09:30:00.300Z",
                                      "443|2024-05-01T09:30:00.200Z",
                                      "53|2024-05-01T09:30:00.000Z"}));
}

// One address serves several names, over TLS and HTTP, to two processes within a second: each
// name is a destination of its own under its process, with the bytes of its own connections.
TEST_F(ReplayE2ETest, SharedAddressGivesEveryNameItsOwnDestination) {
  using namespace collector::testing;
  const fs::path file = tmp_.Dir() / "shared.pcap";
  {
    CaptureFileWriter w(file, collector::kLinkPKTAP);
    double at = 0;
    const auto add = [&](std::int32_t pid, const std::string& comm, bool out, std::uint16_t local,
                         std::uint16_t port, const Buffer& payload) {
      const Buffer ip = out ? IP("192.0.2.1", "192.0.2.10", kTCP, TCP(local, port, payload))
                            : IP("192.0.2.10", "192.0.2.1", kTCP, TCP(port, local, payload));
      const std::uint32_t flags = out ? collector::kPktapFlagOut : collector::kPktapFlagIn;
      w.Add(At(at), Pktap({.pid = pid, .comm = comm, .flags = flags}, Ethernet(ip)));
      at += 0.05;
    };
    const auto hello = [](const std::string& name) {
      return names::testing::ClientHelloRecordOfSize(name, 300);
    };
    add(1, "browser", true, 40001, 443, hello("www.shared.example"));
    add(1, "browser", true, 40002, 443, hello("shared.example"));
    add(2, "updater", true, 40003, 443, hello("www.shared.example"));
    add(1, "browser", true, 40004, 80, Text("GET / HTTP/1.1\r\nHost: a.shared.example\r\n\r\n"));
    add(1, "browser", true, 40005, 80, Text("GET / HTTP/1.1\r\nHost: b.shared.example\r\n\r\n"));
    add(1, "browser", false, 40001, 443, Buffer(1000));
    add(1, "browser", false, 40002, 443, Buffer(2000));
    add(2, "updater", false, 40003, 443, Buffer(3000));
    add(1, "browser", false, 40004, 80, Buffer(4000));
    add(1, "browser", false, 40005, 80, Buffer(5000));
    ASSERT_LT(at, 1.0);
  }
  const fs::path db = tmp_.Dir() / "shared.db";
  const ExecResult r = Vantrel({"--db", db.string(), "capture", "--pcap", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Bytes are each reply's payload, without its IP and TCP headers.
  EXPECT_EQ(Query(db,
                  "SELECT a.identity_key, d.fqdn, u.remote_port, u.best_attr_rank, u.total_bytes_in"
                  " FROM app_endpoint_usage u JOIN application a USING (app_id)"
                  " JOIN domain d USING (domain_id) ORDER BY a.identity_key, d.fqdn"),
            (std::vector<std::string>{
                "name:browser|a.shared.example|80|4|4000",
                "name:browser|b.shared.example|80|4|5000",
                "name:browser|shared.example|443|5|2000",
                "name:browser|www.shared.example|443|5|1000",
                "name:updater|www.shared.example|443|5|3000",
            }));
}

// A recording from 2012 shows as seen in 2012, whether `capture` or `watch` replays it: its
// flows and DNS answers keep their packets' times through the rollup into the report, a
// destination first seen at its connection's first packet. Packets
// of a PID the recording names with an empty name go to the unknown process.
TEST_F(ReplayE2ETest, RecordingsKeepTheirPacketTimes) {
  using namespace collector::testing;
  const fs::path file = tmp_.Dir() / "2012.pcap";
  // 2012-03-04T05:06:07Z.
  const model::TimePoint t0{std::chrono::seconds(1330837567)};
  {
    CaptureFileWriter w(file, collector::kLinkPKTAP);
    auto pktap = [](std::int32_t pid, const std::string& comm, std::uint32_t flags,
                    const Buffer& ip) {
      return Pktap({.pid = pid, .comm = comm, .flags = flags}, Ethernet(ip));
    };
    w.Add(t0, pktap(1, "curl", collector::kPktapFlagIn,
                    IP("192.0.2.53", "192.0.2.1", kUDP,
                       UDP(53, 40000, DNSAnswerA("old.replay.example", "192.0.2.10")))));
    w.Add(t0 + 1s, pktap(1, "curl", collector::kPktapFlagOut,
                         IP("192.0.2.1", "192.0.2.10", kTCP,
                            TCP(40001, 443, names::testing::ClientHelloRecordOfSize(
                                                "old.replay.example", 300)))));
    w.Add(t0 + 2s, pktap(1, "curl", collector::kPktapFlagIn,
                         IP("192.0.2.10", "192.0.2.1", kTCP, TCP(443, 40001, Text("x")))));
    w.Add(t0 + 3s, pktap(77, "", collector::kPktapFlagOut,
                         IP("192.0.2.1", "192.0.2.11", kTCP, TCP(40002, 8080, Text("GET")))));
  }
  const std::vector<std::string> want_usage = {
      "(unknown process)|(unknown process)|-|8080|2012-03-04T05:06:10.000Z|2012-03-04T05:06:10.000Z",
      "curl|curl|old.replay.example|53|2012-03-04T05:06:07.000Z|2012-03-04T05:06:07.000Z",
      "curl|curl|old.replay.example|443|2012-03-04T05:06:08.000Z|2012-03-04T05:06:09.000Z",
  };
  const std::string usage_sql =
      "SELECT a.name, group_concat(DISTINCT p.process_name), COALESCE(d.fqdn, '-'), u.remote_port,"
      "       u.first_seen, u.last_seen"
      " FROM app_endpoint_usage u JOIN application a USING (app_id)"
      " JOIN process p USING (app_id) LEFT JOIN domain d USING (domain_id)"
      " GROUP BY u.usage_id ORDER BY a.name, u.remote_port";
  const std::string resolution_sql =
      "SELECT r.source, r.first_seen, r.last_seen FROM domain_resolution r ORDER BY r.source";
  const std::vector<std::string> want_resolution = {
      "dns_sniff|2012-03-04T05:06:07.000Z|2012-03-04T05:06:07.000Z",
      "sni|2012-03-04T05:06:09.000Z|2012-03-04T05:06:09.000Z"};

  const fs::path captured = tmp_.Dir() / "captured.db";
  const ExecResult r = Vantrel({"--db", captured.string(), "capture", "--pcap", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Query(captured, usage_sql), want_usage);
  EXPECT_EQ(Query(captured, resolution_sql), want_resolution);
  const ExecResult report = Vantrel({"--db", captured.string(), "report", "-f", "json"});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  // The report as its reader sees it: every destination under its application and processes.
  std::vector<std::string> shown;
  for (const auto& app : nlohmann::json::parse(report.out)) {
    for (const auto& d : app["destinations"]) {
      shown.push_back(app["name"].get<std::string>() + "|" + app["processes"].dump() + "|" +
                      d.value("domain", d["ip"].get<std::string>()) + "|" +
                      d["port"].dump() + "|" + d["first_seen"].get<std::string>() + "|" +
                      d["last_seen"].get<std::string>());
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       R"x((unknown process)|["(unknown process)"]|192.0.2.11|8080|)x"
                       "2012-03-04T05:06:10.000Z|2012-03-04T05:06:10.000Z",
                       R"(curl|["curl"]|old.replay.example|53|)"
                       "2012-03-04T05:06:07.000Z|2012-03-04T05:06:07.000Z",
                       R"(curl|["curl"]|old.replay.example|443|)"
                       "2012-03-04T05:06:08.000Z|2012-03-04T05:06:09.000Z"}));

  const fs::path watched = tmp_.Dir() / "watched.db";
  std::vector<std::string> argv = {"timeout", "--preserve-status", "-s", "TERM", "3", Binary(),
                                   "--db", watched.string(), "watch", "--interval", "1s",
                                   "--pcap", file.string()};
  const ExecResult w = Exec(::geteuid() == 0 ? AsNobody(argv) : argv);
  ASSERT_EQ(w.exit_code, 0) << w.err;
  EXPECT_EQ(Query(watched, usage_sql), want_usage);
  EXPECT_EQ(Query(watched, resolution_sql), want_resolution);
}

// A PKTAP recording of one TLS ClientHello for `name` from "curl" (PID 1) to 192.0.2.10:443.
void WriteOneHello(const fs::path& file, const std::string& name) {
  using namespace collector::testing;
  CaptureFileWriter w(file, collector::kLinkPKTAP);
  w.Add(At(0), Pktap({.pid = 1, .comm = "curl", .flags = collector::kPktapFlagOut},
                     Ethernet(IP("192.0.2.1", "192.0.2.10", kTCP,
                                 TCP(40001, 443, names::testing::ClientHelloRecordOfSize(name, 300))))));
}

// watch reads a recording in place of the live capture, with no rights, stores its flows under
// the recorded names by the cycle after the replay, and ends with the file.
TEST_F(ReplayE2ETest, WatchReplaysARecording) {
  const fs::path file = tmp_.Dir() / "watch.pcap";
  WriteOneHello(file, "www.watched.example");
  const fs::path db = tmp_.Dir() / "watch.db";
  std::vector<std::string> argv = {
      "timeout", "--preserve-status", "-s", "KILL",   "20",         Binary(), "--db", db.string(),
      "watch",   "--interval",        "1s", "--pcap", file.string()};
  const ExecResult w = Exec(::geteuid() == 0 ? AsNobody(argv) : argv);
  ASSERT_EQ(w.exit_code, 0) << w.err;  // ended by itself, not by the time-out's kill
  EXPECT_TRUE(w.err.ends_with("\nstopped.\n")) << w.err;
  // The replay is announced only on a terminal.
  EXPECT_TRUE(w.err.starts_with("watching every 1s (Ctrl-C to stop)\u2026\n")) << w.err;
  EXPECT_EQ(Query(db,
                  "SELECT p.process_name, e.ip_address, d.fqdn, f.domain_attribution"
                  " FROM flow_observation f JOIN process p USING (process_id)"
                  " JOIN endpoint e USING (endpoint_id) JOIN domain d USING (domain_id)"
                  " WHERE f.remote_port = 443"),
            (std::vector<std::string>{}));  // pruned after the rollup
  EXPECT_EQ(Query(db,
                  "SELECT a.name, d.fqdn, u.observation_count FROM app_endpoint_usage u"
                  " JOIN application a USING (app_id) JOIN domain d USING (domain_id)"
                  " WHERE u.remote_port = 443"),
            (std::vector<std::string>{"curl|www.watched.example|1"}));
}

// A last cycle that cannot store what the capture still held fails watch, with one line that
// says how much was not stored.
TEST_F(ReplayE2ETest, WatchFailsWhenItsLastCycleCannotStore) {
  const fs::path file = tmp_.Dir() / "refused.pcap";
  WriteOneHello(file, "www.refused.example");
  const fs::path db = tmp_.Dir() / "refused.db";
  ASSERT_EQ(Vantrel({"--db", db.string(), "watch", "--once"}).exit_code, 0);
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TRIGGER refuse BEFORE INSERT ON flow_observation WHEN"
                           " NEW.endpoint_id = (SELECT endpoint_id FROM endpoint"
                           " WHERE ip_address = '192.0.2.10')"
                           " BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  // The replay ends with the file, and the watch with it: its last cycle is the first to meet
  // the refusal.
  const ExecResult w = Exec({"timeout", "--preserve-status", "-s", "TERM", "10", Binary(), "--db",
                             db.string(), "watch", "--interval", "1s", "--pcap", file.string()});
  EXPECT_EQ(w.exit_code, 1) << w.err;
  EXPECT_TRUE(w.err.ends_with("\nstopped.\nvantrel: nothing stored: refused by test; not stored: 1 "
                              "flow(s), 0 DNS answer(s)\n"))
      << w.err;
  EXPECT_EQ(Query(db, "SELECT count(*) FROM endpoint WHERE ip_address = '192.0.2.10'"),
            std::vector<std::string>{"0"});
}

// A capture prints what it stored: the destinations it wrote or added to, not the rest of the
// inventory (another application, or the same application's other destinations), and then a
// line that names how many other applications there are and the command that shows them.
TEST_F(ReplayE2ETest, CapturePrintsWhatItStored) {
  using namespace collector::testing;
  // A packet from 192.0.2.1 to `to`, sent by `comm`.
  const auto leaving = [](std::int32_t pid, const std::string& comm, const std::string& to,
                          std::uint16_t sport, std::uint16_t dport, const auto& payload) {
    return Pktap({.pid = pid, .comm = comm, .flags = collector::kPktapFlagOut},
                 Ethernet(IP("192.0.2.1", to, kTCP, TCP(sport, dport, payload))));
  };
  const auto hello = names::testing::ClientHelloRecordOfSize("www.replay.example", 300);
  const fs::path first = tmp_.Dir() / "first.pcap";
  const fs::path second = tmp_.Dir() / "second.pcap";
  {
    CaptureFileWriter w(first, collector::kLinkPKTAP);
    w.Add(At(0), leaving(1, "curl", "192.0.2.10", 40001, 443, hello));
    w.Add(At(0.1), leaving(1, "curl", "192.0.2.13", 40002, 8443, Text("early")));
    w.Add(At(0.2), leaving(4242, "fetcher", "192.0.2.11", 40003, 8080, Text("GET")));
    CaptureFileWriter v(second, collector::kLinkPKTAP);
    v.Add(At(60), leaving(1, "curl", "192.0.2.10", 40004, 443, hello));
    v.Add(At(61), leaving(1, "curl", "192.0.2.12", 40005, 80, Text("GET /")));
  }
  const fs::path db = tmp_.Dir() / "inventory.db";
  ExecResult r = Vantrel({"--db", db.string(), "capture", "--pcap", first.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Captured 3 flow(s), 0 DNS answer(s); what this capture stored:\n"
                                "2 applications, 3 destinations"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nNo other applications in the inventory.\n")) << r.out;

  r = Vantrel({"--db", db.string(), "capture", "--pcap", second.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string t1 = FormatTimestamp(At(61)).substr(0, 19) + "Z";
  const std::string t60 = FormatTimestamp(At(60)).substr(0, 19) + "Z";
  EXPECT_EQ(r.out,
            "Captured 2 flow(s), 0 DNS answer(s); what this capture stored:\n"
            "1 application, 2 destinations (0 new in 24 h), 605 out / 0 in\n"
            "\n"
            "curl\n"
            "  processes: curl\n"
            "  DOMAIN              IP          PORT  PROTO  L7     CONFIDENCE  COUNT  BYTES  LAST SEEN\n"
            "  www.replay.example  192.0.2.10  443   tcp    https  direct_sni  2      600/0  " + t60 + "\n"
            "  \u2014                   192.0.2.12  80    tcp    http   none        1      5/0    " + t1 + "\n"
            "\n"
            "1 other application in the inventory: vantrel --db \"" + db.string() + "\" report\n");
}

// A recording cut inside a record (a capture killed mid-write) is stored up to the cut, with
// one line that says so; a file with no whole record stores nothing and fails.
TEST_F(ReplayE2ETest, CutFilesStoreWhatWasRead) {
  using namespace collector::testing;
  const fs::path cut = tmp_.Dir() / "cut.pcap";
  {
    CaptureFileWriter w(cut, 1);  // Ethernet
    w.Add(At(0), Ethernet(IP("192.0.2.1", "192.0.2.10", kTCP, TCP(40001, 443, Text("a")))));
    w.Add(At(1), Ethernet(IP("192.0.2.1", "192.0.2.12", kTCP, TCP(40003, 443, Text("c")))));
    w.Add(At(2), Ethernet(IP("192.0.2.1", "192.0.2.11", kTCP, TCP(40002, 443, Text("b")))));
  }
  fs::resize_file(cut, fs::file_size(cut) - 10);  // the third record is cut short
  const fs::path db = tmp_.Dir() / "cut.db";
  ExecResult r = Vantrel({"--db", db.string(), "capture", "--pcap", cut.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "vantrel: capture file \"" + cut.string() +
                       "\" ends in a damaged or cut-off record after 2 packets (truncated dump file;"
                       " tried to read 55 captured bytes, only got 45); stored what was read\n");
  EXPECT_TRUE(r.out.starts_with("Captured 2 flow(s), 0 DNS answer(s); what this capture stored:\n"))
      << r.out;
  EXPECT_EQ(Query(db, "SELECT e.ip_address FROM app_endpoint_usage JOIN endpoint e USING (endpoint_id)"
                      " ORDER BY e.ip_address"),
            (std::vector<std::string>{"192.0.2.10", "192.0.2.12"}));

  // watch says it on its own line and stores the same flows.
  const fs::path watched = tmp_.Dir() / "cut-watch.db";
  std::vector<std::string> argv = {"timeout", "--preserve-status", "-s", "TERM", "3", Binary(),
                                   "--db", watched.string(), "watch", "--interval", "1s",
                                   "--pcap", cut.string()};
  const ExecResult w = Exec(::geteuid() == 0 ? AsNobody(argv) : argv);
  ASSERT_EQ(w.exit_code, 0) << w.err;
  EXPECT_NE(w.err.find("\ncapture: capture file \"" + cut.string() +
                       "\" ends in a damaged or cut-off record after 2 packets ("),
            std::string::npos)
      << w.err;
  EXPECT_EQ(Query(watched, "SELECT count(*) FROM app_endpoint_usage"), std::vector<std::string>{"2"});

  const fs::path headless = tmp_.Dir() / "headless.pcap";
  fs::copy_file(cut, headless);
  fs::resize_file(headless, 24 + 16 + 10);  // inside the first record
  const struct {
    fs::path file;
    std::string err;
  } cases[] = {
      {headless, "vantrel: read capture file \"" + headless.string() +
                     "\": truncated dump file; tried to read 55 captured bytes, only got 10\n"},
      {tmp_.Dir() / "missing.pcap", "vantrel: open capture file \"" +
                                        (tmp_.Dir() / "missing.pcap").string() + "\": " +
                                        (tmp_.Dir() / "missing.pcap").string() +
                                        ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const fs::path broken = tmp_.Dir() / "broken.db";
    r = Vantrel({"--db", broken.string(), "capture", "--pcap", c.file.string()});
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Query(broken, "SELECT (SELECT count(*) FROM flow_observation) +"
                            " (SELECT count(*) FROM application) + (SELECT count(*) FROM endpoint)"),
              std::vector<std::string>{"0"});
  }
}

// ---- Live capture in a private network: root only. ----

// Answers A queries for the names it knows from the server namespace's port 53; every other
// question gets an empty answer.
class FakeDNS {
 public:
  // Binds the socket before returning, so a client started afterwards finds the port open. The
  // thread starts last, when the names and the socket it uses are in place.
  FakeDNS(TestNetwork& net, std::map<std::string, std::string> names) : names_(std::move(names)) {
    // A socket stays in the network namespace it was created in. Only its creation has to happen
    // inside the server namespace; the serving thread can then use it from outside.
    fd_ = net.InServer([] {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      socklen_t len = 0;
      const sockaddr_storage ss = testing::Address(testing::kServerIPv4, 53, len);
      if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        throw std::runtime_error("bind dns");
      }
      return fd;
    });
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDNS() {
    // The thread sees the flag within one poll timeout, about 100 ms. It has to be joined before
    // the socket and the names are destroyed.
    stop_ = true;
    thread_.join();
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_.Get(), POLLIN, 0};
      // The timeout is there so that the loop looks at stop_ even when no query arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      // 512 bytes is the classic limit for a DNS message over UDP.
      std::uint8_t q[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.Get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Anything shorter than the fixed 12-byte DNS header cannot hold a question.
      if (n < 12) continue;
      // The question: labels from offset 12, then type and class.
      std::size_t i = 12;
      std::string name;
      while (i < static_cast<std::size_t>(n) && q[i] != 0) {
        const std::size_t len = q[i];
        if (!name.empty()) name += '.';
        // The length byte comes from the packet and may claim more than was received, so the copy
        // is limited to the bytes that are left.
        name.append(reinterpret_cast<const char*>(q + i + 1), std::min(len, n - i - 1));
        i += len + 1;
      }
      // Five bytes must remain: the zero that ends the name, two for the type and two for the
      // class. Without this check the reads below could pass the end of the received data.
      if (i + 5 > static_cast<std::size_t>(n)) continue;
      const std::uint16_t type = static_cast<std::uint16_t>(q[i + 1] << 8 | q[i + 2]);
      const std::size_t question_end = i + 5;
      // The reply starts as a copy of the header and question, so it carries the query's ID and
      // repeats the question as the client expects. Whatever followed the question is left out.
      Buffer r(q, q + question_end);
      r[2] = 0x81;
      r[3] = 0x80;  // a response, recursion available, no error
      // Sets the answer, authority and additional counts to zero, to match the records that were
      // dropped; the question count in bytes 4 and 5 stays. An unknown name, or an IPv6 query for
      // a known one, goes out like this.
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      auto it = names_.find(name);
      if (type == 1 && it != names_.end()) {
        r[7] = 1;
        const Buffer addr = collector::testing::Addr(it->second);
        // The record in front of the address: a pointer to the name at offset 12, type A, class
        // IN, 60 seconds to live, and a data length of 4.
        const Buffer answer = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), answer.begin(), answer.end());
        r.insert(r.end(), addr.begin(), addr.end());
      }
      ::sendto(fd_.Get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  std::map<std::string, std::string> names_;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// TCP servers in the server namespace: port 80 answers one HTTP request; port 443 reads the
// ClientHello and hangs up; port 8443 reads and holds the connection open until the end. Ports
// 80 and 443 answer a second after the request, as a distant server would, so the clients'
// sockets live long enough to be seen with their processes.
class FakeServers {
 public:
  // Opens six listeners, two addresses with three ports each, inside the server namespace. The
  // thread starts only when the list is complete; from then on nothing adds to it.
  explicit FakeServers(TestNetwork& net) {
    net.InServer([this] {
      for (const char* ip : {testing::kServerIPv4, testing::kServerIPv4b}) {
        for (std::uint16_t port : {80, 443, 8443}) {
          listeners_.push_back({testing::Listen(ip, port), port});
        }
      }
      return 0;
    });
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServers() {
    stop_ = true;
    thread_.join();
  }

 private:
  struct Conn {
    UniqueFd fd;
    std::uint16_t port;
    std::string got;
    // Unset until the request is complete, then the time at which the answer is due.
    std::optional<std::chrono::steady_clock::time_point> answer_at;
  };

  // Port 443 gets no bytes back, only the close. Either way the descriptor becomes invalid, and
  // Serve later removes the connection.
  static void Answer(Conn& c) {
    if (c.port == 80) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
      (void)::write(c.fd.Get(), reply.data(), reply.size());
    }
    // Assigning an empty UniqueFd closes the socket now instead of when the connection is erased.
    c.fd = UniqueFd();
  }

  void Serve() {
    std::vector<Conn> conns;
    while (!stop_) {
      // Rebuilt each round with the listeners first and the connections after them in order, so
      // entry listeners_.size() + i belongs to conns[i]. Nothing may be erased from conns until
      // the results have been used, or the two would no longer match.
      std::vector<pollfd> fds;
      for (auto& l : listeners_) fds.push_back({l.fd.Get(), POLLIN, 0});
      for (auto& c : conns) fds.push_back({c.fd.Get(), POLLIN, 0});
      // Wakes at least every 50 ms, because answers fall due and stop_ changes without any socket
      // becoming ready.
      const int ready = ::poll(fds.data(), fds.size(), 50);
      const auto now = std::chrono::steady_clock::now();
      for (Conn& c : conns) {
        if (c.answer_at && now >= *c.answer_at) Answer(c);
      }
      if (ready <= 0) {
        std::erase_if(conns, [](const Conn& c) { return !c.fd.Valid(); });
        continue;
      }
      // New connections go to the end of conns and have no poll entry yet. The bound on fds.size()
      // in the next loop passes over them until the next round.
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (fds[i].revents & POLLIN) {
          conns.push_back({UniqueFd(::accept4(listeners_[i].fd.Get(), nullptr, nullptr, SOCK_CLOEXEC)),
                           listeners_[i].port, {}, std::nullopt});
        }
      }
      for (std::size_t i = 0; i < conns.size() && listeners_.size() + i < fds.size(); ++i) {
        if (!(fds[listeners_.size() + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns[i];
        // Answer may have closed this connection earlier in the same round, while its poll result
        // is still in the list.
        if (!c.fd.Valid()) continue;
        char buf[4096];
        const ssize_t n = ::read(c.fd.Get(), buf, sizeof buf);
        // The client has closed or the read failed. The entry is only marked as closed here, so
        // the indices stay valid for the rest of the loop.
        if (n <= 0) {
          c.fd = UniqueFd();
          continue;
        }
        c.got.append(buf, static_cast<std::size_t>(n));
        // On port 443 the first bytes count as the whole ClientHello; on port 80 the blank line
        // ends the request. Port 8443 is never complete, so its connection stays open until the
        // client goes or the server stops.
        const bool complete =
            c.port == 443 || (c.port == 80 && c.got.find("\r\n\r\n") != std::string::npos);
        // The due time is set once, so further data from the client does not postpone the answer.
        if (complete && !c.answer_at) c.answer_at = now + 1s;
      }
      std::erase_if(conns, [](const Conn& c) { return !c.fd.Valid(); });
    }
  }

  struct Listener {
    UniqueFd fd;
    std::uint16_t port;
  };
  std::vector<Listener> listeners_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The test process in a cgroup v2 cgroup of its own while it lives, with
// VANTREL_CAPTURE_CGROUP=self for the captures it starts: the kernel capture sees every socket
// of the machine, where other tests may run at once, and keeps only this cgroup's (the
// clients, servers and resolver of the test, which all run in this process or below it).
class OwnCgroup {
 public:
  OwnCgroup() {
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      const std::size_t dash = line.find(" - cgroup2 ");
      if (dash == std::string::npos) continue;
      std::istringstream fields(line.substr(0, dash));
      std::string field;
      for (int i = 0; i < 5 && fields >> field; ++i) {}
      mount_ = field;
      break;
    }
    if (mount_.empty()) throw std::runtime_error("no cgroup v2 mount");
    std::ifstream own("/proc/self/cgroup");
    for (std::string line; std::getline(own, line);) {
      if (line.starts_with("0::")) home_ = mount_.string() + line.substr(3);
    }
    dir_ = mount_ / ("vantrel-test-" + std::to_string(::getpid()));
    fs::create_directory(dir_);
    Move(dir_);
    ::setenv("VANTREL_CAPTURE_CGROUP", "self", 1);
  }
  ~OwnCgroup() {
    ::unsetenv("VANTREL_CAPTURE_CGROUP");
    // This process, and anything of the test still running, back where it came from.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::ifstream procs(dir_ / "cgroup.procs");
      for (std::string pid; procs >> pid;) std::ofstream(home_ / "cgroup.procs") << pid << "\n";
    }
    std::error_code ignored;
    fs::remove(dir_, ignored);
  }
  OwnCgroup(const OwnCgroup&) = delete;
  OwnCgroup& operator=(const OwnCgroup&) = delete;

 private:
  static void Move(const fs::path& to) {
    std::ofstream procs(to / "cgroup.procs");
    procs << ::getpid() << "\n";
    procs.flush();
    if (!procs) throw std::runtime_error("cannot join cgroup " + to.string());
  }

  fs::path mount_, home_, dir_;
};

// Two names share each address, so the address alone does not say which name a client asked for;
// the server name in the ClientHello does.
const std::map<std::string, std::string> kNames = {
    {"www.curl-tls.example", testing::kServerIPv4},
    {"www.openssl-tls.example", testing::kServerIPv4},
    {"www.curl-http.example", testing::kServerIPv4b},
    {"www.held.example", testing::kServerIPv4b},
};

class LiveE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Binary().empty()) GTEST_SKIP() << "VANTREL_TEST_BINARY not set";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and capture";
    cgroup_ = std::make_unique<OwnCgroup>();
    net_ = std::make_unique<TestNetwork>();
    // `ip netns exec` puts this file over /etc/resolv.conf for the programs it runs.
    etc_ = fs::path("/etc/netns") / net_->Client();
    fs::create_directories(etc_);
    std::ofstream(etc_ / "resolv.conf") << "nameserver " << testing::kServerIPv4
                                        << "\noptions timeout:1 attempts:2\n";
    dns_ = std::make_unique<FakeDNS>(*net_, kNames);
    servers_ = std::make_unique<FakeServers>(*net_);
  }
  void TearDown() override {
    servers_.reset();
    dns_.reset();
    if (!etc_.empty()) fs::remove_all(etc_);
    net_.reset();
    cgroup_.reset();
  }

  // A client program in the client namespace, with the test's resolver.
  std::vector<std::string> InClient(std::vector<std::string> argv) const {
    // Going through `ip netns exec` matters for name lookups as well as for routing, since it puts
    // the resolver file written in SetUp in place.
    argv.insert(argv.begin(), {"ip", "netns", "exec", net_->Client()});
    return argv;
  }

  // curl over HTTPS and HTTP and openssl over TLS, at the same time; returns when all are done.
  void ReachAllNames() {
    Child https(InClient({"curl", "-sk", "--max-time", "4", "-o", "/dev/null",
                          "https://www.curl-tls.example/"}),
                tmp_.Dir(), "curl-https");
    Child http(InClient({"curl", "-s", "--max-time", "4", "-o", "/dev/null",
                         "http://www.curl-http.example/"}),
               tmp_.Dir(), "curl-http");
    Child tls(InClient({"openssl", "s_client", "-connect", "www.openssl-tls.example:443",
                        "-servername", "www.openssl-tls.example"}),
              tmp_.Dir(), "openssl");
    // Only the HTTP client can succeed. The server on port 443 hangs up without a TLS reply, so
    // for the two TLS clients it is enough that they ended by themselves; -1 would mean that they
    // had to be killed.
    EXPECT_EQ(http.Wait(10s), 0) << http.Err();
    EXPECT_NE(https.Wait(10s), -1);
    EXPECT_NE(tls.Wait(10s), -1);
  }

  std::unique_ptr<Child> StartVantrel(const std::vector<std::string>& args, const std::string& name) {
    // `name` becomes the name of the output files, so each start within a test needs its own.
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, tmp_.Dir(), name);
  }

  // (application, name, attribution) of the captured flows to a port.
  std::vector<std::string> Named(const fs::path& db, int port) {
    // The inner join on domain leaves out flows without a name, and DISTINCT folds the rows of
    // repeated cycles into one.
    return Query(db,
                 "SELECT DISTINCT a.name, d.fqdn, f.domain_attribution FROM flow_observation f"
                 " JOIN process p USING (process_id) JOIN application a USING (app_id)"
                 " JOIN domain d USING (domain_id) WHERE f.remote_port = " +
                     std::to_string(port) + " ORDER BY 1, 2, 3");
  }

  std::unique_ptr<OwnCgroup> cgroup_;
  std::unique_ptr<TestNetwork> net_;
  fs::path etc_;
  std::unique_ptr<FakeDNS> dns_;
  std::unique_ptr<FakeServers> servers_;
  TempTree tmp_;
};

TEST_F(LiveE2ETest, CaptureRecordsServerNamesAndDNSAnswers) {
  const fs::path db = tmp_.Dir() / "capture.db";
  auto capture = StartVantrel({"--db", db.string(), "capture", "--for", "5s"}, "capture");
  ASSERT_TRUE(capture->WaitForErr("capturing for 5s (Ctrl-C to stop early)\u2026\n"));
  std::this_thread::sleep_for(1s);  // the device opens after the start line
  ReachAllNames();
  ASSERT_EQ(capture->Wait(30s), 0) << capture->Err();
  // Equality, not a search: a run without trouble prints nothing on standard error after its start
  // line.
  EXPECT_EQ(capture->Err(), "capturing for 5s (Ctrl-C to stop early)\u2026\n");
  const std::string out = capture->Out();
  EXPECT_TRUE(out.starts_with("Captured ")) << out;
  for (const char* want : {"curl", "openssl", "www.curl-tls.example", "www.openssl-tls.example",
                           "direct_sni"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  }

  const auto tls = Named(db, 443);
  // Looks for single rows, so other named flows on port 443 do not matter here.
  EXPECT_TRUE(Contains(tls, "curl|www.curl-tls.example|direct_sni")) << ::testing::PrintToString(tls);
  EXPECT_TRUE(Contains(tls, "openssl|www.openssl-tls.example|direct_sni"))
      << ::testing::PrintToString(tls);
  // The plain HTTP request names its host itself.
  EXPECT_EQ(Named(db, 80), std::vector<std::string>{"curl|www.curl-http.example|direct_http_host"});
  EXPECT_EQ(Query(db,
                  "SELECT d.fqdn, e.ip_address FROM domain_resolution r"
                  " JOIN domain d USING (domain_id) JOIN endpoint e USING (endpoint_id)"
                  " WHERE r.source = 'dns_sniff' ORDER BY 1"),
            (std::vector<std::string>{"www.curl-http.example|192.0.2.3",
                                      "www.curl-tls.example|192.0.2.2",
                                      "www.openssl-tls.example|192.0.2.2"}));
  // The flows of one live capture share a single observation time, unlike a replay, where each
  // flow keeps the time of its own latest packet.
  EXPECT_EQ(Query(db, "SELECT count(DISTINCT observed_at) FROM flow_observation"),
            std::vector<std::string>{"1"});
}

TEST_F(LiveE2ETest, InterruptStopsEarlyAndStillCommits) {
  const fs::path db = tmp_.Dir() / "interrupted.db";
  const auto start = std::chrono::steady_clock::now();
  auto capture = StartVantrel({"--db", db.string(), "capture", "--for", "60s"}, "interrupted");
  // The duration is printed in minutes and seconds, so 60s shows as 1m0s.
  ASSERT_TRUE(capture->WaitForErr("capturing for 1m0s (Ctrl-C to stop early)\u2026\n"));
  std::this_thread::sleep_for(1s);
  ReachAllNames();
  capture->Signal(SIGINT);
  ASSERT_EQ(capture->Wait(20s), 0) << capture->Err();
  // Well under the 60 seconds asked for, so the signal and not the timer ended the capture.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(capture->Out().starts_with("Captured ")) << capture->Out();
  EXPECT_TRUE(Contains(Named(db, 443), "curl|www.curl-tls.example|direct_sni"));
}

TEST_F(LiveE2ETest, UnprivilegedCaptureFailsBeforeTheDatabaseExists) {
  // The "nobody" folder does not exist yet, but its parent is open to every user. If it is still
  // missing at the end, the program gave up before creating it, and was not merely refused by the
  // file system.
  const fs::path db = tmp_.Dir() / "nobody" / "u.db";
  const ExecResult r = Exec(AsNobody({Binary(), "--db", db.string(), "capture", "--for", "5s"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNeedRoot);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(db.parent_path()));
}

// A replaying watch takes no snapshot of this machine's connection table into the recording's
// data, however long its pipe stays open, and ends when the pipe does: a connection held open
// here all the while leaves no row.
TEST_F(LiveE2ETest, ReplayingWatchTakesNoSnapshots) {
  // A TLS client that keeps its connection open: its server never answers the ClientHello.
  Child held(InClient({"openssl", "s_client", "-connect", "www.held.example:8443", "-servername",
                       "www.held.example"}),
             tmp_.Dir(), "held");
  const fs::path recording = tmp_.Dir() / "recorded.pcap";
  WriteOneHello(recording, "www.recorded.example");
  std::string bytes;
  {
    std::ifstream in(recording, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const fs::path fifo = tmp_.Dir() / "feed";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path db = tmp_.Dir() / "replay-watch.db";
  auto watch = StartVantrel(
      {"--db", db.string(), "watch", "--interval", "1s", "--keep-raw", "--pcap", fifo.string()},
      "replay-watch");
  // The recording, then the pipe held open for three and a half cycles.
  std::thread feed([&] {
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {  // until the watch has the pipe open, at most 10 s
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(20ms);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(3500ms);
    ::close(fd);
  });
  feed.join();
  EXPECT_EQ(watch->Wait(20s), 0) << watch->Err();
  EXPECT_EQ(watch->Err(), "watching every 1s (Ctrl-C to stop)\u2026\n\nstopped.\n");
  EXPECT_EQ(Query(db, "SELECT count(*) FROM flow_observation WHERE remote_port = 8443"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Named(db, 443), std::vector<std::string>{"curl|www.recorded.example|direct_sni"});
}

TEST_F(LiveE2ETest, OtherWritersKeepWorkingWhileACaptureRuns) {
  const fs::path db = tmp_.Dir() / "shared.db";
  auto capture = StartVantrel({"--db", db.string(), "capture", "--for", "30s"}, "long");
  ASSERT_TRUE(capture->WaitForErr("capturing for 30s"));
  std::this_thread::sleep_for(1s);
  ReachAllNames();
  // These commands write to the database while the capture still runs, and the capture is stopped
  // only after both have succeeded. A capture that kept the database locked for its whole run
  // would make them fail.
  const ExecResult once = Exec({Binary(), "--db", db.string(), "watch", "--once"});
  EXPECT_EQ(once.exit_code, 0) << once.err;
  const ExecResult scan = Exec({Binary(), "--db", db.string(), "scan"});
  EXPECT_EQ(scan.exit_code, 0) << scan.err;
  capture->Signal(SIGINT);
  ASSERT_EQ(capture->Wait(20s), 0) << capture->Err();
  EXPECT_TRUE(Contains(Named(db, 443), "curl|www.curl-tls.example|direct_sni"));
}

TEST_F(LiveE2ETest, WatchWritesEveryCycleAndFlushesOpenFlowsOnStop) {
  const fs::path db = tmp_.Dir() / "watch.db";
  // --keep-raw is needed because the checks count the raw rows of single cycles, which would
  // otherwise be gone after each rollup.
  auto watch = StartVantrel({"--db", db.string(), "watch", "--interval", "1s", "--keep-raw"}, "watch");
  ASSERT_TRUE(watch->WaitForErr("watching every 1s (Ctrl-C to stop)\u2026\n"));
  std::this_thread::sleep_for(1s);  // the capture device opens meanwhile
  // A TLS client that keeps its connection open: its server never answers the ClientHello.
  Child held(InClient({"openssl", "s_client", "-connect", "www.held.example:8443", "-servername",
                       "www.held.example"}),
             tmp_.Dir(), "held");
  // With a cycle at once and then one each second, three and a half seconds leave room for the
  // three cycles required below.
  std::this_thread::sleep_for(3500ms);

  // One snapshot row of the held connection per cycle (the first runs at once).
  const auto cycles = Query(db,
                            "SELECT count(DISTINCT f.observed_at) FROM flow_observation f"
                            " WHERE f.remote_port = 8443 AND f.bytes_out = 0");
  // Stops the test before cycles[0] is read if the query returned nothing.
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_GE(std::stoi(cycles[0]), 3);
  // The captured flow is still open, so not handed over yet.
  EXPECT_EQ(Named(db, 8443), std::vector<std::string>{"openssl|www.held.example|dns_correlated"});

  // Stopping hands over the flow that is still open. Before the signal its name was known only
  // from DNS; afterwards there is also a row with the name from the ClientHello.
  watch->Signal(SIGTERM);
  ASSERT_EQ(watch->Wait(20s), 0) << watch->Err();
  EXPECT_EQ(watch->Err(),
            "capture: ON (domains via DNS/SNI)\nwatching every 1s (Ctrl-C to stop)\u2026\n\nstopped.\n");
  EXPECT_EQ(watch->Out(), "");
  EXPECT_TRUE(Contains(Named(db, 8443), "openssl|www.held.example|direct_sni"))
      << ::testing::PrintToString(Named(db, 8443));
  // Captured rows have bytes and snapshot rows have none, so this counts the captured flow alone:
  // it is written once, not once per cycle.
  EXPECT_EQ(Query(db,
                  "SELECT count(*) FROM flow_observation WHERE remote_port = 8443"
                  " AND domain_attribution = 'direct_sni' AND bytes_out > 0"),
            std::vector<std::string>{"1"});
}

TEST_F(LiveE2ETest, WatchPrunesUnlessKeepRawAndOnceIsQuiet) {
  Child held(InClient({"openssl", "s_client", "-connect", "www.held.example:8443", "-servername",
                       "www.held.example"}),
             tmp_.Dir(), "held");
  // Gives the client time to look up the name and connect, since `watch --once` takes a single
  // snapshot and would miss a later connection.
  std::this_thread::sleep_for(1s);
  const struct {
    std::vector<std::string> flags;
    std::string raw_rows;
  } cases[] = {{{}, "0"}, {{"--keep-raw"}, "1"}};
  for (const auto& c : cases) {
    // The number of flags, 0 or 1, tells the file names apart, so each case starts with an empty
    // database.
    const fs::path db = tmp_.Dir() / ("once" + std::to_string(c.flags.size()) + ".db");
    std::vector<std::string> argv = {Binary(), "--db", db.string(), "watch", "--once"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const ExecResult r = Exec(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Query(db, "SELECT count(*) FROM flow_observation"), std::vector<std::string>{c.raw_rows});
    // The usage row is the same in both cases: --keep-raw decides only whether the raw row
    // survives after it has been counted.
    EXPECT_EQ(Query(db,
                    "SELECT a.name, u.remote_port, u.observation_count FROM app_endpoint_usage u"
                    " JOIN application a USING (app_id)"),
              std::vector<std::string>{"openssl|8443|1"});
  }

  // The continuous mode prunes after every rollup by default.
  const fs::path db = tmp_.Dir() / "pruned.db";
  auto watch = StartVantrel({"--db", db.string(), "watch", "--interval", "1s"}, "pruned");
  ASSERT_TRUE(watch->WaitForErr("watching every 1s"));
  // Covers the cycles at about 0, 1 and 2 seconds, the three observations expected below.
  std::this_thread::sleep_for(2500ms);
  watch->Signal(SIGINT);
  ASSERT_EQ(watch->Wait(20s), 0) << watch->Err();
  EXPECT_EQ(Query(db, "SELECT count(*) FROM flow_observation"), std::vector<std::string>{"0"});
  // Rank 5 belongs to names from the ClientHello, so this picks the usage row fed by the
  // snapshots. Each cycle adds to its count, which keeps growing although the raw rows are pruned.
  const auto seen = Query(db,
                          "SELECT u.observation_count FROM app_endpoint_usage u"
                          " WHERE u.remote_port = 8443 AND u.best_attr_rank < 5");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(std::stoi(seen[0]), 3);
}

// The kernel capture counts each connection's payload bytes: three curl requests of different
// sizes (one with a body) to the HTTP server are three rows whose bytes are exactly what curl
// says it sent (its request, body included) and received (response head and body).
TEST_F(LiveE2ETest, KernelCaptureCountsEveryConnectionsPayloadBytes) {
  const fs::path db = tmp_.Dir() / "bytes.db";
  const fs::path body = tmp_.Dir() / "body";
  std::ofstream(body) << std::string(1000, 'b');
  auto capture = StartVantrel({"--db", db.string(), "capture", "--for", "6s"}, "bytes");
  ASSERT_TRUE(capture->WaitForErr("capturing for 6s (Ctrl-C to stop early)\u2026\n"));
  std::this_thread::sleep_for(1s);
  std::vector<std::string> want;
  const std::vector<std::vector<std::string>> requests = {
      {},
      {"-H", "X-Pad: " + std::string(300, 'p')},
      {"--data-binary", "@" + body.string()},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "4", "-o", "/dev/null", "-w",
                                     "%{size_request} %{size_upload} %{size_header} "
                                     "%{size_download}"};
    argv.insert(argv.end(), requests[i].begin(), requests[i].end());
    argv.push_back("http://www.curl-http.example/");
    Child curl(InClient(argv), tmp_.Dir(), "curl-bytes-" + std::to_string(i));
    ASSERT_EQ(curl.Wait(10s), 0) << curl.Err();
    std::istringstream sizes(curl.Out());
    std::int64_t request = 0, upload = 0, header = 0, download = 0;
    ASSERT_TRUE(sizes >> request >> upload >> header >> download) << curl.Out();
    EXPECT_EQ(upload, i == 2 ? 1000 : 0);
    want.push_back(fmt::format("curl|{}|{}", request, header + download));
  }
  ASSERT_EQ(capture->Wait(30s), 0) << capture->Err();
  EXPECT_EQ(capture->Err(), "capturing for 6s (Ctrl-C to stop early)\u2026\n");
  std::vector<std::string> rows =
      Query(db,
            "SELECT a.name, f.bytes_out, f.bytes_in FROM flow_observation f"
            " JOIN process p USING (process_id) JOIN application a USING (app_id)"
            " WHERE f.remote_port = 80 AND f.direction = 'outbound'");
  std::sort(want.begin(), want.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, want);
}

}  // namespace
}  // namespace vantrel
