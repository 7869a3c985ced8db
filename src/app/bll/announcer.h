// The flush's announcements: each asset's fields, as JSON, on
// node/<project>/<asset>, once per tick. The body depends only on the
// fields; a status alone is one of three texts made once (StatusBody).
//
// Every publication waits for the bus client to take it. When the bus is
// lost the announcements of the tick in progress stop at once (a
// publication would wait for a bus that will not answer until the tick's
// time limit, and hold off the last flush), and later ticks announce nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bll/announce.h"
#include "app/bll/pending.h"
#include "service/context/context.h"
#include "service/init/mq/mq.h"
#include "service/logger/limited.h"

namespace app::bll {

class Announcer {
 public:
  explicit Announcer(std::shared_ptr<service::init::mq::MQ> bus) : bus_(std::move(bus)) {}

  // The announcements of one tick run under a context derived from the
  // tick's, which BusLost cancels. Hold one for the tick's length.
  class Tick {
   public:
    Tick(Announcer& a, const service::context::Context& ctx);
    ~Tick();
    Tick(const Tick&) = delete;
    Tick& operator=(const Tick&) = delete;
    const service::context::Context& Context() const { return ctx_; }

   private:
    Announcer& a_;
    service::context::Context ctx_;
  };

  // One asset's announcement; both views outlive the Announce call.
  struct Announcement {
    std::string_view ID;
    std::string_view Body;
  };
  // {"status":"<text>"} for a status of the three texts, made once.
  static std::string_view StatusBody(StatusCode code);

  // Publishes each announcement of `project`, in order, as one batch; stops
  // when `ctx` is done. A failed publication is logged (at most once a
  // minute). Called by several of a tick's tasks at once.
  void Announce(const service::context::Context& ctx, const std::string& project,
                const std::vector<Announcement>& list);
  // The bus is gone: see above.
  void BusLost();

 private:
  const std::shared_ptr<service::init::mq::MQ> bus_;
  std::atomic<bool> lost_{false};  // set once by BusLost (the bus's receiving thread), read by the ticks
  // Guards cancel_: the running tick sets and clears it, BusLost calls it
  // from the bus's receiving thread.
  std::mutex mu_;
  std::function<void()> cancel_;  // cancels the running tick's announcements
  // Failed announcements, logged at most once a minute (its own lock).
  service::logger::Limited publish_failed_{kPublishFailureLogEvery};
};

}  // namespace app::bll
