// A process that connects an AMQP bus to the broker at argv[1]:argv[2],
// consumes "data", "#" from the queue argv[4] bound to the exchange argv[3],
// prints "ready" and "got <routing key>" for every delivery, and waits. The
// test stops the broker and checks how this process ends.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "service/context/context.h"
#include "service/init/mq/mq.h"

namespace mq = service::init::mq;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST PORT EXCHANGE QUEUE\n", argv[0]);
    return 2;
  }
  service::config::MQ m;
  m.MQType = "rabbit";
  service::config::RabbitMQ cfg;
  cfg.Host = argv[1];
  cfg.Port = std::stoi(argv[2]);
  cfg.Username = "guest";
  cfg.Password = "guest";
  auto built = mq::NewMQ(m, {}, cfg);
  if (!built) {
    std::fprintf(stderr, "connect failed: %s\n", built.error().Text().c_str());
    return 2;
  }
  auto [bus, cleanup] = std::move(*built);
  auto ctx = service::context::Context::Background()
                 .WithValue("exchange", std::string(argv[3]))
                 .WithValue("queue", std::string(argv[4]));
  auto st = bus->Consume(ctx, {"data", "#"}, 3, [](const std::string& topic, const auto&, const std::string&) {
    std::printf("got %s\n", topic.c_str());
    std::fflush(stdout);
  });
  if (!st) {
    std::fprintf(stderr, "consume failed: %s\n", st.error().Text().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;  // the loss did not end the process
}
