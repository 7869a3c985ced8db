// The shared executor: every "task of its own" (a bus message, a job run, a
// per-project check) runs on one process-wide pool of threads instead of a
// thread per unit of work.
//
// Two lanes share the threads:
//   - the job lane (Submit): scheduled job runs and the tasks they start.
//     Never bounded, and always taken before any message task, so a backlog
//     of messages never delays a job;
//   - the message lane (SubmitMessage): one task per delivered bus message.
//     It holds at most `message_queue` queued tasks: the submitting thread
//     (the bus's receiving thread) waits while it is full, which pushes back
//     on the broker's socket instead of growing memory. Message tasks run on
//     at most threads - reserved workers at once, so `reserved` workers are
//     always free for jobs even when every message task waits on a server.
//
// A task that waits for sub-tasks it started must wait through TaskGroup::Wait,
// which runs the group's own not-yet-started tasks on the waiting thread. A run
// waiting for its per-project tasks therefore makes progress even when every
// pool thread is such a waiter, cannot starve the pool, and never picks up
// unrelated work (a message task waiting on a slow server) while it waits.
//
//   executor::TaskGroup g;
//   for (auto& p : projects) g.Go([&, p] { Check(p); });
//   g.Wait();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace service::executor {

using Task = std::move_only_function<void()>;

// Holds glibc's malloc to `arenas` arenas, unless MALLOC_ARENA_MAX is set in
// the environment (which then decides). By default every thread that
// allocates may get an arena of its own, up to eight per core, each keeping
// its own high-water mark, so that under a steady load the resident size
// keeps creeping up long after the load has settled; with a couple of arenas
// it levels off. Called first thing in main, before any thread starts.
void LimitMallocArenas(int arenas = 2);

struct Options {
  std::size_t threads = 8;
  // Queued message tasks at most (not counting the ones running).
  std::size_t message_queue = 4096;
  // Workers kept free of message tasks; by default a quarter of the
  // threads, at least one when there are two or more.
  std::size_t reserved = static_cast<std::size_t>(-1);
};

class Executor {
 public:
  explicit Executor(std::size_t threads);
  explicit Executor(const Options& opts);
  ~Executor();  // runs what is queued, then joins the threads
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a task on the job lane; never blocks. Tasks submitted after
  // shutdown are dropped.
  void Submit(Task task);
  // Queues a task on the message lane. Waits while the lane is full, except
  // on a worker of this pool (which queues past the bound rather than wait
  // for itself). Dropped after shutdown.
  void SubmitMessage(Task task);
  // Runs one queued job-lane task on the calling thread; false when none
  // was queued.
  bool RunOne();
  std::size_t threads() const { return workers_.size(); }
  // Tasks queued and not yet started, both lanes.
  std::size_t pending() const;
  // Message tasks queued and not yet started.
  std::size_t pending_messages() const;
  // Message tasks running right now.
  std::size_t running_messages() const;
  std::size_t message_queue() const { return message_queue_; }
  // Workers that may run message tasks at once.
  std::size_t message_workers() const { return message_workers_; }
  // Whether the calling thread is one of this pool's workers.
  bool OnWorker() const;

 private:
  void Work();
  mutable std::mutex mu_;          // guards jobs_, messages_, the message counts and stopping_
  std::condition_variable cv_;     // workers: work arrived or a message slot freed
  std::condition_variable space_;  // submitters: the message lane has room
  std::deque<Task> jobs_;
  std::deque<Task> messages_;
  std::size_t message_queue_ = 0;
  std::size_t message_workers_ = 0;
  std::size_t messages_running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process-wide pool, created on first use (STATUS_EXECUTOR_THREADS
// overrides its size; default: four threads per core, at least eight, as
// tasks spend most of their time waiting on servers; STATUS_EXECUTOR_QUEUE
// overrides the message lane's bound, default 4096).
Executor& Shared();

// Starts tasks on the job lane and waits for all of them (see the note above).
class TaskGroup {
 public:
  explicit TaskGroup(Executor& ex = Shared()) : ex_(ex) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(Task fn);
  // Returns once every task started by Go has finished; meanwhile runs the
  // group's tasks that no worker has started yet.
  void Wait();

 private:
  struct State {
    std::mutex mu;  // guards waiting and unfinished
    std::condition_variable cv;
    std::deque<Task> waiting;    // started by Go, not yet picked up
    std::size_t unfinished = 0;  // waiting + running
    // Takes one waiting task and runs it; false when none was waiting.
    static bool RunNext(const std::shared_ptr<State>& st);
  };
  Executor& ex_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace service::executor
