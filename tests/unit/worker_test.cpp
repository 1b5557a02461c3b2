/*
 * Tests for worker, which runs posted tasks one at a time in posting order and refuses new posts
 * once stopping, and for threadGroup and ticker. gate holds a task inside its body until the test
 * opens it, which lets a test stop a worker at a known point.
 */
#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace talvorn {
namespace {

// A gate the test opens when it wants a task to finish.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  // Marks the task as entered, then blocks until release() opens the gate.
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Worker, RunsTasksInOrderAndDropsWhatHasNotStartedWhenStopped) {
  std::vector<int> ran;
  gate g;
  {
    worker w;
    // The first task blocks in the gate, so the second task stays queued.
    ASSERT_TRUE(w.post([&] {
      g.pass();
      ran.push_back(1);
    }));
    ASSERT_TRUE(w.post([&] { ran.push_back(2); }));
    g.waitEntered();
    // stop runs on another thread because it waits for the blocked task to end.
    std::thread stopper([&] { w.stop(); });
    // Once posting is refused the worker is stopping: it waits for the running task, and the
    // queued ones never start.
    while (w.post([&] { ran.push_back(3); })) std::this_thread::yield();
    g.release();
    stopper.join();
  }
  // Task 2 was queued but never started, and every post of task 3 either was refused or came
  // before the stop and was dropped.
  EXPECT_EQ(ran, std::vector<int>{1});
}

TEST(Worker, RunsEveryTaskPostedBeforeItIsIdle) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  worker w;
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(w.post([&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
      cv.notify_all();
    }));
  std::unique_lock lock(mu);
  // The 100 posts came from one thread, so they must run in posting order.
  cv.wait(lock, [&] { return ran.size() == 100; });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST(ThreadGroup, StopRaisesTheFlagAndJoinsEveryThread) {
  std::atomic<int> finished{0};
  threadGroup g;
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(g.run([&] {
      while (!g.stopping()) std::this_thread::yield();
      ++finished;
    }));
  g.stop();
  // Every thread has finished by the time stop returns. A run after stop is refused.
  EXPECT_EQ(finished, 8);
  EXPECT_FALSE(g.run([] {}));
}

TEST(ThreadGroup, FinishedThreadsAreJoinedAsNewOnesStart) {
  threadGroup g;
  std::atomic<int> ran{0};
  // 200 short threads, all of which ran by the time stop returns.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(g.run([&] { ++ran; }));
  g.stop();
  EXPECT_EQ(ran, 200);
}

TEST(Ticker, TicksUntilItAnswersFalseAndStopsWithoutWaitingForThePeriod) {
  std::atomic<int> ticks{0};
  {
    // Ticks every millisecond until the function returns false on its third call. The destructor
    // at the end of the block stops the ticker.
    ticker t(std::chrono::milliseconds(1), [&] { return ++ticks < 3; });
    while (ticks < 3) std::this_thread::yield();
  }
  EXPECT_EQ(ticks, 3);

  // An hour's period: the owner's stop must not wait for it.
  std::atomic<bool> ticked{false};
  ticker slow(std::chrono::hours(1), [&] { return ticked = true; });
  // stop returns before the first period is over. The function never ran, so no tick fires at
  // start.
  slow.stop();
  EXPECT_FALSE(ticked);
}

}  // namespace
}  // namespace talvorn
