#include "service/init/mq/mqtt.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <utility>

#include "service/executor/executor.h"
#include "service/init/mq/topic.h"
#include "service/logger/logger.h"

namespace service::init::mq {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSeparator = "/";
constexpr int kQoS = 0;
constexpr int kKeepAliveSeconds = 60;
constexpr auto kConnectTimeout = 20s;
constexpr auto kQuiesce = 250ms;
// How often a wait on the broker looks at its context for cancellation.
constexpr auto kWaitSlice = 100ms;
// The keep-alive bookkeeping (pings, a broker that stopped answering) runs
// about once a second, as the library asks.
constexpr auto kMiscEvery = 1s;
// The library pings a broker it has not heard from for a keep-alive period
// and waits another whole period for the answer; a broker that has not
// answered within this time is taken as gone.
constexpr auto kPingTimeout = 10s;
// Packets read in a row before the receiving thread looks at its other
// duties (pending writes, keep-alive, stop).
constexpr int kReadsPerTurn = 256;

std::string SystemText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

// The library's error, in the form callers and the log know ("MQTT error
// [rc]: text"); a system error names the errno text.
std::string ErrorText(int rc, int err) {
  std::string text = rc == MOSQ_ERR_ERRNO && err != 0 ? SystemText(err) : std::string(mosquitto_strerror(rc));
  return "MQTT error [" + std::to_string(rc) + "]: " + text;
}

// Why the connection went down, as the lost-connection line shows it.
std::string LostCause(int rc, int err) {
  switch (rc) {
    case MOSQ_ERR_CONN_LOST:  // the broker closed or reset the connection
      return "connection lost";
    case MOSQ_ERR_KEEPALIVE: return "connection lost: no answer from the broker within the keep-alive";
    case MOSQ_ERR_ERRNO: return "connection lost: " + SystemText(err);
    default: return "connection lost: " + std::string(mosquitto_strerror(rc));
  }
}

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // The library writes with write(2): a broker that reset the connection
    // must come back as an error (and the lost-connection path), not as a
    // signal that ends the process without its last flush.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

int PollMillis(std::chrono::nanoseconds d) {
  if (d <= 0ns) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace

struct MQTT::Route {
  std::string filter;
  int splitN;
  Handler handler;               // a task of its own per message, or
  InlineHandler inline_handler;  // called on the receiving thread
};

// One subscribe or unsubscribe waiting for the broker's answer.
struct MQTT::Ack {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool refused = false;
};

MQTT::MQTT() = default;

MQTT::~MQTT() {
  // Normally the clean-up has disconnected already; this only keeps a bus
  // dropped without it from leaving its connection behind.
  Close();
  StopThread();
  if (mosq_) mosquitto_destroy(mosq_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void MQTT::Wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void MQTT::StopThread() {
  stop_.store(true);
  Wake();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // a clean-up run from a handler: the thread ends by itself
    else
      thread_.join();
  }
}

void MQTT::Close() {
  if (closed_.exchange(true) || !mosq_) return;
  // Publications already queued get the quiesce time to go out, then the
  // DISCONNECT follows them on the same socket.
  const auto until = Clock::now() + kQuiesce;
  (void)Flush(context::Context::Background().WithTimeout(kQuiesce));
  {
    std::lock_guard lk(io_mu_);
    if (mosquitto_socket(mosq_) >= 0 && mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
      // Writing the DISCONNECT closes the socket; a full socket buffer
      // gets the rest of the quiesce time at most.
      do {
        int fd = mosquitto_socket(mosq_);
        if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0 ||
            !mosquitto_want_write(mosq_))
          break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
      } while (Clock::now() < until);
    }
  }
  StopThread();
  // Whatever waits for an answer now fails instead of waiting for its
  // deadline.
  std::lock_guard lk(acks_mu_);
  for (auto& [mid, ack] : acks_) {
    std::lock_guard ak(ack->mu);
    ack->done = true;
    ack->refused = true;
    ack->cv.notify_all();
  }
  acks_.clear();
}

void MQTT::Callback(std::shared_ptr<mq::Callback> cb) {
  std::lock_guard lk(lock_);
  callbacks_.push_back(std::move(cb));
}

void MQTT::NotifyConnect() {
  std::lock_guard lk(lock_);
  for (auto& cb : callbacks_) {
    if (auto st = cb->Connect(*this); !st) logger::Fatalf("connect callback err, %s", st.error().Text());
  }
}

void MQTT::NotifyLost(const errors::Error& cause) {
  std::lock_guard lk(lock_);
  for (auto& cb : callbacks_) {
    if (auto st = cb->Lost(*this, cause); !st) logger::Fatalf("lost callback err, %s", st.error().Text());
  }
}

void MQTT::OnConnected() {
  NotifyConnect();
  std::lock_guard lk(first_mu_);
  if (!first_done_) {
    first_done_ = true;
    first_ok_ = true;
    first_cv_.notify_all();
  }
}

void MQTT::OnLost(const std::string& cause) {
  if (closed_.load()) return;  // shutting down: the disconnect is ours
  NotifyLost(errors::Error(cause, errors::Code::kTransport));
}

// --- library callbacks -------------------------------------------------------

void MQTT::OnConnackCb(struct mosquitto*, void* self, int rc) { static_cast<MQTT*>(self)->connack_ = rc; }

void MQTT::OnDisconnectCb(struct mosquitto*, void* self, int rc) {
  auto* m = static_cast<MQTT*>(self);
  if (rc == MOSQ_ERR_SUCCESS) return;  // the DISCONNECT we sent
  if (!m->lost_.exchange(true)) {
    m->lost_errno_.store(errno);
    m->lost_rc_.store(rc);
  }
  m->Wake();
}

void MQTT::OnMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
  // Inside the library's read, under its locks: only copy. The message is
  // delivered once the read returned.
  auto* m = static_cast<MQTT*>(self);
  if (!msg || !msg->topic) return;
  if (m->inbox_used_ == m->inbox_.size()) m->inbox_.emplace_back();
  Incoming& in = m->inbox_[m->inbox_used_++];
  in.topic.assign(msg->topic);
  in.payload.assign(static_cast<const char*>(msg->payload),
                    msg->payload ? static_cast<std::size_t>(msg->payloadlen) : 0);
}

void MQTT::OnSubscribeCb(struct mosquitto*, void* self, int mid, int count, const int* granted) {
  // A 3.1.1 broker refuses one subscription with the return code 0x80.
  bool refused = false;
  for (int i = 0; i < count; ++i)
    if (granted[i] >= 0x80) refused = true;
  static_cast<MQTT*>(self)->Complete(mid, refused);
}

void MQTT::OnUnsubscribeCb(struct mosquitto*, void* self, int mid) { static_cast<MQTT*>(self)->Complete(mid, false); }

void MQTT::Complete(int mid, bool refused) {
  std::shared_ptr<Ack> ack;
  {
    std::lock_guard lk(acks_mu_);
    auto it = acks_.find(mid);
    if (it == acks_.end()) return;  // its caller gave up
    ack = std::move(it->second);
    acks_.erase(it);
  }
  std::lock_guard lk(ack->mu);
  ack->done = true;
  ack->refused = refused;
  ack->cv.notify_all();
}

// --- the receiving thread ----------------------------------------------------

void MQTT::Loop() {
  auto last_misc = Clock::now();
  auto heard = Clock::now();  // when the socket last had something to read
  while (!stop_.load()) {
    int fd;
    bool want_write;
    {
      std::lock_guard lk(io_mu_);
      fd = mosquitto_socket(mosq_);
      want_write = fd >= 0 && mosquitto_want_write(mosq_);
    }
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}};
    auto next_misc = last_misc + kMiscEvery;
    int n = ::poll(p, fd >= 0 ? 2 : 1, PollMillis(next_misc - Clock::now()));
    if (n > 0 && (p[0].revents & POLLIN)) {
      std::uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    if (stop_.load()) break;
    if (n > 0 && fd >= 0) {
      if (p[1].revents & (POLLIN | POLLERR | POLLHUP)) {
        ReadAvailable();
        heard = Clock::now();  // after delivering: a held-up handler is not a silent broker
      }
      if (p[1].revents & POLLOUT) {
        std::lock_guard lk(io_mu_);
        if (mosquitto_socket(mosq_) >= 0) (void)mosquitto_loop_write(mosq_, 1);
      }
    }
    if (Clock::now() >= next_misc) {
      last_misc = Clock::now();
      std::lock_guard lk(io_mu_);
      // Sends a ping when the connection was quiet, and drops a connection
      // whose broker stopped answering (reported as a loss).
      if (mosquitto_socket(mosq_) >= 0 && mosquitto_loop_misc(mosq_) == MOSQ_ERR_SUCCESS &&
          mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_))
        (void)mosquitto_loop_write(mosq_, 1);
      // Nothing heard for a keep-alive period and the ping's answer overdue.
      if (first_ok_ && Clock::now() - heard > std::chrono::seconds(kKeepAliveSeconds) + kPingTimeout &&
          !lost_.exchange(true)) {
        lost_errno_.store(0);
        lost_rc_.store(MOSQ_ERR_KEEPALIVE);
      }
    }
    HandleEvents();
  }
}

bool MQTT::ReadAvailable() {
  for (int i = 0; i < kReadsPerTurn && !stop_.load(); ++i) {
    int rc;
    bool drained;
    {
      std::lock_guard lk(io_mu_);
      if (mosquitto_socket(mosq_) < 0) return false;
      errno = 0;
      // One packet per call; nothing is written here, so a handler never
      // runs inside the library.
      rc = mosquitto_loop_read(mosq_, 1);
      drained = errno == EAGAIN || errno == EWOULDBLOCK;
    }
    for (std::size_t k = 0; k < inbox_used_; ++k) Deliver(inbox_[k]);
    inbox_used_ = 0;
    if (connack_ >= 0 || lost_.load()) HandleEvents();
    if (rc != MOSQ_ERR_SUCCESS) return false;
    if (drained) return true;
  }
  return true;
}

void MQTT::HandleEvents() {
  if (connack_ >= 0) {
    int rc = std::exchange(connack_, -1);
    if (rc == 0) {
      OnConnected();
    } else {
      // The broker refused the connection (bad user name or password, ...).
      std::lock_guard lk(first_mu_);
      if (!first_done_) {
        first_done_ = true;
        first_error_ = "MQTT error [" + std::to_string(rc) + "]: " + mosquitto_connack_string(rc);
        first_cv_.notify_all();
      }
    }
  }
  if (lost_.load() && !lost_handled_) {
    lost_handled_ = true;
    {
      std::lock_guard lk(first_mu_);
      if (!first_done_) {  // the first connection never came up
        first_done_ = true;
        first_error_ = ErrorText(lost_rc_.load(), lost_errno_.load());
        first_cv_.notify_all();
        return;
      }
    }
    OnLost(LostCause(lost_rc_.load(), lost_errno_.load()));
  }
}

void MQTT::Deliver(const Incoming& in) {
  const std::string& topic = in.topic;
  // Nearly always one subscription matches: no list is built for it.
  std::shared_ptr<const Route> first;
  std::vector<std::shared_ptr<const Route>> more;
  {
    std::lock_guard lk(routes_mu_);
    for (auto& r : routes_) {
      if (!TopicMatches(r->filter, topic)) continue;
      if (!first)
        first = r;
      else
        more.push_back(r);
    }
  }
  if (!first) return;
  std::shared_ptr<const std::string> shared_topic, shared_payload;
  auto deliver = [&](const std::shared_ptr<const Route>& r) {
    if (r->inline_handler) {
      try {
        // One list per receiving thread, reused: no allocation per message.
        thread_local std::vector<std::string> parts;
        SplitNInto(topic, kSeparator, r->splitN, parts);
        r->inline_handler(topic, parts, in.payload, ContinueOnExecutor());
      } catch (const std::exception& e) {
        // A handler must not throw; the receiving thread must survive one.
        logger::Errorf("mqtt handler error: %s", std::string(e.what()));
      } catch (...) {
        logger::Errorf("mqtt handler error: %s", std::string("unknown exception"));
      }
      return;
    }
    // Copies that the task owns, shared by every route of this message.
    if (!shared_topic) {
      shared_topic = std::make_shared<const std::string>(topic);
      shared_payload = std::make_shared<const std::string>(in.payload);
    }
    executor::Shared().SubmitMessage([r, t = shared_topic, p = shared_payload] {
      std::vector<std::string> parts = SplitN(*t, kSeparator, r->splitN);
      r->handler(*t, parts, *p);
    });
  };
  deliver(first);
  for (auto& r : more) deliver(r);
}

// --- operations ----------------------------------------------------------------

errors::Status MQTT::Flush(const context::Context& ctx) {
  for (;;) {
    int fd, rc, err;
    bool more;
    {
      std::lock_guard lk(io_mu_);
      fd = mosquitto_socket(mosq_);
      if (fd < 0) return errors::Fail(ErrorText(MOSQ_ERR_NO_CONN, 0));
      errno = 0;
      rc = mosquitto_loop_write(mosq_, 1);
      err = errno;
      more = mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_);
    }
    if (rc != MOSQ_ERR_SUCCESS) return errors::Fail(ErrorText(rc, err));
    if (!more) return errors::Ok();
    // The socket buffer is full: wait until it takes more.
    if (auto e = ctx.Err()) return errors::Fail(*e);
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, PollMillis(ctx.ClampTimeout(kWaitSlice)));
  }
}

errors::Status MQTT::Request(const context::Context& ctx, const std::shared_ptr<Ack>& ack, int mid, int rc) {
  if (rc != MOSQ_ERR_SUCCESS) return errors::Fail(ErrorText(rc, errno));
  auto forget = [&] {
    std::lock_guard lk(acks_mu_);
    acks_.erase(mid);
  };
  if (auto st = Flush(ctx); !st) {
    forget();
    return st;
  }
  std::unique_lock lk(ack->mu);
  while (!ack->done) {
    if (auto e = ctx.Err()) {
      lk.unlock();
      forget();
      return errors::Fail(*e);
    }
    ack->cv.wait_for(lk, ctx.ClampTimeout(kWaitSlice));
  }
  if (closed_.load() && ack->refused) return errors::Fail("mqtt: the bus is closed");
  return errors::Ok();
}

errors::Status MQTT::Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                             Handler handler) {
  if (!handler) return errors::Fail("mqtt consume: no handler");
  return Subscribe(ctx, topicParams, splitN, std::move(handler), nullptr);
}

errors::Status MQTT::ConsumeInline(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                                   InlineHandler handler) {
  if (!handler) return errors::Fail("mqtt consume: no handler");
  return Subscribe(ctx, topicParams, splitN, nullptr, std::move(handler));
}

errors::Status MQTT::Subscribe(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                               Handler handler, InlineHandler inline_handler) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  if (closed_.load()) return errors::Fail("mqtt: the bus is closed");
  std::string filter = JoinTopic(topicParams, kSeparator);
  STATUS_RETURN_IF_ERROR(ValidateTopicFilter(filter));

  // The route goes in before the subscription so that nothing the broker
  // sends right after its answer is missed.
  auto route = std::make_shared<const Route>(Route{filter, splitN, std::move(handler), std::move(inline_handler)});
  std::shared_ptr<const Route> previous;
  {
    std::lock_guard lk(routes_mu_);
    bool replaced = false;
    for (auto& r : routes_) {
      if (r->filter == filter) {
        previous = std::exchange(r, route);
        replaced = true;
        break;
      }
    }
    if (!replaced) routes_.push_back(route);
  }
  auto undo = [&] {
    std::lock_guard lk(routes_mu_);
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
      if (*it == route) {
        if (previous)
          *it = previous;
        else
          routes_.erase(it);
        break;
      }
    }
  };

  auto ack = std::make_shared<Ack>();
  int mid = 0, rc;
  {
    // Held until the answer's slot exists: the answer cannot be missed.
    std::lock_guard lk(acks_mu_);
    rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), kQoS);
    if (rc == MOSQ_ERR_SUCCESS) acks_[mid] = ack;
  }
  errors::Status st = Request(ctx, ack, mid, rc);
  if (st && ack->refused) st = errors::Fail("mqtt subscribe refused by the broker: " + filter);
  if (!st) undo();
  return st;
}

errors::Status MQTT::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                             const std::string& payload) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  if (closed_.load()) return errors::Fail("mqtt: the bus is closed");
  std::string topic = JoinTopic(topicParams, kSeparator);
  STATUS_RETURN_IF_ERROR(ValidateTopicName(topic));
  int rc =
      mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQoS, false);
  if (rc != MOSQ_ERR_SUCCESS) return errors::Fail(ErrorText(rc, errno));
  // Written by this thread: never behind the receiving thread.
  return Flush(ctx);
}

errors::Status MQTT::UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  if (closed_.load()) return errors::Fail("mqtt: the bus is closed");
  std::string filter = JoinTopic(topicParams, kSeparator);
  STATUS_RETURN_IF_ERROR(ValidateTopicFilter(filter));
  auto ack = std::make_shared<Ack>();
  int mid = 0, rc;
  {
    std::lock_guard lk(acks_mu_);
    rc = mosquitto_unsubscribe(mosq_, &mid, filter.c_str());
    if (rc == MOSQ_ERR_SUCCESS) acks_[mid] = ack;
  }
  STATUS_RETURN_IF_ERROR(Request(ctx, ack, mid, rc));
  std::lock_guard lk(routes_mu_);
  std::erase_if(routes_, [&](const auto& r) { return r->filter == filter; });
  return errors::Ok();
}

errors::Constructed<std::shared_ptr<MQ>> NewMQTTClient(const config::MQTT& cfg) {
  LibraryInit();
  std::shared_ptr<MQTT> bus(new MQTT());
  // No client identifier: the CONNECT carries an empty one, which with a
  // clean session lets the broker assign one.
  bus->mosq_ = mosquitto_new(nullptr, true, bus.get());
  if (!bus->mosq_) return errors::Fail(ErrorText(MOSQ_ERR_ERRNO, errno));
  struct mosquitto* m = bus->mosq_;
  // This transport runs the network loop on threads of its own.
  mosquitto_threaded_set(m, true);
  // Set explicitly, so that the client never falls back to an older level.
  if (int rc = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311); rc != MOSQ_ERR_SUCCESS)
    return errors::Fail(ErrorText(rc, 0));
  // Publications go out when they are made, not held back for more.
  (void)mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  if (!cfg.Username.empty() || !cfg.Password.empty()) {
    int rc = mosquitto_username_pw_set(m, cfg.Username.empty() ? nullptr : cfg.Username.c_str(),
                                       cfg.Password.empty() ? nullptr : cfg.Password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return errors::Fail(ErrorText(rc, 0));
  }
  mosquitto_connect_callback_set(m, &MQTT::OnConnackCb);
  mosquitto_disconnect_callback_set(m, &MQTT::OnDisconnectCb);
  mosquitto_message_callback_set(m, &MQTT::OnMessageCb);
  mosquitto_subscribe_callback_set(m, &MQTT::OnSubscribeCb);
  mosquitto_unsubscribe_callback_set(m, &MQTT::OnUnsubscribeCb);

  bus->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bus->wake_fd_ < 0) return errors::Fail(ErrorText(MOSQ_ERR_ERRNO, errno));

  // The TCP connection is made without blocking; the CONNECT goes out once
  // it stands, and the broker's answer arrives on the receiving thread.
  errno = 0;
  if (int rc = mosquitto_connect_async(m, cfg.Host.c_str(), cfg.Port, kKeepAliveSeconds); rc != MOSQ_ERR_SUCCESS)
    return errors::Fail(ErrorText(rc, errno));
  bus->thread_ = std::thread([b = bus.get()] { b->Loop(); });
  (void)bus->Flush(context::Context::Background().WithTimeout(kConnectTimeout));

  std::string failure;
  {
    std::unique_lock lk(bus->first_mu_);
    if (!bus->first_cv_.wait_for(lk, kConnectTimeout, [&] { return bus->first_done_; }))
      failure = "MQTT error: no answer from " + cfg.DNS() + " within 20s";
    else if (!bus->first_ok_)
      failure = bus->first_error_;
  }
  if (!failure.empty()) {
    // Nothing stays open: the thread ends and the client goes with `bus`.
    bus->closed_.store(true);
    bus->StopThread();
    return errors::Fail(failure);
  }
  std::weak_ptr<MQTT> weak = bus;
  errors::CleanupFunc cleanup = [weak] {
    if (auto b = weak.lock()) b->Close();
  };
  return std::pair<std::shared_ptr<MQ>, errors::CleanupFunc>(std::move(bus), std::move(cleanup));
}

}  // namespace service::init::mq
