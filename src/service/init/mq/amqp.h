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
//
// Nothing of the C library is visible here: the transport's class and the
// library's handles live in the package's private header (amqp_rabbit.h).
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/mq/amqp_config.h"
#include "service/init/mq/mq.h"

namespace service::init::mq {

// Opens the two connections to Host:Port with Username, Password and VHost
// (an empty VHost is "/"), starts both threads and returns the bus and its
// clean-up (Close). A failure returns "创建AMQP客户端错误: <reason>" (the
// reason's code kept: kTransport when the broker cannot be reached or refuses
// the login) and leaves nothing open.
errors::Constructed<std::shared_ptr<MQ>> NewRabbit(const config::RabbitMQ& cfg);

}  // namespace service::init::mq
