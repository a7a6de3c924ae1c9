#include "fleet/push_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "store/store_testing.h"

namespace vantrel::fleet {
namespace {

// A server on 127.0.0.1 that takes connections (the kernel completes them into the listen
// queue) and never answers. Returns its port.
std::pair<UniqueFd, int> SilentServer() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.Get(), 8) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return {UniqueFd(), 0};
  }
  return {std::move(fd), ntohs(addr.sin_port)};
}

// A push stuck on a server that never answers, at shutdown: the last push, or one under way
// when the loop is stopped, is given up within the grace, and the destructor joins the thread.
TEST(PushLoopTest, AStuckPushIsGivenUpWithinTheGrace) {
  const struct {
    std::chrono::milliseconds every, run_for;
  } cases[] = {
      {std::chrono::hours(1), std::chrono::milliseconds(0)},         // the last push only
      {std::chrono::milliseconds(50), std::chrono::milliseconds(300)},  // one under way
  };
  for (const auto& c : cases) {
    store::testing::TempDir dir;
    {
      auto store = store::Store::Open(dir / "vantrel.db");
      ASSERT_TRUE(store) << store.error().Message();
      // One application, so that every push has a request to send.
      store::testing::MustExec(
          **store,
          "INSERT INTO application (app_id, identity_key, name, platform, first_seen, "
          "last_seen) VALUES (1, 'k', 'curl', 'linux', '2026-01-02T00:00:00.000Z', "
          "'2026-01-02T00:00:00.000Z')");
    }
    auto [listener, port] = SilentServer();
    ASSERT_GT(port, 0);
    Target target;
    target.base = "http://127.0.0.1:" + std::to_string(port) + "/";
    target.database = "default";
    std::mutex mu;
    std::vector<std::string> lines;
    auto loop = std::make_unique<PushLoop>(dir / "vantrel.db", target,
                                           Host{.id = "id", .name = "host"}, c.every,
                                           [&](std::string_view line) {
                                             const std::lock_guard lock(mu);
                                             lines.emplace_back(line);
                                           });
    std::this_thread::sleep_for(c.run_for);
    const auto start = std::chrono::steady_clock::now();
    loop.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, PushLoop::kGrace + std::chrono::milliseconds(200)) << c.every.count();
    ASSERT_FALSE(lines.empty()) << c.every.count();
    EXPECT_EQ(lines.back(), "push: the request to ClickHouse at " + target.Display() +
                                " was given up; the rows stay pending for the next push\n");
  }
}

}  // namespace
}  // namespace vantrel::fleet
