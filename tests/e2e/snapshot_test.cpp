// The connection-table snapshot and `vantrel scan` against real sockets: a child process opens
// connections from a private client namespace to a host in a private server namespace, and
// the results are compared with what `ss` reports and with what lands in the database.
#include "collector/snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "model/model.h"
#include "model/model_testing.h"
#include "test_network.h"

// Each test gets its own network and directory from the fixture, puts sockets with known peers
// into the hands of child processes, and then looks at the client namespace from outside those
// processes. One test calls the snapshot code in-process and compares it with `ss`; the others run
// the built binary and check its exit code, its output and its database rows. Listeners must exist
// before the matching TCP connects, and a holder must be running before the scan. Everything skips
// without root, and the binary tests also skip when no binary is configured.
extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::Connect;
using testing::Listen;
using testing::TestNetwork;

// (pid, remote address, remote port, protocol)
using Key = std::tuple<std::int32_t, std::string, std::uint16_t, std::string>;

// Compared with the whole of stderr in the unprivileged scan, so any change in the program's
// wording must be made here too.
const char* const kNote =
    "note: limited visibility \u2014 showing only your user's connections; re-run with sudo for "
    "full host + domains\n";

// The rows of `ss -tunpH` that have an owner, after the snapshot's filter.
std::set<Key> SsConnections() {
  // The calling thread is already in the client namespace and the child inherits it, so `ss` lists
  // the client's sockets, not the host's.
  const std::string out = testing::MustRun({"ss", "-tunpH"});
  std::set<Key> keys;
  std::istringstream lines(out);
  // Only the first pid on a line is taken, so a socket shared by several processes counts for one
  // of them.
  const std::regex pid_re("pid=([0-9]+)");
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string netid, state, recvq, sendq, local, peer;
    fields >> netid >> state >> recvq >> sendq >> local >> peer;
    std::smatch m;
    if (!std::regex_search(line, m, pid_re)) continue;
    // Split at the last colon because IPv6 addresses contain colons: "[2001:db8::2]:443" gives
    // "[2001:db8::2]" and "443", and the brackets come off next.
    const std::size_t colon = peer.rfind(':');
    std::string ip = peer.substr(0, colon);
    const std::string port = peer.substr(colon + 1);
    if (ip.starts_with('[')) ip = ip.substr(1, ip.size() - 2);
    if (const std::size_t zone = ip.find('%'); zone != std::string::npos) ip.resize(zone);
    // A "*" port means there is no peer. std::stoi would throw on it, so it becomes 0, which the
    // filter below drops.
    const std::uint16_t p = port == "*" ? 0 : static_cast<std::uint16_t>(std::stoi(port));
    const auto address = model::ParseIP(ip);
    if (!address || !model::IsRoutableRemote(*address) || p == 0) continue;
    // The parsed address is printed again with ToString, the same call KeysOf uses, so both sets
    // spell an address alike.
    keys.emplace(std::stoi(m[1]), address->ToString(), p, netid);
  }
  return keys;
}

std::set<Key> KeysOf(const std::vector<model::Connection>& connections) {
  std::set<Key> keys;
  for (const auto& c : connections) {
    keys.emplace(c.pid, c.remote_ip.ToString(), c.remote_port,
                 std::string(model::TransportName(c.proto)));
  }
  return keys;
}

// Returns the first match or null. The pointer refers into `cs`, so it must not be used after that
// vector is changed or reassigned.
const model::Connection* Find(const std::vector<model::Connection>& cs, std::uint16_t port,
                              const std::string& proto) {
  for (const auto& c : cs) {
    if (c.remote_port == port && model::TransportName(c.proto) == proto) return &c;
  }
  return nullptr;
}

class SnapshotE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which therefore has to cope with a null `net_`, an empty
    // `dir_` and no children.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<TestNetwork>();
    char tmpl[] = "/tmp/vantrel-snapshot-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700. Processes running as nobody must be able to
    // enter it to execute the program copies.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    // Children go first: a live process or open socket would keep the client namespace in
    // existence after its name is deleted.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    net_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts a copy of sleep named `name` that holds `socket` as its descriptor 3, optionally
  // as the user nobody, and waits (bounded) until it runs.
  pid_t StartHolder(const std::string& name, const UniqueFd& socket, bool as_nobody = false) {
    const fs::path program = dir_ / name;
    // A real copy gives each holder its own executable path, which the scan test expects in the
    // application's identity. copy_file throws if the target exists, so names must differ within a
    // test.
    fs::copy_file("/bin/sleep", program);
    std::vector<std::string> args;
    if (as_nobody) {
      // setpriv replaces itself with the program, so the pid returned by the spawn stays the
      // holder's pid.
      args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    args.push_back(program.string());
    args.push_back("120");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The socket is close-on-exec, but the duplicate made by dup2 is not, so descriptor 3 survives
    // into the program.
    posix_spawn_file_actions_adddup2(&actions, socket.Get(), 3);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed");
    children_.push_back(pid);
    // Waits at most 300 times 10 ms, about 3 seconds. Under setpriv the link names setpriv until
    // the second exec, and a scan at that moment would see the wrong program.
    for (int i = 0; i < 300; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  }

  static std::string Binary() {
    const char* b = std::getenv("VANTREL_TEST_BINARY");
    return b == nullptr ? std::string() : b;
  }

  // Runs the binary; as nobody when asked.
  ExecResult Vantrel(const std::vector<std::string>& args, bool as_nobody = false) {
    // A non-zero exit is returned for the test to judge; only a failure to run the program at all
    // throws.
    std::vector<std::string> argv;
    if (as_nobody) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.push_back(Binary());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv, std::chrono::seconds(120));
    if (!r) throw std::runtime_error(r.error().Message());
    return *r;
  }

  static std::vector<std::string> Query(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and it must still be closed.
      sqlite3_close(h);
      ADD_FAILURE() << "open " << db;
      return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    // After a failed prepare `stmt` stays null, so the loop is skipped, and finalizing null does
    // nothing.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
    }
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* t = sqlite3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(h);
    return rows;
  }

  std::unique_ptr<TestNetwork> net_;
  fs::path dir_;
  std::vector<pid_t> children_;
};

TEST_F(SnapshotE2ETest, AgreesWithSS) {
  UniqueFd established = net_->InServer([] { return Listen(testing::kServerIPv4, 8001); });
  UniqueFd closing = net_->InServer([] { return Listen(testing::kServerIPv4, 8002); });
  UniqueFd established6 = net_->InServer([] { return Listen(testing::kServerIPv6, 8443); });

  // `ready` tells the parent that the child's sockets are open; `hold` keeps the child alive until
  // its write end closes.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's sockets: everything the filter must keep or drop.
    std::vector<UniqueFd> fds;
    // The forked child must leave through _exit on every path. Unwinding further would run the
    // fixture's cleanup and delete the network under the parent.
    try {
      fds.push_back(Connect(SOCK_STREAM, testing::kServerIPv4, 8001));
      fds.push_back(Connect(SOCK_STREAM, testing::kServerIPv4, 8002));
      // Connecting a datagram socket only records the peer, so no server is needed on these ports.
      fds.push_back(Connect(SOCK_DGRAM, testing::kServerIPv4, 53));
      fds.push_back(Connect(SOCK_DGRAM, testing::kServerIPv6, 443));
      fds.push_back(Connect(SOCK_STREAM, testing::kServerIPv6, 8443));
      fds.push_back(Listen("0.0.0.0", 9000));
      fds.push_back(Connect(SOCK_STREAM, "127.0.0.1", 9000));
      fds.push_back(Listen("::", 9001));
    } catch (...) {
      ::_exit(1);
    }
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::close(hold[1]);
    // Blocks until end of file, which can arrive only because the child has closed its own copy of
    // the write end.
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  children_.push_back(child);
  ::close(ready[1]);
  ::close(hold[0]);
  UniqueFd hold_write(hold[1]);
  char c = 0;
  // If the child exits early, its end of the pipe closes and read returns 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "child failed to open its sockets";
  ::close(ready[0]);

  // The server closes one connection: the child's end goes to CLOSE_WAIT.
  UniqueFd kept(::accept(established.Get(), nullptr, nullptr));
  // The accepted ends stay open so that these connections remain ESTABLISHED; only the one on port
  // 8002 is closed.
  UniqueFd kept6(::accept(established6.Get(), nullptr, nullptr));
  ::close(::accept(closing.Get(), nullptr, nullptr));

  std::vector<model::Connection> snapshot;
  // The close reaches the client's socket asynchronously, so the snapshot is retried up to 100
  // times, 20 ms apart.
  for (int i = 0; i < 100; ++i) {
    auto s = collector::Snapshotter().Snapshot();
    ASSERT_TRUE(s) << s.error().Message();
    snapshot = std::move(*s);
    const auto* cw = Find(snapshot, 8002, "tcp");
    if (cw != nullptr && cw->state == "CLOSE_WAIT") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::set<Key> from_ss = SsConnections();

  const std::set<Key> want = {
      {child, "192.0.2.2", 8001, "tcp"},   {child, "192.0.2.2", 8002, "tcp"},
      {child, "192.0.2.2", 53, "udp"},     {child, "2001:db8::2", 443, "udp"},
      {child, "2001:db8::2", 8443, "tcp"},
  };
  EXPECT_EQ(KeysOf(snapshot), want);
  EXPECT_EQ(from_ss, want);
  // KeysOf merges duplicates, so only the size reveals a connection reported twice.
  EXPECT_EQ(snapshot.size(), want.size());

  ASSERT_NE(Find(snapshot, 8001, "tcp"), nullptr);
  EXPECT_EQ(Find(snapshot, 8001, "tcp")->state, "ESTABLISHED");
  EXPECT_EQ(Find(snapshot, 8001, "tcp")->local_ip, model::testing::Ip("192.0.2.1"));
  EXPECT_EQ(Find(snapshot, 8002, "tcp")->state, "CLOSE_WAIT");
  EXPECT_EQ(Find(snapshot, 53, "udp")->state, "");
  EXPECT_EQ(Find(snapshot, 8443, "tcp")->local_ip, model::testing::Ip("2001:db8::1"));
}

TEST_F(SnapshotE2ETest, ScanListsTheApplicationWithItsDestination) {
  if (Binary().empty()) GTEST_SKIP() << "VANTREL_TEST_BINARY not set";
  UniqueFd server = net_->InServer([] { return Listen(testing::kServerIPv4, 8001); });
  {
    // The inner scope closes the test's own descriptor, leaving the holder as the socket's only
    // owner when the scan runs.
    UniqueFd socket = Connect(SOCK_STREAM, testing::kServerIPv4, 8001);
    StartHolder("vantrel-probe-client", socket);
  }
  const fs::path db = dir_ / "root.db";
  const ExecResult r = Vantrel({"--db", db.string(), "scan"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.starts_with("Observed 1 connection(s) this scan; inventory below (cumulative).\n"))
      << r.out;
  EXPECT_NE(r.out.find("vantrel-probe-client"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("192.0.2.2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("8001"), std::string::npos) << r.out;

  const std::vector<std::string> want = {"path:" + (dir_ / "vantrel-probe-client").string() +
                                         "|vantrel-probe-client|linux|" +
                                         "vantrel-probe-client|192.0.2.2|8001|tcp|none"};
  EXPECT_EQ(Query(db,
                  "SELECT a.identity_key, a.name, a.platform, p.process_name, e.ip_address,"
                  "       f.remote_port, f.l4_protocol, f.domain_attribution"
                  " FROM flow_observation f JOIN process p USING (process_id)"
                  " JOIN application a USING (app_id) JOIN endpoint e USING (endpoint_id)"),
            want);
}

TEST_F(SnapshotE2ETest, UnprivilegedScanSeesOnlyItsUsersSockets) {
  if (Binary().empty()) GTEST_SKIP() << "VANTREL_TEST_BINARY not set";
  UniqueFd server = net_->InServer([] { return Listen("0.0.0.0", 8001); });
  {
    // Root opens both sockets; what differs is the user of the process that holds each one.
    UniqueFd mine = Connect(SOCK_STREAM, testing::kServerIPv4, 8001);
    StartHolder("vantrel-user-holder", mine, /*as_nobody=*/true);
    UniqueFd roots = Connect(SOCK_STREAM, testing::kServerIPv4b, 8001);
    StartHolder("vantrel-root-holder", roots);
  }
  const fs::path home = dir_ / "nobody";
  fs::create_directory(home);
  // The scan runs as nobody and has to create its database here, while `dir_` itself is writable
  // only by root.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const ExecResult r = Vantrel({"--db", (home / "u.db").string(), "scan"}, /*as_nobody=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, kNote);
  EXPECT_TRUE(r.out.starts_with("Observed 1 connection(s)")) << r.out;
  EXPECT_NE(r.out.find("vantrel-user-holder"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("vantrel-root-holder"), std::string::npos) << r.out;
  EXPECT_EQ(Query(home / "u.db",
                  "SELECT a.name, e.ip_address FROM flow_observation f"
                  " JOIN process p USING (process_id) JOIN application a USING (app_id)"
                  " JOIN endpoint e USING (endpoint_id)"),
            std::vector<std::string>{"vantrel-user-holder|192.0.2.2"});

  // Root sees both.
  const ExecResult all = Vantrel({"--db", (dir_ / "all.db").string(), "scan"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("Observed 2 connection(s)")) << all.out;
}

TEST_F(SnapshotE2ETest, FailedWriteLeavesNoRowOfTheSnapshot) {
  if (Binary().empty()) GTEST_SKIP() << "VANTREL_TEST_BINARY not set";
  UniqueFd server = net_->InServer([] { return Listen("0.0.0.0", 8001); });
  const fs::path db = dir_ / "fail.db";
  // An empty namespace first: the database gets its schema and no rows.
  ExecResult r = Vantrel({"--db", db.string(), "scan"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("Observed 0 connection(s)")) << r.out;

  {
    // Two destinations give the batch two flow rows, one to succeed and one to fail.
    UniqueFd one = Connect(SOCK_STREAM, testing::kServerIPv4, 8001);
    StartHolder("vantrel-first-holder", one);
    UniqueFd two = Connect(SOCK_STREAM, testing::kServerIPv4b, 8001);
    StartHolder("vantrel-second-holder", two);
  }
  // The second flow row of the batch fails, after the first one's rows were written.
  Query(db,
        "CREATE TRIGGER fail BEFORE INSERT ON flow_observation"
        " WHEN (SELECT count(*) FROM flow_observation) >= 1"
        " BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The first flow insert sees a count of 0 and passes; the second sees 1 and aborts.
  r = Vantrel({"--db", db.string(), "scan"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vantrel: injected\n");
  EXPECT_EQ(r.out, "");
  // RAISE(ABORT) undoes only the failing statement, so five zeros show that the rows written
  // before it were rolled back as well.
  EXPECT_EQ(Query(db,
                  "SELECT (SELECT count(*) FROM application), (SELECT count(*) FROM process),"
                  "       (SELECT count(*) FROM endpoint), (SELECT count(*) FROM flow_observation),"
                  "       (SELECT count(*) FROM app_endpoint_usage)"),
            std::vector<std::string>{"0|0|0|0|0"});
}

}  // namespace
}  // namespace vantrel
