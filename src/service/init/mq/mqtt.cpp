#include "service/init/mq/mqtt.h"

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
constexpr auto kConnectTimeout = 20s;
constexpr auto kQuiesce = 250ms;
// How often a wait on the broker looks at its context for cancellation.
constexpr auto kWaitSlice = 100ms;
// How often the receiving thread looks at the keep-alive.
constexpr auto kTimerEvery = 1s;
// The read buffer: one read takes up to this much; it grows only for a
// single packet larger than it.
constexpr std::size_t kReadBlock = 256 * 1024;
// A read below this size waits kGather before the next one (see Loop).
constexpr std::size_t kSmallRead = 64 * 1024;
constexpr auto kGather = 1ms;
// A batch is encoded and written in blocks of about this size, so that other
// writers (and the keep-alive) get a turn during a long one.
constexpr std::size_t kWriteBlock = 1024 * 1024;

void IgnoreSigpipe() {
  static std::once_flag once;
  // TLS writes go through write(2): a broker that reset the connection must
  // come back as an error (and the lost-connection path), not as a signal
  // that ends the process without its last flush.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

int PollMillis(std::chrono::nanoseconds d) {
  if (d <= 0ns) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

std::string NotConnected() { return "MQTT error: not connected"; }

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
  bool failed = false;  // the connection ended first
};

MQTT::MQTT() = default;

MQTT::~MQTT() {
  // Normally the clean-up has disconnected already; this only keeps a bus
  // dropped without it from leaving its connection behind.
  Close();
  StopThread();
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
  // A clean-up run from a handler is on the receiving thread, which cannot
  // join itself: it ends once the handler returns, and its handle stays for
  // the destructor, which never runs on that thread (see Release).
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MQTT::Release(MQTT* bus) {
  // The last hold on the bus let go by a handler, on the receiving thread:
  // the thread still has to return through the bus, so the bus is deleted
  // by a task on the executor's job lane, where its destructor joins the
  // thread. (A pool already shut down drops the task: the process is ending.)
  if (bus->thread_.get_id() == std::this_thread::get_id())
    executor::Shared().Submit([bus] { delete bus; });
  else
    delete bus;
}

void MQTT::Close() {
  if (closed_.exchange(true) || !link_) return;
  // Publications under way get the quiesce time to go out, then the
  // DISCONNECT follows them on the same socket.
  if (!lost_.load() && write_mu_.try_lock_for(kQuiesce)) {
    std::string pkt;
    mqttpkt::AppendDisconnect(pkt);
    (void)WriteLocked(context::Context::Background().WithTimeout(kQuiesce), pkt);
    write_mu_.unlock();
  }
  link_->Shutdown();
  StopThread();
  FailAcks();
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

// --- the receiving thread ----------------------------------------------------

void MQTT::MarkLost(std::string cause) {
  {
    std::lock_guard lk(lost_mu_);
    if (lost_.load()) return;
    lost_cause_ = std::move(cause);
    lost_.store(true);
  }
  Wake();
}

void MQTT::Loop() {
  heard_ = Clock::now();
  auto next_timer = Clock::now() + kTimerEvery;
  bool more = link_->Pending();  // the last read filled the buffer, or TLS holds more
  while (!stop_.load()) {
    const bool live = !lost_.load();
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {live ? link_->fd() : -1, POLLIN, 0}};
    if (want_write_) p[1].events |= POLLOUT;
    int n = ::poll(p, 2, more ? 0 : PollMillis(next_timer - Clock::now()));
    if (n > 0 && (p[0].revents & POLLIN)) {
      std::uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    if (stop_.load()) break;
    const bool again = std::exchange(more, false);
    if (live && (again || (n > 0 && p[1].revents != 0) || link_->Pending())) {
      const std::size_t got = ReadBlock(&more);
      more = more || link_->Pending();
      // A read that found little means the broker delivers slower than this
      // thread reads. Waiting a moment lets the next read take a block
      // instead of a packet or two (a wake-up and two system calls per
      // packet otherwise), for at most that much delay; the socket's buffer
      // holds what arrives meanwhile, so the broker's queue does not grow.
      if (got > 0 && got < kSmallRead && !more && !lost_.load() && !stop_.load()) std::this_thread::sleep_for(kGather);
    }
    if (Clock::now() >= next_timer) {
      next_timer = Clock::now() + kTimerEvery;
      if (!lost_.load()) KeepAlive();
    }
    if (lost_.load()) HandleLost();
  }
}

std::size_t MQTT::ReadBlock(bool* full) {
  *full = false;
  if (in_.size() < kReadBlock) in_.resize(kReadBlock);
  const std::size_t room = in_.size() - in_used_;
  IoResult r = link_->Read(in_.data() + in_used_, room);
  want_write_ = r.want_write;
  switch (r.io) {
    case Io::kOk: break;
    case Io::kWouldBlock: return 0;
    case Io::kClosed: MarkLost("connection lost"); return 0;
    case Io::kError:
      MarkLost(r.error == std::strerror(ECONNRESET) ? "connection lost" : "connection lost: " + r.error);
      return 0;
  }
  *full = r.n == room;
  in_used_ += r.n;
  heard_ = Clock::now();
  std::size_t pos = 0;
  for (;;) {
    mqttpkt::Packet pkt;
    auto f = mqttpkt::Frame(std::string_view(in_.data() + pos, in_used_ - pos), pkt);
    if (f.result == mqttpkt::Framed::kNeedMore) break;
    if (f.result == mqttpkt::Framed::kMalformed) {
      MarkLost(std::string("connection lost: malformed packet from the broker: ") + f.why);
      link_->Shutdown();
      in_used_ = 0;
      return r.n;
    }
    pos += f.used;
    HandlePacket(pkt);
    if (lost_.load()) {
      in_used_ = 0;
      return r.n;
    }
  }
  // Keep the partial packet at the front; grow only for one that does not fit.
  if (pos > 0) {
    std::memmove(in_.data(), in_.data() + pos, in_used_ - pos);
    in_used_ -= pos;
  }
  if (in_used_ == in_.size()) in_.resize(in_.size() * 2);
  // After delivering: a held-up handler is not a silent broker.
  heard_ = Clock::now();
  return r.n;
}

void MQTT::HandlePacket(const mqttpkt::Packet& p) {
  using mqttpkt::Type;
  if (!connected_) {
    // The broker's first packet is its CONNACK.
    if (p.type != Type::kConnack) {
      MarkLost("connection lost: malformed packet from the broker: the first packet is not a CONNACK");
      return;
    }
    if (p.code != 0) {
      {
        std::lock_guard lk(first_mu_);
        if (!first_done_) {
          first_done_ = true;
          first_error_ = "MQTT error [" + std::to_string(p.code) + "]: " + mqttpkt::ConnackText(p.code);
          first_cv_.notify_all();
        }
      }
      MarkLost(std::string("connection lost: ") + mqttpkt::ConnackText(p.code));
      return;
    }
    connected_ = true;
    NotifyConnect();
    std::lock_guard lk(first_mu_);
    if (!first_done_) {
      first_done_ = true;
      first_ok_ = true;
      first_cv_.notify_all();
    }
    return;
  }
  switch (p.type) {
    case Type::kPublish: Deliver(p.topic, p.payload); break;
    case Type::kSuback: {
      bool refused = false;
      for (char c : p.granted)
        if (static_cast<unsigned char>(c) >= 0x80) refused = true;
      Complete(p.id, refused);
      break;
    }
    case Type::kUnsuback: Complete(p.id, false); break;
    case Type::kPingresp: break;  // heard: that is all a ping asks
    default: MarkLost("connection lost: malformed packet from the broker: a second CONNACK"); break;
  }
}

void MQTT::KeepAlive() {
  if (!connected_) return;  // the connect time limit covers the wait for the CONNACK
  const auto now = Clock::now();
  if (ping_out_ && heard_ > ping_sent_) ping_out_ = false;
  if (ping_out_) {
    if (now - ping_sent_ >= timing_.ping_timeout)
      MarkLost("connection lost: no answer from the broker within the keep-alive");
    return;
  }
  const auto last_out = Clock::time_point(Clock::duration(last_out_.load()));
  if (now - last_out < timing_.keep_alive && now - heard_ < timing_.keep_alive) return;
  // A writer under way is traffic already; the ping waits for the next turn
  // rather than hold this thread behind a full socket.
  std::unique_lock lk(write_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  std::string pkt;
  mqttpkt::AppendPingreq(pkt);
  ping_sent_ = now;
  ping_out_ = true;
  (void)WriteLocked(context::Context::Background().WithTimeout(timing_.ping_timeout), pkt);
}

void MQTT::HandleLost() {
  if (lost_handled_) return;
  lost_handled_ = true;
  std::string cause;
  {
    std::lock_guard lk(lost_mu_);
    cause = lost_cause_;
  }
  link_->Shutdown();
  FailAcks();
  {
    std::lock_guard lk(first_mu_);
    if (!first_done_) {  // the first connection never came up
      first_done_ = true;
      first_error_ = "MQTT error: " + address_ + ": " + cause;
      first_cv_.notify_all();
      return;
    }
    if (!first_ok_) return;
  }
  if (closed_.load()) return;  // shutting down: the disconnect is ours
  NotifyLost(errors::Error(cause, errors::Code::kTransport));
}

void MQTT::Deliver(std::string_view topic_view, std::string_view payload_view) {
  // Nearly always one subscription matches: no list is built for it.
  std::shared_ptr<const Route> first;
  std::vector<std::shared_ptr<const Route>> more;
  {
    std::lock_guard lk(routes_mu_);
    for (auto& r : routes_) {
      if (!TopicMatches(r->filter, topic_view)) continue;
      if (!first)
        first = r;
      else
        more.push_back(r);
    }
  }
  if (!first) return;
  std::shared_ptr<const std::string> shared_topic, shared_payload;
  bool copied = false;
  auto deliver = [&](const std::shared_ptr<const Route>& r) {
    if (r->inline_handler) {
      if (!copied) {
        // Strings of this thread, reused: no allocation per message.
        topic_.assign(topic_view);
        payload_.assign(payload_view);
        copied = true;
      }
      try {
        thread_local std::vector<std::string> parts;
        SplitNInto(topic_, kSeparator, r->splitN, parts);
        r->inline_handler(topic_, parts, payload_, ContinueOnExecutor());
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
      shared_topic = std::make_shared<const std::string>(topic_view);
      shared_payload = std::make_shared<const std::string>(payload_view);
    }
    executor::Shared().SubmitMessage([r, t = shared_topic, p = shared_payload] {
      std::vector<std::string> parts = SplitN(*t, kSeparator, r->splitN);
      r->handler(*t, parts, *p);
    });
  };
  deliver(first);
  for (auto& r : more) deliver(r);
}

// --- writing -------------------------------------------------------------------

errors::Status MQTT::WriteLocked(const context::Context& ctx, std::string_view data) {
  if (!carry_.empty()) {
    std::string carry = std::move(carry_);
    carry_.clear();
    STATUS_RETURN_IF_ERROR(WriteSome(ctx, carry));
  }
  return WriteSome(ctx, data);
}

errors::Status MQTT::WriteSome(const context::Context& ctx, std::string_view data) {
  const std::size_t size = data.size();
  while (!data.empty()) {
    if (lost_.load()) return errors::Fail(NotConnected(), errors::Code::kTransport);
    IoResult r = link_->Write(data.data(), data.size());
    if (r.io == Io::kOk) {
      data.remove_prefix(r.n);
      last_out_.store(Clock::now().time_since_epoch().count());
      continue;
    }
    if (r.io != Io::kWouldBlock) {
      // The receiving thread finds out why (the end of the stream, a reset,
      // the TLS alert the broker sent) and reports the loss.
      Wake();
      std::string cause = r.io == Io::kClosed ? "connection lost" : "connection lost: " + r.error;
      return errors::Fail("MQTT error: " + cause, errors::Code::kTransport);
    }
    // The socket is full (or TLS waits to read first): wait until it moves.
    if (auto e = ctx.Err()) {
      // Part of a packet is out: the rest goes first with the next write,
      // or the stream would be broken.
      if (data.size() < size) carry_.assign(data);
      return errors::Fail(*e);
    }
    pollfd p{link_->fd(), static_cast<short>(r.want_write ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, PollMillis(ctx.ClampTimeout(kWaitSlice)));
  }
  return errors::Ok();
}

errors::Status MQTT::Write(const context::Context& ctx, std::string_view data) {
  std::unique_lock lk(write_mu_, std::defer_lock);
  // Another writer may be waiting for room in the socket: wait for it no
  // longer than the context allows.
  while (!lk.try_lock_for(ctx.ClampTimeout(kWaitSlice))) {
    if (auto e = ctx.Err()) return errors::Fail(*e);
  }
  return WriteLocked(ctx, data);
}

errors::Status MQTT::Usable(const context::Context& ctx) const {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  if (closed_.load()) return errors::Fail("mqtt: the bus is closed");
  if (lost_.load()) return errors::Fail(NotConnected(), errors::Code::kTransport);
  return errors::Ok();
}

errors::Status MQTT::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                             const std::string& payload) {
  STATUS_RETURN_IF_ERROR(Usable(ctx));
  std::string topic = JoinTopic(topicParams, kSeparator);
  STATUS_RETURN_IF_ERROR(ValidateTopicName(topic));
  if (2 + topic.size() + payload.size() > mqttpkt::kMaxRemaining)
    return errors::Fail("MQTT error: payload too large for one packet");
  thread_local std::string pkt;
  pkt.clear();
  mqttpkt::AppendPublish(pkt, topic, payload);
  // Written by this thread: never behind the receiving thread.
  return Write(ctx, pkt);
}

errors::Status MQTT::PublishBatch(const context::Context& ctx, const std::vector<Publication>& batch,
                                  const PublishFailed& failed) {
  errors::Status first = errors::Ok();
  std::vector<bool> reported(batch.size());  // refused before encoding: told once
  auto fail = [&](std::size_t from, std::size_t to, const errors::Error& err) {
    for (std::size_t i = from; i < to; ++i) {
      if (reported[i]) continue;
      reported[i] = true;
      if (failed) failed(i, err);
    }
    if (first) first = errors::Fail(err);
  };
  if (auto st = Usable(ctx); !st) {
    if (!ctx.Err()) fail(0, batch.size(), st.error());
    return st;
  }
  std::string block, topic;
  std::size_t block_from = 0;  // the first publication in `block`
  // Writes the block; a failed write means the connection is gone (or the
  // context is done): what it held did not go out, and the rest cannot.
  auto flush = [&](std::size_t to) -> bool {
    if (!block.empty()) {
      auto st = Write(ctx, block);
      block.clear();
      if (!st) {
        if (ctx.Err()) {
          if (first) first = std::move(st);
        } else {
          fail(block_from, to, st.error());
        }
        return false;
      }
    }
    block_from = to;
    return true;
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& p = batch[i];
    topic = JoinTopic(p.topicParams, kSeparator);
    errors::Status ok = ValidateTopicName(topic);
    if (ok && 2 + topic.size() + p.payload.size() > mqttpkt::kMaxRemaining)
      ok = errors::Fail("MQTT error: payload too large for one packet");
    if (!ok) {
      fail(i, i + 1, ok.error());
      continue;
    }
    mqttpkt::AppendPublish(block, topic, p.payload);
    if (block.size() >= kWriteBlock && !flush(i + 1)) return first;
  }
  (void)flush(batch.size());
  return first;
}

// --- subscriptions -------------------------------------------------------------

std::uint16_t MQTT::NextId() {
  for (;;) {
    if (++last_id_ == 0) last_id_ = 1;
    if (!acks_.contains(last_id_)) return last_id_;
  }
}

void MQTT::Complete(std::uint16_t id, bool refused) {
  std::shared_ptr<Ack> ack;
  {
    std::lock_guard lk(acks_mu_);
    auto it = acks_.find(id);
    if (it == acks_.end()) return;  // its caller gave up
    ack = std::move(it->second);
    acks_.erase(it);
  }
  std::lock_guard lk(ack->mu);
  ack->done = true;
  ack->refused = refused;
  ack->cv.notify_all();
}

void MQTT::FailAcks() {
  std::lock_guard lk(acks_mu_);
  for (auto& [id, ack] : acks_) {
    std::lock_guard ak(ack->mu);
    ack->done = true;
    ack->failed = true;
    ack->cv.notify_all();
  }
  acks_.clear();
}

errors::Status MQTT::Request(const context::Context& ctx, std::uint16_t id, const std::shared_ptr<Ack>& ack,
                             const std::string& packet) {
  auto forget = [&] {
    std::lock_guard lk(acks_mu_);
    acks_.erase(id);
  };
  if (auto st = Write(ctx, packet); !st) {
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
  if (ack->failed)
    return closed_.load() ? errors::Fail("mqtt: the bus is closed")
                          : errors::Fail(NotConnected(), errors::Code::kTransport);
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
  STATUS_RETURN_IF_ERROR(Usable(ctx));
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
  std::uint16_t id;
  {
    // The answer's slot exists before the request goes out.
    std::lock_guard lk(acks_mu_);
    id = NextId();
    acks_[id] = ack;
  }
  std::string pkt;
  mqttpkt::AppendSubscribe(pkt, id, filter);
  errors::Status st = Request(ctx, id, ack, pkt);
  if (st && ack->refused) st = errors::Fail("mqtt subscribe refused by the broker: " + filter);
  if (!st) undo();
  return st;
}

errors::Status MQTT::UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) {
  STATUS_RETURN_IF_ERROR(Usable(ctx));
  std::string filter = JoinTopic(topicParams, kSeparator);
  STATUS_RETURN_IF_ERROR(ValidateTopicFilter(filter));
  auto ack = std::make_shared<Ack>();
  std::uint16_t id;
  {
    std::lock_guard lk(acks_mu_);
    id = NextId();
    acks_[id] = ack;
  }
  std::string pkt;
  mqttpkt::AppendUnsubscribe(pkt, id, filter);
  STATUS_RETURN_IF_ERROR(Request(ctx, id, ack, pkt));
  std::lock_guard lk(routes_mu_);
  std::erase_if(routes_, [&](const auto& r) { return r->filter == filter; });
  return errors::Ok();
}

errors::Constructed<std::shared_ptr<MQ>> NewMQTTClient(const config::MQTT& cfg) {
  return NewMQTTClientWithTiming(cfg, MQTTTiming{});
}

errors::Constructed<std::shared_ptr<MQ>> NewMQTTClientWithTiming(const config::MQTT& cfg, const MQTTTiming& timing) {
  IgnoreSigpipe();
  const auto deadline = Clock::now() + kConnectTimeout;
  LinkOptions opts;
  opts.host = cfg.Host;
  opts.port = cfg.Port;
  opts.tls = cfg.TLS;
  opts.ca_file = cfg.TLSCAFile;
  opts.cert_file = cfg.TLSCertFile;
  opts.key_file = cfg.TLSKeyFile;
  opts.server_name = cfg.TLSServerName;

  std::shared_ptr<MQTT> bus(new MQTT(), &MQTT::Release);
  bus->timing_ = timing;
  bus->address_ = opts.Address();
  bus->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (bus->wake_fd_ < 0) return errors::Fail("MQTT error: eventfd: " + std::string(std::strerror(errno)));
  STATUS_TRY(bus->link_, Link::Dial(opts, deadline));

  mqttpkt::ConnectOptions connect;
  connect.keep_alive_seconds = static_cast<std::uint16_t>(timing.keep_alive.count());
  connect.username = cfg.Username;
  connect.password = cfg.Password;
  std::string pkt;
  mqttpkt::AppendConnect(pkt, connect);
  bus->thread_ = std::thread([b = bus.get()] { b->Loop(); });
  auto sent = bus->Write(context::Context::Background().WithDeadline(deadline), pkt);

  // Even when the CONNECT could not be written, the receiving thread reads
  // why (a broker that refused the TLS client, say) and answers here.
  std::string failure;
  {
    std::unique_lock lk(bus->first_mu_);
    if (!bus->first_cv_.wait_until(lk, deadline, [&] { return bus->first_done_; }))
      failure = sent ? "MQTT error: no answer from " + bus->address_ + " within 20s"
                     : "MQTT error: " + bus->address_ + ": " + sent.error().Text();
    else if (!bus->first_ok_)
      failure = bus->first_error_;
  }
  if (!failure.empty()) {
    // Nothing stays open: the thread ends and the socket goes with `bus`.
    bus->closed_.store(true);
    bus->StopThread();
    return errors::Fail(failure, errors::Code::kTransport);
  }
  std::weak_ptr<MQTT> weak = bus;
  errors::CleanupFunc cleanup = [weak] {
    if (auto b = weak.lock()) b->Close();
  };
  return std::pair<std::shared_ptr<MQ>, errors::CleanupFunc>(std::move(bus), std::move(cleanup));
}

}  // namespace service::init::mq
