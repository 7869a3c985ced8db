/*
 * Formats broker URLs from a section's current fields at each call; an empty VHost still leaves
 * the final slash.
 */
#include "service/config/config.h"

#include "service/util/formatx/formatx.h"

namespace service::config {

std::string MQTT::DNS() const { return util::formatx::Sprintf("tcp://%s:%d", Host, Port); }

std::string RabbitMQ::DNS() const {
  return util::formatx::Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

}  // namespace service::config
