// The AMQP 0-9-1 transport of the bus (RabbitMQ), over librabbitmq.
//
// Topic parts are joined with "." into routing keys of a topic exchange; a
// part "#" matches zero or more words in a binding. The names of the
// exchange and of the queue are not configured on the transport: they travel
// with every call in its context, as text values under the keys "exchange"
// (Publish, Consume) and "queue" (Consume). BusContext() builds the context
// that carries them from the RabbitMQ configuration section.
//
// Declarations: Consume declares the queue (durable, deleted when its last
// consumer goes, not exclusive) and the exchange (kind "topic", durable, not
// auto-deleted, not internal), binds them with the joined key, sets a
// prefetch window of one message and starts a consumer whose tag is the
// joined key, with automatic acknowledgement. Publish sends with the content
// type "text/plain" and delivery mode 1 (transient), mandatory and immediate
// off, and awaits no confirmation.
//
// Connections and threads. A librabbitmq connection is not thread-safe, so
// each of the two connections this transport opens has one owner at a time:
//   - the consuming connection belongs to one receiving thread. It carries
//     every subscription, each on a channel of its own. Consume and
//     UnSubscription hand their work to that thread and wait for its answer
//     (at most until the context's deadline); the thread runs it between two
//     reads. A message for a Consume subscription is handed to its handler
//     as a task of its own on the shared executor's message lane; a message
//     for a ConsumeInline subscription is handed to its handler right there,
//     on the receiving thread, in the order the broker delivered it.
//   - the publishing connection is used under one lock, by the calling
//     thread itself, on one channel that every Publish reuses. The first
//     publication to an exchange checks (passively) that the exchange
//     exists, so that a publication to a missing exchange fails with the
//     broker's answer instead of closing the shared channel. A small keeper
//     thread takes the same lock to read what the broker sends on this
//     connection (heartbeats; a channel the broker closes is reopened).
// Both connections use a 10 s heartbeat.
//
// Losing either connection (a socket error, missed heartbeats, the broker
// closing the connection) is reported, not repaired: the bus goes down for
// good. Every later Publish, Consume and UnSubscription fails with the
// client's error that ended it, the receiving thread and the keeper end, and
// each registered watcher's Lost runs once, on the receiving thread as it
// ends, with that error (code kTransport). With no watcher the loss is logged
// at the error level ("AMQP Lost错误: %s"). The transport never ends the
// process: the application decides (the service writes what is pending and
// exits with status 1, to be started again by its supervisor). A subscription
// whose channel or consumer the broker ends (for example because its queue
// was deleted) is logged at the error level ("AMQP订阅结束: %s") and not
// resubscribed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/context/context.h"
#include "service/init/mq/mq.h"
#include "service/util/syncx/timed_mutex.h"

struct amqp_connection_state_t_;
struct amqp_envelope_t_;

namespace service::init::mq {

// The context keys read by the AMQP transport.
inline constexpr std::string_view kExchangeKey = "exchange";
inline constexpr std::string_view kQueueKey = "queue";

// Whether `MQType` selects the AMQP transport: "rabbit" in any mix of case.
bool IsRabbit(std::string_view MQType);

// The parent context of the service's own bus calls: Background(), carrying
// RabbitMQ.Exchange under "exchange" and RabbitMQ.Queue under "queue" when
// the bus is AMQP. Under AMQP an empty Exchange or Queue is an error.
errors::Result<context::Context> BusContext(const config::MQ& mq, const config::RabbitMQ& rabbit);

// A declared queue as the broker reports it.
struct Queue {
  std::string Name;
  std::uint32_t Messages = 0;
  std::uint32_t Consumers = 0;
};

// Owns a librabbitmq connection: the one place that closes it (the close
// handshake, bounded, when it is still open) and frees it.
struct ConnectionCloser {
  bool open = false;  // logged in and not closed yet
  void operator()(amqp_connection_state_t_* conn) const noexcept;
};
using Connection = std::unique_ptr<amqp_connection_state_t_, ConnectionCloser>;

// Declarations on an open channel of `conn`; to be called only by the thread
// that owns the connection. A refusal closes the channel (the broker's
// close is answered) and returns the broker's reply as the error.
// The queue: durable, auto-deleted, not exclusive, no arguments.
errors::Result<Queue> NewQueue(amqp_connection_state_t_* conn, std::uint16_t channel, const std::string& queueName);
// The exchange: kind "topic", durable, not auto-deleted, not internal.
errors::Status NewExchange(amqp_connection_state_t_* conn, std::uint16_t channel, const std::string& exchange);

class Rabbit final : public MQ {
 public:
  ~Rabbit() override;
  Rabbit(const Rabbit&) = delete;
  Rabbit& operator=(const Rabbit&) = delete;

  // Registers a watcher of the connections: its Lost runs once when the bus
  // goes down (see above); a watcher registered after that is told at once,
  // on the calling thread. A watcher's error is logged at the error level
  // ("lost callback err, %s") and the next watcher still runs. Connect is
  // never called: both connections are up before the bus is returned and
  // never come back. A watcher must not close this bus from inside Lost.
  void Callback(std::shared_ptr<mq::Callback> cb) override;
  // Needs "queue" and "exchange" in `ctx` (checked in that order: "context
  // queue not found", "context exchange not found"); then declares, binds
  // and starts the consumer as described above. A refusal by the broker is
  // returned as the broker's reply and leaves no channel open.
  errors::Status Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                         Handler handler) override;
  // Subscribes like Consume; the handler runs on the receiving thread (it
  // must not block: what may block goes on through its Continue function).
  errors::Status ConsumeInline(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                               InlineHandler handler) override;
  // Needs "exchange" in `ctx` ("context exchange not found").
  errors::Status Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                         const std::string& payload) override;
  // Cancels every consumer of this bus whose tag is the joined topic without
  // waiting for the broker's answer; its channel is closed once the broker
  // confirms. Unknown tags are not an error.
  errors::Status UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) override;

  // Closes both connections and stops both threads; a second call does
  // nothing. Failures are logged ("rabbitmq close error: %s").
  void Close();

 private:
  struct Subscription;
  struct Command;
  Rabbit(Connection consumer, Connection publisher);
  friend errors::Constructed<std::shared_ptr<MQ>> NewRabbit(const config::RabbitMQ& cfg);

  // Receiving thread.
  void Receive();
  void Deliver(const Subscription& sub, const amqp_envelope_t_& env);
  void RunCommands();
  errors::Status HandleFrame();
  void Subscribe(Command& cmd);
  void Cancel(Command& cmd);
  void EndSubscription(std::uint16_t channel, const std::string& why);
  errors::Result<std::uint16_t> OpenConsumerChannel();
  errors::Status StartConsumer(std::uint16_t channel, const Command& cmd);
  void CloseConsumerChannel(std::uint16_t channel);
  errors::Status Post(const context::Context& ctx, std::shared_ptr<Command> cmd);
  errors::Status PostSubscribe(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                               Handler handler, InlineHandler inline_handler);

  // Publishing connection (callers hold pub_mu_).
  errors::Status EnsurePublishChannel();
  errors::Status CheckExchange(const std::string& exchange);
  errors::Status DrainPublisher();
  void Keep();

  // The bus goes down with `cause` (the first one is kept), unless the
  // clean-up is running: the close is then our own.
  void Lost(const errors::Error& cause);
  // `st` unchanged, after taking the bus down when it tells a lost
  // connection (code kTransport).
  errors::Status Watch(errors::Status st);
  errors::Error LostCause();
  // Tells every watcher (receiving thread, as it ends after a loss).
  void NotifyLost();

  Connection consumer_;
  Connection publisher_;

  // Receiving side: touched only by the receiving thread, except cmds_.
  std::map<std::uint16_t, std::shared_ptr<Subscription>> subs_;  // by channel
  std::set<std::uint16_t> consumer_channels_;                    // open channels
  std::mutex cmd_mu_;
  std::deque<std::shared_ptr<Command>> cmds_;
  bool receiver_done_ = false;  // under cmd_mu_: nobody runs commands any more
  std::thread receiver_;

  // Publishing side.
  util::syncx::TimedMutex pub_mu_;
  std::uint16_t pub_channel_ = 0;  // 0: no open channel
  std::uint16_t last_pub_channel_ = 0;
  std::set<std::string> known_exchanges_;
  std::thread keeper_;
  int wake_fd_ = -1;  // wakes the keeper to stop

  // Watchers and the loss.
  std::mutex watch_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::optional<errors::Error> lost_;  // the first loss's cause
  bool told_ = false;                  // the watchers were told
  std::atomic<bool> down_{false};      // lost_ is set

  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
};

// Opens the two connections to Host:Port with Username, Password and VHost
// (an empty VHost is "/"), starts both threads and returns the bus and its
// clean-up (Close). A failure returns "创建AMQP客户端错误: <reason>" (the
// reason's code kept: kTransport when the broker cannot be reached or refuses
// the login) and leaves nothing open.
errors::Constructed<std::shared_ptr<MQ>> NewRabbit(const config::RabbitMQ& cfg);

}  // namespace service::init::mq
