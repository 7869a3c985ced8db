#include "service/init/mq/mq.h"

#include "service/init/mq/amqp.h"
#include "service/init/mq/mqtt.h"

namespace service::init::mq {

errors::Constructed<std::shared_ptr<MQ>> NewMQ(const config::MQ& mq, const config::MQTT& mqtt,
                                               const config::RabbitMQ& rabbit) {
  if (IsRabbit(mq.MQType)) return NewRabbit(rabbit);
  return NewMQTTClient(mqtt);
}

}  // namespace service::init::mq
