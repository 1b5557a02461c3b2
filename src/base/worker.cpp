/*
 * Owned background threads: worker runs queued tasks in order on one thread, threadGroup gives
 * each task its own thread, and ticker calls a function each period or sooner after wake(). Each
 * stop raises a flag under the mutex and joins outside the lock.
 */
#include "base/worker.h"

namespace talvorn {

// thread_ is the last member, so the mutex, queue and flag exist before the thread starts running
// loop.
worker::worker() : thread_([this] { loop(); }) {}

worker::~worker() {
  stop();
}

bool worker::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool worker::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void worker::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  cv_.notify_one();
  // Called from the worker's own thread, joining would wait forever, so it is skipped.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void worker::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

threadGroup::~threadGroup() {
  stop();
}

bool threadGroup::run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  reap();
  auto& e = threads_.emplace_back();
  // std::list keeps e's address valid while reap erases other entries; done is set under mu_,
  // which reap holds when it reads it.
  e.thread = std::thread([this, &e, task = std::move(task)] {
    task();
    std::lock_guard lock(mu_);
    e.done = true;
  });
  return true;
}

void threadGroup::reap() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void threadGroup::stop() {
  std::list<entry> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joining happens outside the lock: a finishing thread takes mu_ to set done, and would block
    // forever if stop held it.
    all.swap(threads_);
  }
  for (auto& e : all) e.thread.join();
}

bool threadGroup::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

ticker::ticker(std::chrono::milliseconds period, std::function<bool()> tick)
    : thread_([this, period, tick = std::move(tick)] { loop(period, [&tick](bool) { return tick(); }); }) {}

// wakes_ starting at 1 ends the first wait at once. The plain constructor leaves room_ at 0, so
// its wake() always returns false.
ticker::ticker(std::chrono::milliseconds period, std::function<bool(bool woken)> tick, wakeable how)
    : wakes_(1), room_(how.room), thread_([this, period, tick = std::move(tick)] { loop(period, tick); }) {}

void ticker::loop(std::chrono::milliseconds period, const std::function<bool(bool woken)>& tick) {
  for (;;) {
    bool woken;
    {
      std::unique_lock lock(mu_);
      woken = cv_.wait_for(lock, period, [this] { return stopping_ || wakes_ > 0; });
      if (stopping_) return;
      if (woken) --wakes_;
    }
    if (!tick(woken)) return;
  }
}

bool ticker::wake() {
  {
    std::lock_guard lock(mu_);
    if (wakes_ >= room_) return false;
    ++wakes_;
  }
  cv_.notify_one();
  return true;
}

ticker::~ticker() {
  stop();
}

void ticker::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace talvorn
