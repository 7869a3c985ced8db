// A process that connects a bus to the broker at argv[1]:argv[2], registers
// the connection watchers named by argv[3] ("ok,fail,exit": one per entry,
// in order; "" for none), prints "ready" and waits. Each watcher prints
// "lost <index>: <cause>" / "connect <index>" when called; a "fail" watcher
// then returns the error "boom <index>", an "exit" watcher decides as the
// service does: "MQTT Lost错误: <cause>" at the fatal level. The test kills
// the broker and checks how this process ends.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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
    return Outcome();
  }
  errors::Status Lost(mq::MQ&, const errors::Error& cause) override {
    std::printf("lost %d: %s\n", index_, cause.Text().c_str());
    if (kind_ == "exit") {
      std::fflush(stdout);
      service::logger::Fatalf("MQTT Lost错误: %s", cause);
    }
    return Outcome();
  }

 private:
  errors::Status Outcome() {
    std::fflush(stdout);
    if (kind_ == "fail") return errors::Fail("boom " + std::to_string(index_));
    return errors::Ok();
  }
  int index_;
  std::string kind_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST PORT WATCHERS\n", argv[0]);
    return 2;
  }
  service::config::MQTT cfg;
  cfg.Host = argv[1];
  cfg.Port = std::stoi(argv[2]);
  auto built = mq::NewMQ({}, cfg, {});
  if (!built) {
    std::fprintf(stderr, "connect failed: %s\n", built.error().Text().c_str());
    return 2;
  }
  auto [bus, cleanup] = std::move(*built);
  std::stringstream list(argv[3]);
  std::string item;
  for (int i = 0; std::getline(list, item, ','); ++i) bus->Callback(std::make_shared<Watcher>(i, item));
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;  // nothing ended the process
}
