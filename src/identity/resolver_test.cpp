/*
 * Tests the resolver's fallback names, its cache by PID and its locking against rules that return
 * a fixed answer and count how often they are asked. The count shows whether an answer came from
 * the cache. The last test uses the real offline resolver instead, with a PID that is certain to
 * exist.
 */
#include "identity/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantrel::identity {
namespace {

// Rules that answer from what they are given and count their calls.
class CountingRules final : public IdentityRules {
 public:
  // The counter is the test's own, held by reference, because the resolver takes ownership of the
  // rules; it must be declared before the resolver so that it outlives it.
  explicit CountingRules(std::atomic<int>& calls, Resolved answer = {})
      : calls_(calls), answer_(std::move(answer)) {}
  Resolved Resolve(std::int32_t, std::string, std::string, std::string) override {
    ++calls_;
    // Slow enough that concurrent callers overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return answer_;
  }

 private:
  std::atomic<int>& calls_;
  Resolved answer_;
};

TEST(ResolverTest, FillsEmptyNamesFromTheCaller) {
  std::atomic<int> calls = 0;
  Resolver resolver(std::make_unique<CountingRules>(calls));
  const Resolved r = resolver.Resolve(10, "worker", "");
  EXPECT_EQ(r.process_name, "worker");
  EXPECT_EQ(r.app.name, "worker");
  EXPECT_EQ(IdentityKey(r.app), "name:worker");

  Resolved named;
  named.app.name = "Editor";
  named.process_name = "editor-helper";
  // A new resolver has an empty cache, so PID 10 reaches the rules again.
  Resolver resolver2(std::make_unique<CountingRules>(calls, named));
  const Resolved r2 = resolver2.Resolve(10, "caller", "");
  EXPECT_EQ(r2.process_name, "editor-helper");
  EXPECT_EQ(r2.app.name, "Editor");
}

TEST(ResolverTest, CachedPIDKeepsItsFirstAnswer) {
  std::atomic<int> calls = 0;
  Resolver resolver(std::make_unique<CountingRules>(calls));
  const Resolved first = resolver.Resolve(7, "first", "/bin/first");
  const Resolved again = resolver.Resolve(7, "second", "/bin/second");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(again.process_name, "first");
  EXPECT_EQ(again.app.name, "first");
  resolver.Resolve(8, "other", "");
  EXPECT_EQ(calls, 2);
}

TEST(ResolverTest, ConcurrentCallersForOnePIDResolveOnce) {
  std::atomic<int> calls = 0;
  Resolver resolver(std::make_unique<CountingRules>(calls));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<std::string> names(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [&, i] { names[i] = resolver.Resolve(42, "t" + std::to_string(i), "").process_name; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  // Any thread may get the lock first, so the names are compared with each other and not with a
  // fixed one.
  for (const std::string& n : names) EXPECT_EQ(n, names.front());
}

TEST(ResolverTest, OfflineResolverNeverLooksUpThePID) {
  // This test's own PID exists here, but a recorded PID must not be matched against it.
  Resolver resolver = NewOfflineResolver();
  const Resolved r = resolver.Resolve(::getpid(), "RecordedApp", "");
  EXPECT_EQ(r.process_name, "RecordedApp");
  EXPECT_EQ(r.process_exe, "");
  EXPECT_EQ(r.app.exe_path, "");
  EXPECT_EQ(r.app.vendor, "");
  EXPECT_EQ(IdentityKey(r.app), "name:RecordedApp");
}

}  // namespace
}  // namespace vantrel::identity
