// The shared executor: every "task of its own" (a bus message, a job run, a
// per-project check) runs on one process-wide pool of threads instead of a
// thread per unit of work.
//
// A task that waits for sub-tasks it started must wait through TaskGroup::Wait,
// which runs queued tasks on the waiting thread while it waits. A run waiting
// for its own per-project tasks therefore makes progress even when every pool
// thread is such a waiter, and cannot starve the pool.
//
//   executor::TaskGroup g;
//   for (auto& p : projects) g.Go([&, p] { Check(p); });
//   g.Wait();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace service::executor {

using Task = std::move_only_function<void()>;

class Executor {
 public:
  explicit Executor(std::size_t threads);
  ~Executor();  // runs what is queued, then joins the threads
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a task; never blocks. Tasks submitted after shutdown are dropped.
  void Submit(Task task);
  // Runs one queued task on the calling thread; false when none was queued.
  bool RunOne();
  std::size_t threads() const { return workers_.size(); }
  // Tasks queued and not yet started.
  std::size_t pending() const;

 private:
  void Work();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process-wide pool, created on first use (STATUS_EXECUTOR_THREADS
// overrides its size; default: four threads per core, at least eight, as
// tasks spend most of their time waiting on servers).
Executor& Shared();

// Starts tasks and waits for all of them (see the note above).
class TaskGroup {
 public:
  explicit TaskGroup(Executor& ex = Shared()) : ex_(ex) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(Task fn);
  void Wait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
  };
  Executor& ex_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace service::executor
