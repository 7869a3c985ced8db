// The tests' and benchmarks' hold on a Task's parts: the runs its jobs
// make, its bus handler, and its pending updates.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/bll/pending_peer.h"
#include "app/bll/task.h"
#include "service/init/mq/mq.h"

namespace app::bll {

class TaskPeer {
 public:
  // One flush tick, as the scheduler runs it.
  static void Tick(Task& t) { t.flusher_->Tick(); }
  // What a tick does, under `ctx` instead of the tick's own time limit.
  static void WriteTick(Task& t, const service::context::Context& ctx) {
    t.flusher_->Write(ctx, t.pending_->Take().Entries, true);
  }
  // One online check run, as the scheduler runs it, and the check of one
  // project.
  static Status CheckOnline(Task& t) { return t.check_->Run(); }
  static void CheckProject(Task& t, const std::string& project) { t.check_->CheckProject(project); }
  // The latest online check run's figures.
  static const OnlineCheckSteps& CheckSteps(Task& t) { return t.check_->steps_; }
  // The deadlines, when kept.
  static DeadlineWatch* Deadlines(Task& t) { return t.deadlines_.get(); }
  // The tracker behind a watch.
  static DeadlineTracker& Tracker(DeadlineWatch& w) { return w.tracker_; }
  // One message delivered to the intake's bus handler; the look-up it hands
  // on runs on the calling thread before this returns.
  static void Deliver(Task& t, const std::vector<std::string>& parts, const std::string& payload) {
    static const service::init::mq::Continue here = [](service::init::mq::Work work) { work(); };
    t.intake_->OnMessage(parts, payload, here);
  }

  // The pending updates (pending_peer.h).
  static PendingQueue& Queue(Task& t) { return *t.pending_; }
  static std::size_t PendingCount(Task& t) { return t.pending_->Count(); }
  static PendingUpdates Pending(Task& t) { return PendingPeer::Copy(*t.pending_); }
  static PendingUpdates TakePending(Task& t) { return PendingPeer::TakeAll(*t.pending_); }
};

}  // namespace app::bll
