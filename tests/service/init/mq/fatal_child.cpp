// A process that connects a bus to the broker at argv[1]:argv[2], registers
// the connection watchers named by argv[3] ("ok,fail,ok": one per entry, in
// order; "" for none), prints "ready" and waits. Each watcher prints
// "lost <index>" / "connect <index>" when called; a "fail" watcher then
// returns the error "boom <index>". The test kills the broker and checks how
// this process ends.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "service/init/mq/mq.h"

namespace mq = service::init::mq;
namespace errors = service::errors;

namespace {

class Watcher : public mq::Callback {
 public:
  Watcher(int index, bool fail) : index_(index), fail_(fail) {}
  errors::Status Connect(mq::MQ&) override { return Report("connect"); }
  errors::Status Lost(mq::MQ&) override { return Report("lost"); }

 private:
  errors::Status Report(const char* what) {
    std::printf("%s %d\n", what, index_);
    std::fflush(stdout);
    if (fail_) return errors::Fail("boom " + std::to_string(index_));
    return errors::Ok();
  }
  int index_;
  bool fail_;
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
  for (int i = 0; std::getline(list, item, ','); ++i) bus->Callback(std::make_shared<Watcher>(i, item == "fail"));
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 3;  // the loss did not end the process
}
