#pragma once
// Background threads with an owner. Every worker of the program belongs to one of these; the owner
// stops and joins it before anything the worker uses is destroyed.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace talvorn {

// One thread that runs posted tasks in order.
class worker {
 public:
  worker();
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  // Queues a task; false once the worker is stopping.
  bool post(std::function<void()> task);
  // Drops the tasks that have not started, waits for the running one and joins. Idempotent.
  void stop();
  // Whether stop() was called: a long task polls it to end early.
  bool stopping() const;

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// A thread per task, for tasks that wait long and independently (a download, a lookup). Stopping
// raises the flag the tasks poll and joins every thread.
class threadGroup {
 public:
  threadGroup() = default;
  ~threadGroup();
  threadGroup(const threadGroup&) = delete;
  threadGroup& operator=(const threadGroup&) = delete;

  // Starts `task` on its own thread; false once the group is stopping.
  bool run(std::function<void()> task);
  // Raises stopping() and joins every thread. Idempotent.
  void stop();
  bool stopping() const;

 private:
  void reap();  // under mu_: joins the threads that have finished

  mutable std::mutex mu_;
  bool stopping_ = false;
  struct entry {
    std::thread thread;
    bool done = false;
  };
  std::list<entry> threads_;
};

// One thread that calls `tick` every `period`, the first time one period after the start, until it
// answers false or its owner stops it; stopping does not wait for the period to end.
class ticker {
 public:
  ticker(std::chrono::milliseconds period, std::function<bool()> tick);
  // A ticker that can be asked for a tick now: the first tick comes at once, and wake() ends the wait
  // early, up to `room` times ahead of the ticks; `tick` hears whether a wake ended its wait.
  struct wakeable {
    int room = 1;
  };
  ticker(std::chrono::milliseconds period, std::function<bool(bool woken)> tick, wakeable how);
  ~ticker();
  ticker(const ticker&) = delete;
  ticker& operator=(const ticker&) = delete;

  // A tick without waiting for the rest of the period; false when `room` wakes are waiting already and
  // this one is dropped. Never waits.
  bool wake();
  void stop();

 private:
  void loop(std::chrono::milliseconds period, const std::function<bool(bool woken)>& tick);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int wakes_ = 0, room_ = 0;  // under mu_
  std::thread thread_;
};

}  // namespace talvorn
