#include "service/init/mq/amqp.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <any>
#include <cctype>
#include <chrono>
#include <utility>

#include "service/executor/executor.h"
#include "service/init/mq/topic.h"
#include "service/logger/logger.h"
#include "service/util/stringx/stringx.h"

namespace service::init::mq {

namespace {

using namespace std::chrono_literals;
using Conn = amqp_connection_state_t;

constexpr const char* kSeparator = ".";
constexpr int kHeartbeatSeconds = 10;
constexpr long kDialSeconds = 30;
// How long the receiving thread waits for a delivery before it looks at its
// command queue again; bounds the extra latency of Consume/UnSubscription.
constexpr long kReceiveSliceMicros = 20'000;
// How often the keeper services an idle publishing connection.
constexpr int kKeeperSliceMillis = 500;
// Bounds the broker's answer to the connection close at clean-up.
constexpr long kCloseSeconds = 5;
constexpr auto kWaitSlice = 100ms;

amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// Library statuses after which the connection cannot be used any more.
bool ConnectionGone(int status) {
  switch (status) {
    case AMQP_STATUS_CONNECTION_CLOSED:
    case AMQP_STATUS_SOCKET_ERROR:
    case AMQP_STATUS_SOCKET_CLOSED:
    case AMQP_STATUS_HEARTBEAT_TIMEOUT:
    case AMQP_STATUS_TCP_ERROR:
    case AMQP_STATUS_BAD_AMQP_DATA:
    case AMQP_STATUS_UNKNOWN_CLASS:
    case AMQP_STATUS_UNKNOWN_METHOD:
    case AMQP_STATUS_WRONG_METHOD:
    case AMQP_STATUS_UNEXPECTED_STATE:
    case AMQP_STATUS_TIMEOUT:  // an RPC left half-answered
      return true;
    default: return false;
  }
}

// What an RPC's reply means for the caller.
struct Outcome {
  std::string text;           // empty on success
  bool lost = false;          // the connection is gone
  bool channel_gone = false;  // the broker closed the channel (answered here)
  explicit operator bool() const { return text.empty(); }
};

std::string Closed(const char* what, uint16_t code, amqp_bytes_t text) {
  return std::string("amqp: ") + what + " closed by the broker (" + std::to_string(code) + "): " + Str(text);
}

// Reads the reply of the last RPC on `ch`. A close from the broker is
// answered, as the protocol asks, before the outcome is returned.
Outcome FromReply(Conn c, amqp_channel_t ch, const amqp_rpc_reply_t& r) {
  Outcome o;
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return o;
    case AMQP_RESPONSE_NONE:
      o.text = "amqp: missing RPC reply";
      o.lost = true;
      return o;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      o.text = std::string("amqp: ") + amqp_error_string2(r.library_error);
      o.lost = ConnectionGone(r.library_error);
      return o;
    case AMQP_RESPONSE_SERVER_EXCEPTION: break;
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    o.text = Closed("channel", m->reply_code, m->reply_text);
    o.channel_gone = true;
    amqp_channel_close_ok_t ok{};
    if (int rc = amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok); rc != AMQP_STATUS_OK) o.lost = true;
  } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    o.text = Closed("connection", m->reply_code, m->reply_text);
    o.lost = true;
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  } else {
    o.text = "amqp: unexpected method from the broker: " + std::to_string(r.reply.id);
    o.lost = true;
  }
  return o;
}

Outcome DeclareQueue(Conn c, amqp_channel_t ch, const std::string& name, Queue* out) {
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(c, ch, Bytes(name), /*passive=*/0, /*durable=*/1,
                                                   /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
  if (!ok) return FromReply(c, ch, amqp_get_rpc_reply(c));
  if (out) *out = Queue{Str(ok->queue), ok->message_count, ok->consumer_count};
  return {};
}

Outcome DeclareExchange(Conn c, amqp_channel_t ch, const std::string& name) {
  static const std::string kTopic = "topic";
  if (!amqp_exchange_declare(c, ch, Bytes(name), Bytes(kTopic), /*passive=*/0, /*durable=*/1,
                             /*auto_delete=*/0, /*internal=*/0, amqp_empty_table))
    return FromReply(c, ch, amqp_get_rpc_reply(c));
  return {};
}

// Opens and logs in one connection; nullptr and the reason on failure.
Conn Open(const config::RabbitMQ& cfg, const char* role, std::string& err) {
  Conn c = amqp_new_connection();
  if (!c) {
    err = "amqp: out of memory";
    return nullptr;
  }
  amqp_socket_t* sock = amqp_tcp_socket_new(c);
  if (!sock) {
    amqp_destroy_connection(c);
    err = "amqp: cannot create a socket";
    return nullptr;
  }
  timeval dial{kDialSeconds, 0};
  if (int rc = amqp_socket_open_noblock(sock, cfg.Host.c_str(), cfg.Port, &dial); rc != AMQP_STATUS_OK) {
    amqp_destroy_connection(c);
    err = "dial tcp " + cfg.Host + ":" + std::to_string(cfg.Port) + ": " + amqp_error_string2(rc);
    return nullptr;
  }
  // Ask for the broker's cancel notice (a deleted queue ends its consumer)
  // and name the connection after its role.
  amqp_table_entry_t caps[1];
  caps[0].key = amqp_cstring_bytes("consumer_cancel_notify");
  caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  caps[0].value.value.boolean = 1;
  std::string name = std::string("status ") + role;
  amqp_table_entry_t props[2];
  props[0].key = amqp_cstring_bytes("capabilities");
  props[0].value.kind = AMQP_FIELD_KIND_TABLE;
  props[0].value.value.table = amqp_table_t{1, caps};
  props[1].key = amqp_cstring_bytes("connection_name");
  props[1].value.kind = AMQP_FIELD_KIND_UTF8;
  props[1].value.value.bytes = Bytes(name);
  amqp_table_t table{2, props};
  const std::string vhost = cfg.VHost.empty() ? std::string(AMQP_DEFAULT_VHOST) : cfg.VHost;
  amqp_rpc_reply_t r =
      amqp_login_with_properties(c, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds, &table,
                                 AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    err = FromReply(c, 0, r).text;
    amqp_destroy_connection(c);
    return nullptr;
  }
  return c;
}

// Closes and frees a connection; the broker's refusal is returned as text.
std::string Shut(Conn c) {
  if (!c) return {};
  timeval limit{kCloseSeconds, 0};
  (void)amqp_set_rpc_timeout(c, &limit);
  amqp_rpc_reply_t r = amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  std::string err;
  if (r.reply_type != AMQP_RESPONSE_NORMAL) err = FromReply(c, 0, r).text;
  if (int rc = amqp_destroy_connection(c); rc != AMQP_STATUS_OK && err.empty()) err = amqp_error_string2(rc);
  return err;
}

// The text under `key`: a std::string, a string_view or a C string.
std::optional<std::string> TextValue(const context::Context& ctx, std::string_view key) {
  const std::any* v = ctx.Value(key);
  if (!v) return std::nullopt;
  if (auto* s = std::any_cast<std::string>(v)) return *s;
  if (auto* s = std::any_cast<std::string_view>(v)) return std::string(*s);
  if (auto* s = std::any_cast<const char*>(v); s && *s) return std::string(*s);
  return std::nullopt;
}

errors::Error Missing(const char* what) { return errors::Error(what).WithStack(); }

}  // namespace

bool IsRabbit(std::string_view MQType) { return util::stringx::EqualFold(MQType, "RABBIT"); }

errors::Result<context::Context> BusContext(const config::MQ& mq, const config::RabbitMQ& rabbit) {
  auto ctx = context::Context::Background();
  if (!IsRabbit(mq.MQType)) return ctx;
  if (rabbit.Exchange.empty() || rabbit.Queue.empty())
    return errors::Fail("AMQP配置错误: MQType 为 rabbit 时 RabbitMQ.Exchange 和 RabbitMQ.Queue 不能为空");
  return ctx.WithValue(std::string(kExchangeKey), rabbit.Exchange).WithValue(std::string(kQueueKey), rabbit.Queue);
}

errors::Result<Queue> NewQueue(amqp_connection_state_t_* conn, std::uint16_t channel, const std::string& queueName) {
  Queue q;
  if (auto o = DeclareQueue(conn, channel, queueName, &q); !o) return errors::Fail(o.text);
  return q;
}

errors::Status NewExchange(amqp_connection_state_t_* conn, std::uint16_t channel, const std::string& exchange) {
  if (auto o = DeclareExchange(conn, channel, exchange); !o) return errors::Fail(o.text);
  return errors::Ok();
}

struct Rabbit::Subscription {
  std::uint16_t channel = 0;
  std::string tag;
  int splitN = 0;
  std::shared_ptr<const Handler> handler;  // one of the two is set
  InlineHandler inline_handler;            // runs on the receiving thread
  bool cancelling = false;                 // our cancel is sent; the channel closes on its answer
};

struct Rabbit::Command {
  enum class Kind { kSubscribe, kCancel } kind = Kind::kSubscribe;
  std::string queue, exchange, key;
  int splitN = 0;
  Handler handler;
  InlineHandler inline_handler;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting (its context ended)
  errors::Status result;

  // Hands the result to the caller; false when nobody waits any more.
  bool Finish(errors::Status st) {
    std::lock_guard lk(mu);
    if (abandoned) return false;
    done = true;
    result = std::move(st);
    cv.notify_all();
    return true;
  }
};

Rabbit::Rabbit() = default;

Rabbit::~Rabbit() { Close(); }

void Rabbit::Callback(std::shared_ptr<mq::Callback>) {}

void Rabbit::Lost(const std::string& cause) {
  // During construction the error is returned instead; during the
  // clean-up the close is our own.
  if (!started_.load() || closing_.load()) return;
  logger::Fatalf("AMQP Lost错误: %s", cause);
}

// ---- publishing connection -------------------------------------------------

errors::Status Rabbit::EnsurePublishChannel() {
  if (pub_channel_ != 0) return errors::Ok();
  int max = amqp_get_channel_max(publisher_);
  if (max <= 0) max = 65535;
  std::uint16_t ch = static_cast<std::uint16_t>(last_pub_channel_ >= max ? 1 : last_pub_channel_ + 1);
  last_pub_channel_ = ch;
  if (!amqp_channel_open(publisher_, ch)) {
    Outcome o = FromReply(publisher_, ch, amqp_get_rpc_reply(publisher_));
    if (o.lost) Lost(o.text);
    return errors::Fail(o.text);
  }
  pub_channel_ = ch;
  return errors::Ok();
}

errors::Status Rabbit::CheckExchange(const std::string& exchange) {
  // The default exchange ("") always exists and cannot be declared.
  if (exchange.empty() || known_exchanges_.contains(exchange)) return errors::Ok();
  if (!amqp_exchange_declare(publisher_, pub_channel_, Bytes(exchange), amqp_empty_bytes, /*passive=*/1, 0, 0, 0,
                             amqp_empty_table)) {
    Outcome o = FromReply(publisher_, pub_channel_, amqp_get_rpc_reply(publisher_));
    if (o.channel_gone) pub_channel_ = 0;
    if (o.lost) Lost(o.text);
    return errors::Fail(o.text);
  }
  known_exchanges_.insert(exchange);
  return errors::Ok();
}

void Rabbit::DrainPublisher() {
  for (;;) {
    amqp_frame_t f;
    timeval now{0, 0};
    int rc = amqp_simple_wait_frame_noblock(publisher_, &f, &now);
    if (rc == AMQP_STATUS_TIMEOUT) return;
    if (rc != AMQP_STATUS_OK) {
      Lost(std::string("amqp: ") + amqp_error_string2(rc));
      return;
    }
    if (f.frame_type != AMQP_FRAME_METHOD) continue;
    if (f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
      std::string why = Closed("channel", m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(publisher_, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
        Lost(why);
        return;
      }
      // A publication the broker refused after the fact (for example to an
      // exchange deleted since it was checked): the next one reopens.
      if (f.channel == pub_channel_) pub_channel_ = 0;
      known_exchanges_.clear();
      logger::Errorf("AMQP发布通道被关闭: %s", why);
    } else if (f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      std::string why = Closed("connection", m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(publisher_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Lost(why);
      return;
    }
  }
}

void Rabbit::Keep() {
  pollfd fds[2];
  fds[0] = pollfd{amqp_get_sockfd(publisher_), POLLIN, 0};
  fds[1] = pollfd{wake_fd_, POLLIN, 0};
  while (!closing_.load()) {
    (void)::poll(fds, 2, kKeeperSliceMillis);
    if (closing_.load()) return;
    std::lock_guard lk(pub_mu_);
    if (!publisher_) return;
    // Reads what arrived, sends a heartbeat when one is due and notices a
    // broker that went silent.
    DrainPublisher();
  }
}

errors::Status Rabbit::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                               const std::string& payload) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto exchange = TextValue(ctx, kExchangeKey);
  if (!exchange) return errors::Fail(Missing("context exchange not found"));
  const std::string key = JoinTopic(topicParams, kSeparator);

  std::unique_lock lk(pub_mu_, std::defer_lock);
  while (!lk.try_lock_for(ctx.ClampTimeout(kWaitSlice)))
    if (auto err = ctx.Err()) return errors::Fail(*err);
  if (!publisher_) return errors::Fail("amqp: the bus is closed");
  STATUS_RETURN_IF_ERROR(EnsurePublishChannel());
  STATUS_RETURN_IF_ERROR(CheckExchange(*exchange));

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  int rc = amqp_basic_publish(publisher_, pub_channel_, Bytes(*exchange), Bytes(key), /*mandatory=*/0,
                              /*immediate=*/0, &props, Bytes(payload));
  if (rc != AMQP_STATUS_OK) {
    std::string text = std::string("amqp: ") + amqp_error_string2(rc);
    if (ConnectionGone(rc)) Lost(text);
    return errors::Fail(text);
  }
  return errors::Ok();
}

// ---- consuming connection --------------------------------------------------

errors::Status Rabbit::Post(const context::Context& ctx, std::shared_ptr<Command> cmd) {
  {
    std::lock_guard lk(cmd_mu_);
    if (closing_.load()) return errors::Fail("amqp: the bus is closed");
    cmds_.push_back(cmd);
  }
  std::unique_lock lk(cmd->mu);
  for (;;) {
    if (cmd->done) return std::move(cmd->result);
    if (auto err = ctx.Err()) {
      cmd->abandoned = true;
      return errors::Fail(*err);
    }
    cmd->cv.wait_for(lk, ctx.ClampTimeout(kWaitSlice));
  }
}

errors::Status Rabbit::Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                               Handler handler) {
  return PostSubscribe(ctx, topicParams, splitN, std::move(handler), nullptr);
}

errors::Status Rabbit::ConsumeInline(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                     int splitN, InlineHandler handler) {
  return PostSubscribe(ctx, topicParams, splitN, nullptr, std::move(handler));
}

errors::Status Rabbit::PostSubscribe(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                     int splitN, Handler handler, InlineHandler inline_handler) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto queue = TextValue(ctx, kQueueKey);
  if (!queue) return errors::Fail(Missing("context queue not found"));
  auto exchange = TextValue(ctx, kExchangeKey);
  if (!exchange) return errors::Fail(Missing("context exchange not found"));
  if (!handler && !inline_handler) return errors::Fail("amqp consume: no handler");
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::kSubscribe;
  cmd->queue = std::move(*queue);
  cmd->exchange = std::move(*exchange);
  cmd->key = JoinTopic(topicParams, kSeparator);
  cmd->splitN = splitN;
  cmd->handler = std::move(handler);
  cmd->inline_handler = std::move(inline_handler);
  return Post(ctx, std::move(cmd));
}

errors::Status Rabbit::UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::kCancel;
  cmd->key = JoinTopic(topicParams, kSeparator);
  return Post(ctx, std::move(cmd));
}

std::optional<std::uint16_t> Rabbit::OpenConsumerChannel(std::string& err) {
  int max = amqp_get_channel_max(consumer_);
  if (max <= 0) max = 65535;
  std::uint16_t ch = 0;
  for (int i = 1; i <= max; ++i) {
    if (!consumer_channels_.contains(static_cast<std::uint16_t>(i))) {
      ch = static_cast<std::uint16_t>(i);
      break;
    }
  }
  if (ch == 0) {
    err = "amqp: no free channel on the connection";
    return std::nullopt;
  }
  if (!amqp_channel_open(consumer_, ch)) {
    Outcome o = FromReply(consumer_, ch, amqp_get_rpc_reply(consumer_));
    if (o.lost) Lost(o.text);
    err = o.text;
    return std::nullopt;
  }
  consumer_channels_.insert(ch);
  return ch;
}

void Rabbit::Subscribe(Command& cmd) {
  std::string err;
  auto opened = OpenConsumerChannel(err);
  if (!opened) {
    cmd.Finish(errors::Fail(err));
    return;
  }
  const std::uint16_t ch = *opened;
  Outcome o;
  Queue q;
  o = DeclareQueue(consumer_, ch, cmd.queue, &q);
  if (o) o = DeclareExchange(consumer_, ch, cmd.exchange);
  if (o && !amqp_queue_bind(consumer_, ch, Bytes(q.Name), Bytes(cmd.exchange), Bytes(cmd.key), amqp_empty_table))
    o = FromReply(consumer_, ch, amqp_get_rpc_reply(consumer_));
  if (o && !amqp_basic_qos(consumer_, ch, 0, 1, 0)) o = FromReply(consumer_, ch, amqp_get_rpc_reply(consumer_));
  if (o && !amqp_basic_consume(consumer_, ch, Bytes(q.Name), Bytes(cmd.key), /*no_local=*/0, /*no_ack=*/1,
                               /*exclusive=*/0, amqp_empty_table))
    o = FromReply(consumer_, ch, amqp_get_rpc_reply(consumer_));
  if (!o) {
    if (o.lost) {
      Lost(o.text);
    } else if (!o.channel_gone) {
      // Refused without closing the channel: close it ourselves.
      Outcome closed = FromReply(consumer_, ch, amqp_channel_close(consumer_, ch, AMQP_REPLY_SUCCESS));
      if (closed.lost) Lost(closed.text);
    }
    consumer_channels_.erase(ch);
    cmd.Finish(errors::Fail(o.text));
    return;
  }
  auto sub = std::make_shared<Subscription>();
  sub->channel = ch;
  sub->tag = cmd.key;
  sub->splitN = cmd.splitN;
  if (cmd.inline_handler)
    sub->inline_handler = std::move(cmd.inline_handler);
  else
    sub->handler = std::make_shared<const Handler>(std::move(cmd.handler));
  subs_[ch] = sub;
  if (!cmd.Finish(errors::Ok())) {
    // The caller gave up waiting and was told it failed: undo.
    subs_.erase(ch);
    Outcome closed = FromReply(consumer_, ch, amqp_channel_close(consumer_, ch, AMQP_REPLY_SUCCESS));
    if (closed.lost) Lost(closed.text);
    consumer_channels_.erase(ch);
  }
}

void Rabbit::Cancel(Command& cmd) {
  for (auto& [ch, sub] : subs_) {
    if (sub->tag != cmd.key || sub->cancelling) continue;
    amqp_basic_cancel_t m{};
    m.consumer_tag = Bytes(sub->tag);
    m.nowait = 0;
    if (int rc = amqp_send_method(consumer_, ch, AMQP_BASIC_CANCEL_METHOD, &m); rc != AMQP_STATUS_OK) {
      std::string text = std::string("amqp: ") + amqp_error_string2(rc);
      if (ConnectionGone(rc)) Lost(text);
      cmd.Finish(errors::Fail(text));
      return;
    }
    sub->cancelling = true;
  }
  cmd.Finish(errors::Ok());
}

void Rabbit::EndSubscription(std::uint16_t channel, const std::string& why) {
  auto it = subs_.find(channel);
  if (it == subs_.end()) return;
  if (!it->second->cancelling) logger::Errorf("AMQP订阅结束: %s: %s", it->second->tag, why);
  subs_.erase(it);
}

void Rabbit::RunCommands() {
  for (;;) {
    std::shared_ptr<Command> cmd;
    {
      std::lock_guard lk(cmd_mu_);
      if (cmds_.empty()) return;
      cmd = std::move(cmds_.front());
      cmds_.pop_front();
    }
    {
      std::lock_guard lk(cmd->mu);
      if (cmd->abandoned) continue;  // nobody waits: nothing to do
    }
    if (cmd->kind == Command::Kind::kSubscribe)
      Subscribe(*cmd);
    else
      Cancel(*cmd);
  }
}

void Rabbit::HandleFrame() {
  amqp_frame_t f;
  if (int rc = amqp_simple_wait_frame(consumer_, &f); rc != AMQP_STATUS_OK) {
    Lost(std::string("amqp: ") + amqp_error_string2(rc));
    return;
  }
  if (f.frame_type != AMQP_FRAME_METHOD) return;
  const std::uint16_t ch = f.channel;
  switch (f.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
      std::string why = Closed("channel", m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(consumer_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) Lost(why);
      consumer_channels_.erase(ch);
      EndSubscription(ch, why);
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      std::string why = Closed("connection", m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(consumer_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Lost(why);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD:     // the broker ended the consumer
    case AMQP_BASIC_CANCEL_OK_METHOD:  // our own cancel is done
    {
      EndSubscription(ch, "amqp: consumer cancelled by the broker");
      if (consumer_channels_.erase(ch)) {
        Outcome closed = FromReply(consumer_, ch, amqp_channel_close(consumer_, ch, AMQP_REPLY_SUCCESS));
        if (closed.lost) Lost(closed.text);
      }
      return;
    }
    default: return;  // nothing else is expected on a consuming channel
  }
}

void Rabbit::Deliver(const Subscription& sub, const amqp_envelope_t_& env) {
  if (sub.inline_handler) {
    try {
      // Reused by every message of this thread: no allocation per message
      // once they have grown.
      thread_local std::string topic, body;
      thread_local std::vector<std::string> parts;
      topic.assign(static_cast<const char*>(env.routing_key.bytes), env.routing_key.len);
      body.assign(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
      SplitNInto(topic, kSeparator, sub.splitN, parts);
      sub.inline_handler(topic, parts, body, ContinueOnExecutor());
    } catch (const std::exception& e) {
      // A handler must not throw; the receiving thread must survive one.
      logger::Errorf("amqp handler error: %s", std::string(e.what()));
    } catch (...) {
      logger::Errorf("amqp handler error: %s", std::string("unknown exception"));
    }
    return;
  }
  executor::Shared().SubmitMessage(
      [handler = sub.handler, splitN = sub.splitN, topic = Str(env.routing_key), body = Str(env.message.body)] {
        std::vector<std::string> parts = SplitN(topic, kSeparator, splitN);
        (*handler)(topic, parts, body);
      });
}

void Rabbit::Receive() {
  while (!closing_.load()) {
    RunCommands();
    amqp_maybe_release_buffers(consumer_);
    amqp_envelope_t env;
    timeval slice{0, kReceiveSliceMicros};
    amqp_rpc_reply_t r = amqp_consume_message(consumer_, &env, &slice, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      auto it = subs_.find(env.channel);
      if (it != subs_.end() && !it->second->cancelling) Deliver(*it->second, env);
      amqp_destroy_envelope(&env);
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      if (r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        HandleFrame();
        continue;
      }
    }
    if (closing_.load()) break;
    Lost(FromReply(consumer_, 0, r).text);
    break;
  }
  // Nobody will run what is still queued.
  std::deque<std::shared_ptr<Command>> left;
  {
    std::lock_guard lk(cmd_mu_);
    left.swap(cmds_);
  }
  for (auto& cmd : left) cmd->Finish(errors::Fail("amqp: the bus is closed"));
}

// ---- life cycle ------------------------------------------------------------

void Rabbit::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lk(cmd_mu_);
    closing_.store(true);
  }
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (keeper_.joinable()) keeper_.join();
  if (receiver_.joinable()) receiver_.join();
  std::string err = Shut(consumer_);
  consumer_ = nullptr;
  {
    std::lock_guard lk(pub_mu_);
    std::string perr = Shut(publisher_);
    publisher_ = nullptr;
    if (err.empty()) err = perr;
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  if (!err.empty()) logger::Errorf("rabbitmq close error: %s", err);
}

errors::Constructed<std::shared_ptr<MQ>> NewRabbit(const config::RabbitMQ& cfg) {
  auto fail = [](const std::string& why) { return errors::Fail("创建AMQP客户端错误: " + why); };
  std::shared_ptr<Rabbit> bus(new Rabbit());
  std::string err;
  bus->consumer_ = Open(cfg, "consumer", err);
  if (!bus->consumer_) return fail(err);
  bus->publisher_ = Open(cfg, "publisher", err);
  if (!bus->publisher_) return fail(err);  // ~Rabbit closes the first one
  if (auto st = bus->EnsurePublishChannel(); !st) return fail(st.error().Text());
  bus->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (bus->wake_fd_ < 0) return fail("eventfd failed");
  Rabbit* self = bus.get();
  bus->receiver_ = std::thread([self] { self->Receive(); });
  bus->keeper_ = std::thread([self] { self->Keep(); });
  bus->started_.store(true);
  std::weak_ptr<Rabbit> weak = bus;
  errors::CleanupFunc cleanup = [weak] {
    if (auto b = weak.lock()) b->Close();
  };
  return std::pair<std::shared_ptr<MQ>, errors::CleanupFunc>(std::move(bus), std::move(cleanup));
}

}  // namespace service::init::mq
