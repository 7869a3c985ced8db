// The AMQP transport's class and its handles of the C library's connections,
// private to the package (amqp.h holds the contract and NewRabbit).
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
#include "service/init/mq/amqp.h"
#include "service/init/mq/mq.h"
#include "service/util/syncx/timed_mutex.h"

struct amqp_connection_state_t_;
struct amqp_envelope_t_;

namespace service::init::mq {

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
  // goes down (amqp.h); a watcher registered after that is told at once,
  // on the calling thread. A watcher's error is logged at the error level
  // ("lost callback err, %s") and the next watcher still runs. Connect is
  // never called: both connections are up before the bus is returned and
  // never come back. A watcher must not close this bus from inside Lost.
  void Callback(std::shared_ptr<mq::Callback> cb) override;
  // Needs "queue" and "exchange" in `ctx` (checked in that order: "context
  // queue not found", "context exchange not found"); then declares, binds
  // and starts the consumer as amqp.h describes. A refusal by the broker is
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

}  // namespace service::init::mq
