#include "service/init/mq/mq.h"

#include <cctype>

#include "service/init/mq/mqtt.h"

namespace service::init::mq {

namespace {

std::string ToUpper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

errors::Constructed<std::shared_ptr<MQ>> NewMQ(const config::MQ& mq, const config::MQTT& mqtt,
                                               const config::RabbitMQ& rabbit) {
  if (ToUpper(mq.MQType) == "RABBIT") {
    // The AMQP transport is not part of this build; say so instead of
    // quietly falling back to MQTT.
    (void)rabbit;
    return errors::Fail("创建AMQP客户端错误: the AMQP transport is not built yet");
  }
  return NewMQTTClient(mqtt);
}

}  // namespace service::init::mq
