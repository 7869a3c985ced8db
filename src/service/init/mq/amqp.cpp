/*
 * Runs a topic bus over two RabbitMQ connections, one for consuming and one for publishing. While
 * it runs, the receiving thread alone uses the consuming connection: callers queue subscribe and
 * cancel commands for it and wait for the answer. The publishing connection is shared under
 * pub_mu_ by the callers of Publish and a keeper thread that services heartbeats. The first loss
 * of either connection is recorded once and stops both threads, and the receiving thread tells the
 * watchers as it ends. Close stops and joins the threads before it closes the connections.
 */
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

#include "service/errors/wrap.h"
#include "service/executor/executor.h"
#include "service/init/mq/amqp_rabbit.h"
#include "service/init/mq/topic.h"
#include "service/logger/logger.h"
#include "service/util/stringx/stringx.h"

namespace service::init::mq {

namespace {

using namespace std::chrono_literals;
using Conn = amqp_connection_state_t;

// Joins the topic parts into a routing key and splits a received key again; the dot is also what
// AMQP topic exchanges take as the border between words.
constexpr const char* kSeparator = ".";
// Asked for at login. Each connection must be serviced well within this interval, which the
// receive slice and the keeper slice below see to.
constexpr int kHeartbeatSeconds = 10;
constexpr long kDialSeconds = 30;
// How long the receiving thread waits for a delivery before it looks at its
// command queue again; bounds the extra latency of Consume/UnSubscription.
constexpr long kReceiveSliceMicros = 20'000;
// How often the keeper services an idle publishing connection.
constexpr int kKeeperSliceMillis = 500;
// Bounds the broker's answer to the connection close at clean-up.
constexpr long kCloseSeconds = 5;
// Callers waiting for a lock or a command's result wake at about this interval to look at their
// context, so a cancelled one is noticed even when nothing notifies them.
constexpr auto kWaitSlice = 100ms;

// Points into the string without copying, so the string must outlive the library call that uses
// the result. The const_cast is needed because amqp_bytes_t has no const form.
amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
// Copies by length, so zero bytes inside a payload survive. The copy also outlives the library's
// frame memory, which Receive releases between messages.
std::string Str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// Library statuses after which the connection cannot be used any more.
bool ConnectionGone(int status) {
  // A time-out counts as a loss here because it is meant for RPCs. Code that polls with a short
  // wait, such as DrainPublisher and Receive, must test for AMQP_STATUS_TIMEOUT before it asks for
  // a LibraryError.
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

std::string Closed(const char* what, uint16_t code, amqp_bytes_t text) {
  return std::string("amqp: ") + what + " closed by the broker (" + std::to_string(code) + "): " + Str(text);
}

// The client's error for a library status; code kTransport when the
// connection cannot be used any more.
errors::Error LibraryError(int status) {
  return errors::Error(std::string("amqp: ") + amqp_error_string2(status),
                       ConnectionGone(status) ? errors::Code::kTransport : errors::Code::kUnknown);
}

// The kTransport code is what IsLoss looks for, so an error made here and passed through Watch
// takes the whole bus down.
errors::Error Gone(std::string text) { return errors::Error(std::move(text), errors::Code::kTransport); }

// The reply of the last RPC on `ch`: success, the broker's refusal, or the
// client's error (code kTransport whenever the connection is gone). A close
// from the broker is answered, as the protocol asks, before the error is
// returned.
errors::Status FromReply(Conn c, amqp_channel_t ch, const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return errors::Ok();
    case AMQP_RESPONSE_NONE: return errors::Fail(Gone("amqp: missing RPC reply"));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return errors::Fail(LibraryError(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION: break;
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The decoded method lives in the library's memory, so its text is copied into a string before
    // anything else is sent on the connection.
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    std::string text = Closed("channel", m->reply_code, m->reply_text);
    amqp_channel_close_ok_t ok{};
    // A close left unanswered leaves the connection unusable.
    if (amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK)
      return errors::Fail(Gone(std::move(text)));
    // Returned without kTransport: only this channel is gone, the connection and its other
    // channels go on.
    return errors::Fail(std::move(text));
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    std::string text = Closed("connection", m->reply_code, m->reply_text);
    // A connection close is answered on channel 0. Whether the answer gets out makes no
    // difference, since the connection is lost either way.
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    return errors::Fail(Gone(std::move(text)));
  }
  return errors::Fail(Gone("amqp: unexpected method from the broker: " + std::to_string(r.reply.id)));
}

// Whether an RPC ended with the broker closing its channel (answered by
// FromReply): the channel must not be closed again.
bool BrokerClosedChannel(const amqp_rpc_reply_t& r) {
  return r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD;
}

bool IsLoss(const errors::Status& st) { return !st && st.error().Is(errors::Code::kTransport); }

errors::Result<Queue> DeclareQueue(Conn c, amqp_channel_t ch, const std::string& name) {
  // The queue is durable but auto-deleted: the broker removes it once its last consumer has gone.
  // Changing these flags makes the broker refuse the declaration while a queue of the same name
  // exists with the old ones.
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(c, ch, Bytes(name), /*passive=*/0, /*durable=*/1,
                                                   /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
  if (!ok) {
    // FromReply gives success for a normal reply, so a null result beside a normal reply would get
    // past it; the line after it still turns that into a failure.
    STATUS_RETURN_IF_ERROR(FromReply(c, ch, amqp_get_rpc_reply(c)));
    return errors::Fail(Gone("amqp: missing RPC reply"));
  }
  return Queue{Str(ok->queue), ok->message_count, ok->consumer_count};
}

errors::Status DeclareExchange(Conn c, amqp_channel_t ch, const std::string& name) {
  static const std::string kTopic = "topic";
  // Unlike the queue, the exchange stays when nobody uses it. Repeating the declaration with the
  // same settings changes nothing, so every subscription can do it; another type or other flags
  // under the same name are refused.
  if (!amqp_exchange_declare(c, ch, Bytes(name), Bytes(kTopic), /*passive=*/0, /*durable=*/1,
                             /*auto_delete=*/0, /*internal=*/0, amqp_empty_table))
    return FromReply(c, ch, amqp_get_rpc_reply(c));
  return errors::Ok();
}

// Opens and logs in one connection.
errors::Result<Connection> Open(const config::RabbitMQ& cfg, const char* role) {
  // The handle owns the connection from here, so each early return frees it. Its open flag is
  // still unset, and the deleter then skips the close handshake.
  Connection c(amqp_new_connection());
  if (!c) return errors::Fail("amqp: out of memory");
  // The socket belongs to the connection and is freed with it; it needs no clean-up of its own.
  amqp_socket_t* sock = amqp_tcp_socket_new(c.get());
  if (!sock) return errors::Fail("amqp: cannot create a socket");
  timeval dial{kDialSeconds, 0};
  if (int rc = amqp_socket_open_noblock(sock, cfg.Host.c_str(), cfg.Port, &dial); rc != AMQP_STATUS_OK)
    return errors::Fail(Gone("dial tcp " + cfg.Host + ":" + std::to_string(cfg.Port) + ": " + amqp_error_string2(rc)));
  // Ask for the broker's cancel notice (a deleted queue ends its consumer)
  // and name the connection after its role.
  amqp_table_entry_t caps[1];
  caps[0].key = amqp_cstring_bytes("consumer_cancel_notify");
  caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  caps[0].value.value.boolean = 1;
  std::string name = std::string("status ") + role;
  // The tables hold only pointers to caps and name, so both must stay in scope until the login has
  // returned.
  amqp_table_entry_t props[2];
  props[0].key = amqp_cstring_bytes("capabilities");
  props[0].value.kind = AMQP_FIELD_KIND_TABLE;
  props[0].value.value.table = amqp_table_t{1, caps};
  props[1].key = amqp_cstring_bytes("connection_name");
  props[1].value.kind = AMQP_FIELD_KIND_UTF8;
  props[1].value.value.bytes = Bytes(name);
  amqp_table_t table{2, props};
  const std::string vhost = cfg.VHost.empty() ? std::string(AMQP_DEFAULT_VHOST) : cfg.VHost;
  // Channel maximum 0 proposes no limit and leaves it to the broker; the channel-opening methods
  // read the agreed number back.
  amqp_rpc_reply_t r =
      amqp_login_with_properties(c.get(), vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds, &table,
                                 AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    // Refused or cut off during the login: the connection is of no use.
    const errors::Status st = FromReply(c.get(), 0, r);  // never success here
    // Even a refusal by the broker, such as a wrong password, gets the kTransport code, because no
    // usable connection came of it.
    return errors::Fail(Gone(st.error().Text()));
  }
  // Set only after the login, since the flag makes the deleter and Shut perform the close
  // handshake.
  c.get_deleter().open = true;
  return c;
}

// The close handshake, bounded in time; the broker's refusal or the
// client's error is returned.
errors::Status SayGoodbye(Conn c) {
  // The limit must be in place before the close, which waits for the broker's answer and could
  // otherwise hang on a silent one.
  timeval limit{kCloseSeconds, 0};
  (void)amqp_set_rpc_timeout(c, &limit);
  return FromReply(c, 0, amqp_connection_close(c, AMQP_REPLY_SUCCESS));
}

// Closes and frees a connection (through its deleter) and says how the
// close went.
errors::Status Shut(Connection& conn) {
  if (!conn) return errors::Ok();
  errors::Status st = errors::Ok();
  if (conn.get_deleter().open) {
    st = SayGoodbye(conn.get());
    // Cleared before the reset, or the deleter would start a second handshake on a connection
    // already closed.
    conn.get_deleter().open = false;
  }
  conn.reset();
  return st;
}

// The text under `key`: a std::string, a string_view or a C string.
std::optional<std::string> TextValue(const context::Context& ctx, std::string_view key) {
  // any_cast matches the exact type only, so each way of storing a text is tried in turn. A null
  // or empty C string counts as missing, while an empty std::string is returned as it is.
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

// Checks the names once at set-up: Publish needs the exchange and Consume needs both. For another
// MQType the context comes back without keys, and the RabbitMQ settings are not looked at.
errors::Result<context::Context> BusContext(const config::MQ& mq, const config::RabbitMQ& rabbit) {
  auto ctx = context::Context::Background();
  if (!IsRabbit(mq.MQType)) return ctx;
  if (rabbit.Exchange.empty() || rabbit.Queue.empty())
    return errors::Fail("AMQP配置错误: MQType 为 rabbit 时 RabbitMQ.Exchange 和 RabbitMQ.Queue 不能为空");
  return ctx.WithValue(std::string(kExchangeKey), rabbit.Exchange).WithValue(std::string(kQueueKey), rabbit.Queue);
}

// Covers handles destroyed without Shut, for instance when setting up the bus fails half-way. A
// deleter cannot report, so the outcome of the handshake is dropped.
void ConnectionCloser::operator()(amqp_connection_state_t_* conn) const noexcept {
  if (open) (void)SayGoodbye(conn);
  (void)amqp_destroy_connection(conn);
}

errors::Result<Queue> NewQueue(amqp_connection_state_t_* conn, std::uint16_t channel, const std::string& queueName) {
  return DeclareQueue(conn, channel, queueName);
}

errors::Status NewExchange(amqp_connection_state_t_* conn, std::uint16_t channel, const std::string& exchange) {
  return DeclareExchange(conn, channel, exchange);
}

// One consumer on a channel of its own. The entries of subs_ are reached only from the receiving
// thread and therefore need no lock.
struct Rabbit::Subscription {
  std::uint16_t channel = 0;
  // The joined topic, used both as routing key and as consumer tag; Cancel finds its subscriptions
  // by it.
  std::string tag;
  int splitN = 0;
  // Shared so that messages still waiting on the executor keep the handler alive after the
  // subscription has been erased.
  std::shared_ptr<const Handler> handler;  // one of the two is set
  InlineHandler inline_handler;            // runs on the receiving thread
  bool cancelling = false;                 // our cancel is sent; the channel closes on its answer
};

// A request from a caller to the receiving thread. Both sides hold it through a shared_ptr, so it
// outlives whichever lets go first.
struct Rabbit::Command {
  enum class Kind { kSubscribe, kCancel } kind = Kind::kSubscribe;
  std::string queue, exchange, key;
  int splitN = 0;
  Handler handler;
  InlineHandler inline_handler;

  // Guards done, abandoned and result. Only one of the two flags is ever set: Post gives up only
  // while done is false, and Finish refuses once abandoned is true.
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

Rabbit::Rabbit(Connection consumer, Connection publisher)
    : consumer_(std::move(consumer)), publisher_(std::move(publisher)) {}

// Both threads work through a plain pointer to this object, so they have to be joined before its
// members go.
Rabbit::~Rabbit() { Close(); }

// ---- watchers and the loss -------------------------------------------------

void Rabbit::Callback(std::shared_ptr<mq::Callback> cb) {
  if (!cb) return;
  std::unique_lock lk(watch_mu_);
  if (!told_) {
    callbacks_.push_back(std::move(cb));
    return;
  }
  // The others were told already: this one learns of the loss now.
  const errors::Error cause = *lost_;
  // Unlocked before the call, so that a watcher may itself use methods that take watch_mu_. lost_
  // is set whenever told_ is, because NotifyLost checks it first.
  lk.unlock();
  if (auto st = cb->Lost(*this, cause); !st) logger::Errorf("lost callback err, %s", st.error().Text());
}

// Records the first cause only; later failures of the same loss change nothing. It does not call
// the watchers, so it can run under pub_mu_; that is left to the receiving thread, which sees
// down_ and ends.
void Rabbit::Lost(const errors::Error& cause) {
  if (closing_.load()) return;  // the close is our own
  std::lock_guard lk(watch_mu_);
  if (lost_) return;
  // Written before down_ is raised, so whoever sees down_ set finds the cause through LostCause. A
  // cause of another kind is recoded, and watchers get kTransport in every case.
  lost_ = cause.Is(errors::Code::kTransport) ? cause : Gone(cause.Text());
  down_.store(true);
}

// Hands the status on unchanged and records a loss on the way. Results of broker calls on either
// connection pass through here so that one failure stops both sides.
errors::Status Rabbit::Watch(errors::Status st) {
  if (IsLoss(st)) Lost(st.error());
  return st;
}

errors::Error Rabbit::LostCause() {
  std::lock_guard lk(watch_mu_);
  return lost_ ? *lost_ : Gone("amqp: the bus is closed");
}

// Runs on the receiving thread as its last act. Because Close joins that thread, a watcher cannot
// close the bus from inside its Lost call.
void Rabbit::NotifyLost() {
  std::vector<std::shared_ptr<mq::Callback>> watchers;
  errors::Error cause;
  {
    std::lock_guard lk(watch_mu_);
    if (told_ || !lost_) return;
    // Setting told_ and taking the list under one lock means each watcher is told once: by the
    // loop below when it registered earlier, or directly by Callback when it comes later.
    told_ = true;
    watchers.swap(callbacks_);
    cause = *lost_;
  }
  if (watchers.empty()) {
    logger::Errorf("AMQP Lost错误: %s", cause);
    return;
  }
  for (auto& w : watchers)
    if (auto st = w->Lost(*this, cause); !st) logger::Errorf("lost callback err, %s", st.error().Text());
}

// ---- publishing connection -------------------------------------------------

errors::Status Rabbit::EnsurePublishChannel() {
  // pub_channel_ is 0 while no channel is open. Except during construction, before the threads
  // start, callers hold pub_mu_.
  if (pub_channel_ != 0) return errors::Ok();
  Conn c = publisher_.get();
  int max = amqp_get_channel_max(c);
  if (max <= 0) max = 65535;
  // Moves on to the next number instead of reusing the one just closed, and wraps to 1 because 0
  // belongs to the connection itself: with a maximum of 2047, 0 gives 1 and 2047 gives 1.
  std::uint16_t ch = static_cast<std::uint16_t>(last_pub_channel_ >= max ? 1 : last_pub_channel_ + 1);
  last_pub_channel_ = ch;
  if (!amqp_channel_open(c, ch)) return Watch(FromReply(c, ch, amqp_get_rpc_reply(c)));
  pub_channel_ = ch;
  return errors::Ok();
}

errors::Status Rabbit::CheckExchange(const std::string& exchange) {
  // The default exchange ("") always exists and cannot be declared.
  if (exchange.empty() || known_exchanges_.contains(exchange)) return errors::Ok();
  Conn c = publisher_.get();
  // A passive declaration only asks whether the exchange exists, so the type can stay empty. A
  // publication gets no answer of its own; without this question a missing exchange would not be
  // reported to the caller.
  if (!amqp_exchange_declare(c, pub_channel_, Bytes(exchange), amqp_empty_bytes, /*passive=*/1, 0, 0, 0,
                             amqp_empty_table)) {
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
    errors::Status st = Watch(FromReply(c, pub_channel_, r));
    // The broker refuses a missing exchange by closing the channel. Resetting the number makes the
    // next Publish open a new one.
    if (BrokerClosedChannel(r)) pub_channel_ = 0;
    return st;
  }
  // Costs one round trip per exchange name; DrainPublisher empties the set when the broker closes
  // a channel.
  known_exchanges_.insert(exchange);
  return errors::Ok();
}

errors::Status Rabbit::DrainPublisher() {
  Conn c = publisher_.get();
  for (;;) {
    amqp_frame_t f;
    // A zero wait takes only what has already arrived, so pub_mu_ is not held for an idle socket.
    // The time-out below is the normal end of the loop, not a loss.
    timeval now{0, 0};
    int rc = amqp_simple_wait_frame_noblock(c, &f, &now);
    if (rc == AMQP_STATUS_TIMEOUT) return errors::Ok();
    if (rc != AMQP_STATUS_OK) return errors::Fail(Gone(LibraryError(rc).Text()));
    if (f.frame_type != AMQP_FRAME_METHOD) continue;
    if (f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
      std::string why = Closed("channel", m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(c, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK)
        return errors::Fail(Gone(std::move(why)));
      // A publication the broker refused after the fact (for example to an
      // exchange deleted since it was checked): the next one reopens.
      if (f.channel == pub_channel_) pub_channel_ = 0;
      // The exchange behind the refusal may no longer exist, so every name is asked about again
      // before its next publication.
      known_exchanges_.clear();
      logger::Errorf("AMQP发布通道被关闭: %s", why);
    } else if (f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      std::string why = Closed("connection", m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return errors::Fail(Gone(std::move(why)));
    }
  }
}

// The wait in poll holds no lock, so publishers are not held up by an idle keeper. The wake-up
// descriptor ends the wait early on Close, and the time-out makes sure heartbeats are serviced
// when nothing arrives.
void Rabbit::Keep() {
  pollfd fds[2];
  fds[0] = pollfd{amqp_get_sockfd(publisher_.get()), POLLIN, 0};
  fds[1] = pollfd{wake_fd_, POLLIN, 0};
  while (!closing_.load() && !down_.load()) {
    (void)::poll(fds, 2, kKeeperSliceMillis);
    if (closing_.load()) return;
    std::lock_guard lk(pub_mu_);
    if (!publisher_ || down_.load()) return;
    // Reads what arrived, sends a heartbeat when one is due and notices a
    // broker that went silent.
    if (!Watch(DrainPublisher())) return;
  }
}

errors::Status Rabbit::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                               const std::string& payload) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto exchange = TextValue(ctx, kExchangeKey);
  if (!exchange) return errors::Fail(Missing("context exchange not found"));
  const std::string key = JoinTopic(topicParams, kSeparator);

  // The lock may be held by another publisher during a broker round trip. Waiting in slices lets a
  // caller leave when its context ends.
  std::unique_lock lk(pub_mu_, std::defer_lock);
  while (!lk.try_lock_for(ctx.ClampTimeout(kWaitSlice)))
    if (auto err = ctx.Err()) return errors::Fail(*err);
  // Tested before publisher_, so after a loss the caller gets its cause rather than the plain
  // closed text.
  if (down_.load()) return errors::Fail(LostCause());
  if (!publisher_) return errors::Fail("amqp: the bus is closed");
  STATUS_RETURN_IF_ERROR(EnsurePublishChannel());
  STATUS_RETURN_IF_ERROR(CheckExchange(*exchange));

  amqp_basic_properties_t props{};
  // Only properties whose flag is set here are sent; a property added below needs its flag too.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  // Success means the message was handed to the connection, not that a queue received it. Without
  // the mandatory flag the broker drops a message no binding matches, and a later refusal reaches
  // only DrainPublisher.
  int rc = amqp_basic_publish(publisher_.get(), pub_channel_, Bytes(*exchange), Bytes(key), /*mandatory=*/0,
                              /*immediate=*/0, &props, Bytes(payload));
  if (rc != AMQP_STATUS_OK) return Watch(errors::Fail(LibraryError(rc)));
  return errors::Ok();
}

// ---- consuming connection --------------------------------------------------

errors::Status Rabbit::Post(const context::Context& ctx, std::shared_ptr<Command> cmd) {
  {
    // The flags are read and the command queued under one lock. Receive sets receiver_done_ and
    // empties the queue under the same lock, so a command is either refused here or answered
    // there; none is left waiting.
    std::lock_guard lk(cmd_mu_);
    if (closing_.load()) return errors::Fail("amqp: the bus is closed");
    if (receiver_done_ || down_.load()) return errors::Fail(LostCause());
    cmds_.push_back(cmd);
  }
  std::unique_lock lk(cmd->mu);
  for (;;) {
    // Tested before the context, so a result that is ready counts even when the context ended in
    // the same moment.
    if (cmd->done) return std::move(cmd->result);
    if (auto err = ctx.Err()) {
      // The receiving thread skips a command marked like this, or undoes the subscription when it
      // had already made it.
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

// The handler runs on the receiving thread itself, so a slow one delays all deliveries and
// commands. It must not wait for Consume or UnSubscription, which need that same thread to answer.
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

// Returns once the cancel has been sent, without waiting for the broker to confirm it; messages
// still arriving for the subscription are dropped. A topic nobody subscribed to is a success as
// well.
errors::Status Rabbit::UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  auto cmd = std::make_shared<Command>();
  cmd->kind = Command::Kind::kCancel;
  cmd->key = JoinTopic(topicParams, kSeparator);
  return Post(ctx, std::move(cmd));
}

errors::Result<std::uint16_t> Rabbit::OpenConsumerChannel() {
  Conn c = consumer_.get();
  int max = amqp_get_channel_max(c);
  if (max <= 0) max = 65535;
  std::uint16_t ch = 0;
  // Takes the lowest number not in use: with channels 1 and 3 open it picks 2. A number enters the
  // set only after the broker has opened the channel.
  for (int i = 1; i <= max; ++i) {
    if (!consumer_channels_.contains(static_cast<std::uint16_t>(i))) {
      ch = static_cast<std::uint16_t>(i);
      break;
    }
  }
  if (ch == 0) return errors::Fail("amqp: no free channel on the connection");
  if (!amqp_channel_open(c, ch)) {
    STATUS_RETURN_IF_ERROR(Watch(FromReply(c, ch, amqp_get_rpc_reply(c))));
    return errors::Fail(Gone("amqp: missing RPC reply"));
  }
  consumer_channels_.insert(ch);
  return ch;
}

errors::Status Rabbit::StartConsumer(std::uint16_t ch, const Command& cmd) {
  Conn c = consumer_.get();
  // The steps go from declaring to binding to consuming, so the consumer starts on a queue that is
  // already bound. The name in the broker's reply is used from here on, because a queue declared
  // with an empty name is named by the broker.
  STATUS_TRY(const Queue q, DeclareQueue(c, ch, cmd.queue));
  STATUS_RETURN_IF_ERROR(DeclareExchange(c, ch, cmd.exchange));
  if (!amqp_queue_bind(c, ch, Bytes(q.Name), Bytes(cmd.exchange), Bytes(cmd.key), amqp_empty_table))
    return FromReply(c, ch, amqp_get_rpc_reply(c));
  if (!amqp_basic_qos(c, ch, 0, 1, 0)) return FromReply(c, ch, amqp_get_rpc_reply(c));
  // Consumes without acknowledgements: the broker forgets a message once it is sent, so one lost
  // in a handler is not delivered again. The routing key serves as the tag, which has to be unique
  // only within its channel.
  if (!amqp_basic_consume(c, ch, Bytes(q.Name), Bytes(cmd.key), /*no_local=*/0, /*no_ack=*/1,
                          /*exclusive=*/0, amqp_empty_table))
    return FromReply(c, ch, amqp_get_rpc_reply(c));
  return errors::Ok();
}

void Rabbit::CloseConsumerChannel(std::uint16_t ch) {
  // The erase doubles as a check: for a channel already gone it returns 0 and nothing is sent,
  // because closing an unopened channel is a protocol error.
  if (!consumer_channels_.erase(ch)) return;
  Conn c = consumer_.get();
  (void)Watch(FromReply(c, ch, amqp_channel_close(c, ch, AMQP_REPLY_SUCCESS)));
}

void Rabbit::Subscribe(Command& cmd) {
  auto opened = OpenConsumerChannel();
  if (!opened) {
    cmd.Finish(errors::Fail(opened.error()));
    return;
  }
  const std::uint16_t ch = *opened;
  if (errors::Status st = Watch(StartConsumer(ch, cmd)); !st) {
    // The failed step was the last RPC: a channel the broker closed with its
    // refusal is gone already; one refused otherwise is closed here.
    if (!IsLoss(st) && !BrokerClosedChannel(amqp_get_rpc_reply(consumer_.get()))) CloseConsumerChannel(ch);
    // Frees the number when the broker had closed the channel itself or the connection was lost;
    // after CloseConsumerChannel there is nothing left to erase.
    consumer_channels_.erase(ch);
    cmd.Finish(std::move(st));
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
  // Registered before the caller is answered. No delivery can slip in between, since this same
  // thread reads them.
  subs_[ch] = sub;
  if (!cmd.Finish(errors::Ok())) {
    // The caller gave up waiting and was told it failed: undo.
    subs_.erase(ch);
    CloseConsumerChannel(ch);
  }
}

void Rabbit::Cancel(Command& cmd) {
  // Every subscription with this topic is cancelled. The request is only sent; the broker's answer
  // arrives later in HandleFrame, which removes the entry and closes the channel. Waiting here
  // would stop deliveries to the other subscriptions.
  for (auto& [ch, sub] : subs_) {
    if (sub->tag != cmd.key || sub->cancelling) continue;
    amqp_basic_cancel_t m{};
    m.consumer_tag = Bytes(sub->tag);
    m.nowait = 0;
    if (int rc = amqp_send_method(consumer_.get(), ch, AMQP_BASIC_CANCEL_METHOD, &m); rc != AMQP_STATUS_OK) {
      cmd.Finish(Watch(errors::Fail(LibraryError(rc))));
      return;
    }
    sub->cancelling = true;
  }
  cmd.Finish(errors::Ok());
}

// An unknown channel is ignored, since the entry may be gone by the time the broker's notice
// arrives. An end the bus asked for itself is not logged.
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
      // The queue lock is released before the command runs, because a command waits for the broker
      // and would otherwise block every caller of Post.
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

errors::Status Rabbit::HandleFrame() {
  Conn c = consumer_.get();
  amqp_frame_t f;
  // Reads the frame on which amqp_consume_message stopped. It is already waiting in the library,
  // and left unread it would stop each following call in the same way.
  if (int rc = amqp_simple_wait_frame(c, &f); rc != AMQP_STATUS_OK) return errors::Fail(Gone(LibraryError(rc).Text()));
  if (f.frame_type != AMQP_FRAME_METHOD) return errors::Ok();
  const std::uint16_t ch = f.channel;
  switch (f.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
      std::string why = Closed("channel", m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(c, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK)
        return errors::Fail(Gone(std::move(why)));
      // After the answer the broker regards the channel as closed, so its number may be given to a
      // new subscription.
      consumer_channels_.erase(ch);
      EndSubscription(ch, why);
      return errors::Ok();
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      std::string why = Closed("connection", m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return errors::Fail(Gone(std::move(why)));
    }
    case AMQP_BASIC_CANCEL_METHOD:     // the broker ended the consumer
    case AMQP_BASIC_CANCEL_OK_METHOD:  // our own cancel is done
      EndSubscription(ch, "amqp: consumer cancelled by the broker");
      // Ending a consumer leaves its channel open; without this close the number would stay taken.
      CloseConsumerChannel(ch);
      return errors::Ok();
    default: return errors::Ok();  // nothing else is expected on a consuming channel
  }
}

void Rabbit::Deliver(const Subscription& sub, const amqp_envelope_t_& env) {
  if (sub.inline_handler) {
    try {
      // Reused by every message of this thread: no allocation per message
      // once they have grown.
      thread_local std::string topic, body;
      thread_local std::vector<std::string> parts;
      // The next message overwrites these buffers, so a reference to them that a handler keeps is
      // valid only until it returns.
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
  // Topic and body are copied into the task because Receive destroys the envelope as soon as this
  // method returns. The task holds nothing of the bus, so it can still run after the subscription
  // or the bus has gone.
  executor::Shared().SubmitMessage(
      [handler = sub.handler, splitN = sub.splitN, topic = Str(env.routing_key), body = Str(env.message.body)] {
        std::vector<std::string> parts = SplitN(topic, kSeparator, splitN);
        (*handler)(topic, parts, body);
      });
}

void Rabbit::Receive() {
  Conn c = consumer_.get();
  // Ends on the clean-up or once the bus is down (whichever connection
  // went).
  while (!closing_.load() && !down_.load()) {
    RunCommands();
    // Frees frame memory once nothing refers to it any more; without regular calls the memory of a
    // long-lived connection would keep growing.
    amqp_maybe_release_buffers(c);
    amqp_envelope_t env;
    timeval slice{0, kReceiveSliceMicros};
    amqp_rpc_reply_t r = amqp_consume_message(c, &env, &slice, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      auto it = subs_.find(env.channel);
      // A message that was under way when the cancel was sent is discarded here, as is one whose
      // channel has no subscription.
      if (it != subs_.end() && !it->second->cancelling) Deliver(*it->second, env);
      // The library fills the envelope only for a normal reply, so it is destroyed on this path
      // alone.
      amqp_destroy_envelope(&env);
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      if (r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // Lost raises down_, so the loop condition ends the thread on the next round.
        if (auto st = HandleFrame(); !st) Lost(st.error());
        continue;
      }
    }
    if (closing_.load()) break;
    // Nothing but a delivery, a time-out or a frame is expected here: any
    // other answer leaves the connection unusable.
    errors::Status st = FromReply(c, 0, r);
    Lost(st ? Gone("amqp: unexpected reply") : st.error());
  }
  // Nobody will run what is still queued, nor what comes later.
  std::deque<std::shared_ptr<Command>> left;
  {
    // From here Post refuses new commands, and those already queued belong to this thread. They
    // are answered below without the lock.
    std::lock_guard lk(cmd_mu_);
    receiver_done_ = true;
    left.swap(cmds_);
  }
  // A close begun by the bus itself is no loss for the watchers, even if a connection broke before
  // it.
  const bool lost = down_.load() && !closing_.load();
  const errors::Error why = down_.load() ? LostCause() : errors::Error("amqp: the bus is closed");
  for (auto& cmd : left) cmd->Finish(errors::Fail(why));
  // Comes last, so callers waiting for a command have their answer before a watcher, which may
  // take long, is called.
  if (lost) NotifyLost();
}

// ---- life cycle ------------------------------------------------------------

void Rabbit::Close() {
  // Only the first call does the work; a second one, such as that of the destructor after the
  // clean-up, returns at once.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lk(cmd_mu_);
    closing_.store(true);
  }
  // Wakes the keeper straight away instead of leaving it in poll for up to 500 ms. The descriptor
  // is still negative, and the threads not joinable, when construction failed early.
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Both threads must have ended before the connections are closed: the consuming connection has
  // no lock of its own, and the keeper still polls the wake-up descriptor.
  if (keeper_.joinable()) keeper_.join();
  if (receiver_.joinable()) receiver_.join();
  errors::Status st = Shut(consumer_);
  {
    // Callers may still be inside Publish. Shut leaves publisher_ empty, which a later Publish
    // reports as a closed bus.
    std::lock_guard lk(pub_mu_);
    errors::Status pst = Shut(publisher_);
    // Keeps the first failure; the publisher's outcome counts only when the consumer closed well.
    if (st) st = std::move(pst);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  if (!st) logger::Errorf("rabbitmq close error: %s", st.error().Text());
}

errors::Constructed<std::shared_ptr<MQ>> NewRabbit(const config::RabbitMQ& cfg) {
  constexpr std::string_view kFailed = "创建AMQP客户端错误: ";
  // Until the bus owns them, each connection is closed by its own handle.
  STATUS_TRY(Connection consumer, errors::Wrapped(Open(cfg, "consumer"), kFailed));
  STATUS_TRY(Connection publisher, errors::Wrapped(Open(cfg, "publisher"), kFailed));
  std::shared_ptr<Rabbit> bus(new Rabbit(std::move(consumer), std::move(publisher)));
  // From here on a failure closes both through ~Rabbit.
  STATUS_RETURN_IF_ERROR(errors::Wrapped(bus->EnsurePublishChannel(), kFailed));
  // Created before the threads start, because Keep reads the descriptor once at its beginning.
  bus->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (bus->wake_fd_ < 0) return errors::Fail(std::string(kFailed) + "eventfd failed");
  // The threads get a plain pointer; a shared_ptr held by them would keep the bus alive and its
  // destructor from ever running.
  Rabbit* self = bus.get();
  bus->receiver_ = std::thread([self] { self->Receive(); });
  bus->keeper_ = std::thread([self] { self->Keep(); });
  // The clean-up must not keep the bus alive either. If the bus is gone by then, its destructor
  // has closed it and nothing is left to do.
  std::weak_ptr<Rabbit> weak = bus;
  errors::CleanupFunc cleanup = [weak] {
    if (auto b = weak.lock()) b->Close();
  };
  return std::pair<std::shared_ptr<MQ>, errors::CleanupFunc>(std::move(bus), std::move(cleanup));
}

}  // namespace service::init::mq
