// What the rest of the service needs of the AMQP transport without the
// transport itself: whether the configuration selects it, and the context
// that carries the names of its exchange and queue. Nothing of the AMQP C
// library is behind this header.
#pragma once

#include <string_view>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/error.h"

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

}  // namespace service::init::mq
