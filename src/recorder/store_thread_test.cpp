#include "recorder/store_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/recorder_testing.h"

namespace vantrel::recorder {
namespace {

using namespace std::chrono_literals;

// A batch of `flows` flows and `answers` answers; its first flow's port tells batches apart.
HandedBatch Batch(int tag, int flows, int answers = 0) {
  HandedBatch b;
  for (int i = 0; i < flows; ++i) {
    OwnedFlow f{.flow = testing::NamedFlow("p", "192.0.2.1", ""), .owner = {}};
    f.flow.remote_port = static_cast<std::uint16_t>(tag);
    b.observations.flows.push_back(std::move(f));
  }
  b.observations.answers.resize(static_cast<std::size_t>(answers));
  return b;
}

// A store function that writes down the batches it is given (their tags, one list per write),
// holds each write until let through while the gate is closed, and fails a write that holds
// the batch of the tag `fail_tag`.
class FakeStore {
 public:
  StoreThread::StoreFn Fn() {
    return [this](std::span<const HandedBatch> batches) -> Result<StoreThread::Wrote> {
      std::vector<int> tags;
      StoreThread::Wrote wrote;
      for (const HandedBatch& b : batches) {
        tags.push_back(b.observations.flows.empty() ? 0 : b.observations.flows[0].flow.remote_port);
        wrote.flows += static_cast<std::int64_t>(b.observations.flows.size());
        wrote.answers += static_cast<std::int64_t>(b.observations.answers.size());
      }
      std::unique_lock lock(mu_);
      started_ += batches.size();
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      if (std::find(tags.begin(), tags.end(), fail_tag) != tags.end()) {
        return Fail(MakeError(ErrorCode::kCorrupt, "disk on fire"));
      }
      writes_.push_back(tags);
      return wrote;
    };
  }
  // Counts the idle calls, and the writes before each.
  std::function<void()> Idle() {
    return [this] {
      const std::lock_guard lock(mu_);
      idle_after_.push_back(writes_.size());
    };
  }
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (a few seconds at most) until `n` batches have begun.
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return started_ >= n; });
  }
  std::vector<std::vector<int>> Writes() {
    const std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::size_t> IdleAfter() {
    const std::lock_guard lock(mu_);
    return idle_after_;
  }

  int fail_tag = -1;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t started_ = 0;
  std::vector<std::vector<int>> writes_;
  std::vector<std::size_t> idle_after_;
};

TEST(StoreThreadTest, StoresInOrderAndHoldsTheCaptureBackWhenFull) {
  FakeStore fake;
  StoreThread thread(2, fake.Fn(), fake.Idle());
  thread.HandOver(Batch(1, 3, 1));
  ASSERT_TRUE(fake.WaitStarted(1));
  thread.HandOver(Batch(2, 2));
  EXPECT_EQ(thread.InFlight(), 2u);
  // Two batches are in flight: the third waits until one of them is stored.
  std::atomic<bool> handed{false};
  std::thread capture([&] {
    thread.HandOver(Batch(3, 1, 4));
    handed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(handed.load());
  fake.Open();
  capture.join();
  EXPECT_TRUE(handed.load());
  const Result<StoredCounts> done = thread.Finish();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->batches, 3);
  EXPECT_EQ(done->flows, 6);
  EXPECT_EQ(done->answers, 5);
  std::vector<int> order;
  for (const std::vector<int>& w : fake.Writes()) order.insert(order.end(), w.begin(), w.end());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(thread.InFlight(), 0u);
  // The last write is followed by the idle work, whatever came before.
  ASSERT_FALSE(fake.IdleAfter().empty());
  EXPECT_EQ(fake.IdleAfter().back(), fake.Writes().size());
}

// The batches that wait while one is written are written together, and the idle work runs
// once they are, not after each.
TEST(StoreThreadTest, CatchesUpInOneWriteAndThenGoesIdle) {
  FakeStore fake;
  StoreThread thread(3, fake.Fn(), fake.Idle());
  thread.HandOver(Batch(1, 1));
  ASSERT_TRUE(fake.WaitStarted(1));
  thread.HandOver(Batch(2, 1));
  thread.HandOver(Batch(3, 1));
  fake.Open();
  ASSERT_TRUE(thread.Finish());
  EXPECT_EQ(fake.Writes(), (std::vector<std::vector<int>>{{1}, {2, 3}}));
  EXPECT_EQ(fake.IdleAfter(), std::vector<std::size_t>{2});
}

TEST(StoreThreadTest, AFailedBatchEndsTheStoringAndSaysWhatIsStored) {
  struct Case {
    int fail_tag;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The first batch: its error as it is, nothing having been stored.
      {1, "disk on fire"},
      {2,
       "batch 2 not stored: disk on fire; stored before it: 3 flow(s), 1 DNS answer(s) in 1 "
       "batch(es); not stored: 7 flow(s), 6 DNS answer(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_tag);
    FakeStore fake;
    fake.fail_tag = c.fail_tag;
    std::atomic<int> failures{0};
    StoreThread thread(3, fake.Fn(), nullptr, [&] { ++failures; });
    thread.HandOver(Batch(1, 3, 1));
    ASSERT_TRUE(fake.WaitStarted(1));
    thread.HandOver(Batch(2, 2));
    fake.Open();
    // Wait (boundedly) for the failure to be noted; the batches after it are not begun, and
    // handing them over no longer waits.
    for (int i = 0; i < 500 && failures.load() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    thread.HandOver(Batch(3, 1, 4));
    thread.HandOver(Batch(4, 4, 2));
    const Result<StoredCounts> done = thread.Finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), c.message);
    EXPECT_EQ(done.error().Code(), ErrorCode::kCorrupt);
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(fake.Writes(), c.fail_tag == 1 ? std::vector<std::vector<int>>{}
                                             : std::vector<std::vector<int>>{{1}});
  }
}

// Destroyed without Finish (the capture failed): the batch being written is finished, the
// batches not begun are dropped, as after a kill.
TEST(StoreThreadTest, DestroyedItFinishesTheBatchBeingWrittenOnly) {
  FakeStore fake;
  std::thread opener;
  {
    StoreThread thread(3, fake.Fn());
    thread.HandOver(Batch(1, 1));
    ASSERT_TRUE(fake.WaitStarted(1));
    thread.HandOver(Batch(2, 1));
    // Opened while the destructor waits for the first batch.
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      fake.Open();
    });
  }
  opener.join();
  EXPECT_EQ(fake.Writes(), std::vector<std::vector<int>>{{1}});
}

}  // namespace
}  // namespace vantrel::recorder
