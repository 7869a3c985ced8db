/*
 * Supplies the parts of the bus that do not depend on a transport: the choice of transport, and
 * default inline consuming and batch publishing built on the virtual Consume and Publish.
 */
#include "service/init/mq/mq.h"

#include <utility>

#include "service/executor/executor.h"
#include "service/init/mq/amqp.h"
#include "service/init/mq/mqtt.h"

namespace service::init::mq {

const Continue& ContinueOnExecutor() {
  static const Continue next = [](Work work) { executor::Shared().SubmitMessage(std::move(work)); };
  return next;
}

errors::Status MQ::ConsumeInline(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                                 InlineHandler handler) {
  // Checked before wrapping: the lambda below is never empty, so Consume could not notice a
  // missing handler and the first message would throw.
  if (!handler) return errors::Fail("mq consume: no handler");
  return Consume(
      ctx, topicParams, splitN,
      [h = std::move(handler)](const std::string& topic, const std::vector<std::string>& parts,
                               const std::string& payload) { h(topic, parts, payload, ContinueOnExecutor()); });
}

errors::Status MQ::PublishBatch(const context::Context& ctx, const std::vector<Publication>& batch,
                                const PublishFailed& failed) {
  errors::Status first = errors::Ok();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // An earlier publication's error takes precedence over the context's.
    if (auto e = ctx.Err()) return first ? errors::Status(errors::Fail(*e)) : first;
    auto st = Publish(ctx, batch[i].topicParams, std::string(batch[i].payload));
    if (st) continue;
    if (failed) failed(i, st.error());
    // `first` tests true until a failure is stored; if 1 and 3 of four fail, both are reported and
    // 1's error is returned. The move comes after `failed` has read the error.
    if (first) first = std::move(st);
  }
  return first;
}

errors::Constructed<std::shared_ptr<MQ>> NewMQ(const config::MQ& mq, const config::MQTT& mqtt,
                                               const config::RabbitMQ& rabbit) {
  if (IsRabbit(mq.MQType)) return NewRabbit(rabbit);
  return NewMQTTClient(mqtt);
}

}  // namespace service::init::mq
