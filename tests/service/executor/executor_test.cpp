#include "service/executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace service::executor {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n tasks are at the gate.
  bool WaitFor(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Executor, JobsOvertakeAQueueOfMessagesAndHaveWorkersOfTheirOwn) {
  // Four threads, one reserved: at most three message tasks run at once.
  Executor ex(Options{.threads = 4, .message_queue = 100, .reserved = 1});
  ASSERT_EQ(ex.message_workers(), 3u);
  Gate gate;
  std::atomic<int> messages_run{0};
  for (int i = 0; i < 50; ++i)
    ex.SubmitMessage([&] {
      gate.Wait();
      ++messages_run;
    });
  ASSERT_TRUE(gate.WaitFor(3));
  // Every message worker waits; the rest of the messages stay queued.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ex.running_messages(), 3u);
  EXPECT_EQ(ex.pending_messages(), 47u);

  // Jobs still run, one after another, on the free worker.
  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> ran;
    ex.Submit([&] { ran.set_value(std::this_thread::get_id()); });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "a job waited behind message tasks";
  }
  EXPECT_EQ(messages_run.load(), 0);
  gate.Open();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       messages_run < 50 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(messages_run.load(), 50);
}

TEST(Executor, AFullMessageLaneMakesTheSubmitterWait) {
  Executor ex(Options{.threads = 2, .message_queue = 3, .reserved = 1});
  Gate gate;
  std::atomic<int> run{0};
  auto task = [&] {
    gate.Wait();
    ++run;
  };
  ex.SubmitMessage(task);  // running
  ASSERT_TRUE(gate.WaitFor(1));
  for (int i = 0; i < 3; ++i) ex.SubmitMessage(task);  // queued: the lane is full
  EXPECT_EQ(ex.pending_messages(), 3u);

  auto blocked = std::async(std::launch::async, [&] { ex.SubmitMessage(task); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "the fifth message was queued past the bound";
  EXPECT_EQ(ex.pending_messages(), 3u);
  // Jobs are not bounded and do not wait.
  std::promise<void> job;
  ex.Submit([&] { job.set_value(); });
  EXPECT_EQ(job.get_future().wait_for(5s), std::future_status::ready);

  gate.Open();
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  for (auto until = std::chrono::steady_clock::now() + 5s; run < 5 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(run.load(), 5);
}

TEST(Executor, AWorkerQueuesPastTheBoundInsteadOfWaitingForItself) {
  // One message worker and a lane of one: a message task that hands on ten
  // more would wait for itself forever if workers waited for room.
  Executor ex(Options{.threads = 2, .message_queue = 1, .reserved = 1});
  std::atomic<int> run{0};
  std::promise<void> submitted;
  ex.SubmitMessage([&] {
    for (int i = 0; i < 10; ++i) ex.SubmitMessage([&] { ++run; });
    submitted.set_value();
  });
  ASSERT_EQ(submitted.get_future().wait_for(5s), std::future_status::ready);
  for (auto until = std::chrono::steady_clock::now() + 5s; run < 10 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(run.load(), 10);
}

TEST(Executor, DestructionRunsWhatIsQueuedAndReleasesWaitingSubmitters) {
  std::atomic<int> run{0};
  {
    Executor ex(Options{.threads = 2, .message_queue = 1000, .reserved = 1});
    for (int i = 0; i < 200; ++i) {
      ex.Submit([&] { ++run; });
      ex.SubmitMessage([&] { ++run; });
    }
  }
  EXPECT_EQ(run.load(), 400);
}

TEST(TaskGroup, WaitRunsOnlyItsOwnTasksAndNeverMessageTasks) {
  // Two threads: one message worker, one reserved. The message worker is
  // held, messages are queued, and a job on the reserved worker starts 200
  // sub-tasks and waits for them.
  Executor ex(Options{.threads = 2, .message_queue = 1000, .reserved = 1});
  Gate gate;
  std::mutex mu;
  // The threads that started a message task before the job was done: once
  // it is done, its thread is an idle worker and may take messages.
  std::set<std::thread::id> message_threads;
  std::atomic<bool> job_finished{false};
  for (int i = 0; i < 20; ++i)
    ex.SubmitMessage([&] {
      if (!job_finished.load()) {
        std::lock_guard lk(mu);
        message_threads.insert(std::this_thread::get_id());
      }
      gate.Wait();
    });
  ASSERT_TRUE(gate.WaitFor(1));

  std::promise<std::thread::id> job_done;
  std::atomic<int> subs{0};
  ex.Submit([&] {
    TaskGroup g(ex);
    for (int i = 0; i < 200; ++i) g.Go([&] { ++subs; });
    g.Wait();
    job_finished.store(true);
    job_done.set_value(std::this_thread::get_id());
  });
  auto f = job_done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the waiting job did not finish";
  EXPECT_EQ(subs.load(), 200);
  const auto waiter = f.get();
  gate.Open();
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (ex.pending_messages() == 0 && ex.running_messages() == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(message_threads.count(waiter), 0u) << "the waiting job ran a message task";
}

TEST(TaskGroup, NestedWaitsOnASingleThreadFinish) {
  // Every waiter is the only thread there is: progress only comes from
  // running the group's own tasks while waiting.
  Executor ex(1);
  std::promise<int> done;
  ex.Submit([&] {
    std::atomic<int> n{0};
    TaskGroup outer(ex);
    for (int i = 0; i < 5; ++i)
      outer.Go([&] {
        TaskGroup inner(ex);
        for (int j = 0; j < 5; ++j) inner.Go([&] { ++n; });
        inner.Wait();
      });
    outer.Wait();
    done.set_value(n.load());
  });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "nested waits deadlocked";
  EXPECT_EQ(f.get(), 25);
}

TEST(TaskGroup, TasksRunConcurrentlyOnWorkers) {
  Executor ex(4);
  TaskGroup g(ex);
  // Three tasks that can only finish once all three run at the same time.
  std::latch all(3);
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    g.Go([&] {
      all.arrive_and_wait();
      ++finished;
    });
  g.Wait();
  EXPECT_EQ(finished.load(), 3);
}

}  // namespace
}  // namespace service::executor
