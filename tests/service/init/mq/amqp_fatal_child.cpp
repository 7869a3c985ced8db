// A process that connects an AMQP bus to the broker at argv[1]:argv[2],
// consumes "data", "#" from the queue argv[4] bound to the exchange argv[3],
// registers the connection watchers named by argv[5] ("ok,exit": one per
// entry, in order; "" or nothing for none), prints "ready" and "got <routing
// key>" for every delivery, and waits. Each watcher prints "lost <index>:
// <cause>" when told; an "exit" watcher then decides as the service does:
// "AMQP Lost错误: <cause>" at the fatal level. The test stops the broker and
// checks how this process ends.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "service/context/context.h"
#include "service/init/mq/mq.h"
#include "service/logger/logger.h"

namespace mq = service::init::mq;
namespace errors = service::errors;

namespace {

class Watcher : public mq::Callback {
 public:
  Watcher(int index, std::string kind) : index_(index), kind_(std::move(kind)) {}
  errors::Status Connect(mq::MQ&) override {
    std::printf("connect %d\n", index_);
    std::fflush(stdout);
    return errors::Ok();
  }
  errors::Status Lost(mq::MQ&, const errors::Error& cause) override {
    std::printf("lost %d: %s\n", index_, cause.Text().c_str());
    std::fflush(stdout);
    if (kind_ == "exit") service::logger::Fatalf("AMQP Lost错误: %s", cause);
    return errors::Ok();
  }

 private:
  int index_;
  std::string kind_;
};

}  // namespace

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
  std::stringstream list(argc > 5 ? argv[5] : "");
  std::string item;
  for (int i = 0; std::getline(list, item, ','); ++i) bus->Callback(std::make_shared<Watcher>(i, item));
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;  // nothing ended the process
}
