// The message bus as the rest of the service sees it.
//
// `MQ` is one small interface over a transport (MQTT, or AMQP: amqp.h).
// Topics are never finished strings for callers: they pass the parts (for
// example "data", a project id and a node id) and the transport joins them
// with its separator ("/" on MQTT, "." on AMQP). No prefix is ever added.
//
//   STATUS_TRY(auto built, mq::NewMQ(cfg.MQ, cfg.MQTT, cfg.RabbitMQ));
//   auto [bus, cleanup] = std::move(built);
//   bus->Consume(ctx, {"data", "#"}, 3, [](const std::string& topic,
//                const std::vector<std::string>& parts, const std::string& body) { ... });
//   bus->Publish(ctx, {"node", project, node}, json);
//
// All operations may be called from any thread at any time after NewMQ
// returned. Handlers given to Consume run on the shared executor, each
// delivered message as a task of its own, so a handler may run several times
// at once and in any order: it must be safe to run concurrently with itself,
// and must not throw. A handler has no way to report failure and no message
// is delivered a second time.
//
// A subscriber whose handler does not block and is short (decode, decide,
// append) uses ConsumeInline instead: the handler then runs where the
// message arrives, on the transport's receiving thread, in the broker's
// order, and hands any part that may block (a look-up through a server) on
// with the Continue function it is given, as a task of its own:
//
//   bus->ConsumeInline(ctx, {"data", "#"}, 3, [](const std::string& topic, const std::vector<std::string>& parts,
//                      const std::string& body, const mq::Continue& next) {
//     if (Decided(body)) return Append(...);         // here, in order
//     next([msg = Head(body)] { LookUpAndAppend(msg); });  // on the executor
//   });
//
// Tasks handed on go to the shared executor's message lane, which is
// bounded: while it is full, Continue (and the plain handlers' hand-off)
// waits on the receiving thread, which pushes back on the broker.
//
// Publish, Consume and UnSubscription fail fast when the context is already
// done and stop waiting for the broker's answer at its deadline.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace service::init::mq {

class MQ;

// A watcher of the connection. On MQTT an error returned by either operation
// is logged at the fatal level and ends the process; on AMQP, whose
// transport never ends the process, it is logged at the error level.
class Callback {
 public:
  virtual ~Callback() = default;
  // After every successful connection, the first one included (MQTT; the
  // AMQP transport connects before any watcher can register and never
  // reconnects, so it does not call this).
  virtual errors::Status Connect(MQ& mq) = 0;
  // When the connection is lost, with why (code kTransport). The transport
  // does not come back and does not end the process: what follows is the
  // application's decision (the service writes what is pending and exits).
  virtual errors::Status Lost(MQ& mq, const errors::Error& cause) = 0;
};

// Called with the whole topic of a delivered message, that topic split into
// at most `splitN` parts (see topic.h), and the message body.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

// Work a handler hands on to run as a task of its own.
using Work = std::move_only_function<void()>;
// Hands `work` on to the shared executor's message lane; waits while the
// lane is full.
using Continue = std::function<void(Work work)>;

// A handler that must not block: called where the message arrives (see
// above), with the same arguments as Handler and the Continue function for
// the part that may block.
using InlineHandler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                         const std::string& payload, const Continue& next)>;

// The Continue function of the shared executor's message lane.
const Continue& ContinueOnExecutor();

// One message of a PublishBatch; `payload` must outlive the call.
struct Publication {
  std::vector<std::string> topicParams;
  std::string_view payload;
};
// Told of each publication of a batch that failed: its index and why.
using PublishFailed = std::function<void(std::size_t index, const errors::Error& err)>;

class MQ {
 public:
  virtual ~MQ() = default;

  // Registers a connection watcher.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  // Subscribes to the joined topic; every message that arrives on it is
  // passed to `handler`, its topic split into at most `splitN` parts.
  // Subscribing again to the same topic replaces the handler.
  virtual errors::Status Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                                 Handler handler) = 0;
  // Sends `payload` unchanged to the joined topic.
  virtual errors::Status Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                 const std::string& payload) = 0;
  // Ends the subscription on the joined topic.
  virtual errors::Status UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) = 0;
  // Subscribes like Consume with a handler that does not block. A transport
  // that runs handlers where messages arrive overrides this to do so; this
  // default goes through Consume (the handler runs wherever that transport
  // runs its handlers) and hands blocking parts to the executor's message
  // lane.
  virtual errors::Status ConsumeInline(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                       int splitN, InlineHandler handler);
  // Sends every publication of `batch` in order, like Publish each; each
  // one that fails is passed to `failed` and does not stop the rest. Once
  // `ctx` is done the rest is neither sent nor reported. Returns the first
  // error. A transport that can writes the batch to its connection in as few
  // writes as it takes; this default calls Publish for each.
  virtual errors::Status PublishBatch(const context::Context& ctx, const std::vector<Publication>& batch,
                                      const PublishFailed& failed = {});
};

// Builds and connects the bus chosen by `mq.MQType`: "rabbit" in any mix of
// case selects AMQP (amqp.h; exchange and queue names travel in the calls'
// contexts); anything else, the empty text included, selects MQTT.
// `mq.TopicPrefix` is not used. On error nothing is left open.
errors::Constructed<std::shared_ptr<MQ>> NewMQ(const config::MQ& mq, const config::MQTT& mqtt,
                                               const config::RabbitMQ& rabbit);

}  // namespace service::init::mq
