// Test support: a private Mosquitto broker that a test may kill, and a child
// process whose output is collected.
//
// The shared broker of the stack must stay up for every other test, so the
// tests that lose their connection run against a broker of their own on a
// free loopback port (anonymous access, 127.0.0.1 only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mqtest {

class PrivateBroker {
 public:
  PrivateBroker() = default;
  ~PrivateBroker() { Kill(); }
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  // Starts mosquitto and waits until it accepts connections; "" on success,
  // else what went wrong. `listener_conf` adds lines to its listener (for
  // TLS: cafile, certfile, keyfile).
  std::string Start(const std::string& listener_conf = "");
  // Ends the broker at once (SIGKILL) and reaps it.
  void Kill();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool Listening(int port);

// A bare MQTT 3.1.1 client on a socket of its own (clean session, empty
// client id): a publisher that writes a whole burst at once, so that the
// broker and the subscriber set the pace, and a subscriber that counts what
// arrives.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to 127.0.0.1:port and waits for the CONNACK.
  bool Connect(int port);
  // Subscribes at QoS 0 and waits for the SUBACK.
  bool Subscribe(const std::string& filter);
  // Writes `bytes` whole.
  bool Send(const std::string& bytes);
  // Reads PUBLISH packets until none came for `idle`; returns their number.
  long CountPublishes(std::chrono::milliseconds idle);

 private:
  bool ReadPacket(unsigned char& type, std::string& body, int timeout_ms);
  int fd_ = -1;
  std::string buf_;
};

// `n` QoS 0 PUBLISH packets to `topic`, each with `payload`, back to back.
std::string EncodeBurst(const std::string& topic, const std::string& payload, int n);

// Listens on a free loopback port; the first client's first packet (its
// CONNECT) is kept and answered with `answer` (by default a CONNACK that
// accepts it), and `later` is written `delay` after that. The connection is
// held until the server goes.
class ConnectProbe {
 public:
  explicit ConnectProbe(std::string answer = std::string("\x20\x02\x00\x00", 4), std::string later = "",
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~ConnectProbe();
  ConnectProbe(const ConnectProbe&) = delete;
  ConnectProbe& operator=(const ConnectProbe&) = delete;
  int port() const { return port_; }
  // The CONNECT packet's bytes after the fixed header ("" if none came).
  std::string Connect(std::chrono::milliseconds limit);

 private:
  int listen_ = -1, conn_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string connect_;
};

struct ChildResult {
  bool exited = false;   // ended by itself within the time limit
  int status = -1;       // exit status when exited
  std::string out, err;  // everything it wrote
};

// A running child with its standard output and error on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads until `text` appears on standard output; false on time-out or end.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the child to end (killing it after `limit`) and collects output.
  ChildResult Finish(std::chrono::milliseconds limit);

 private:
  void Pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

}  // namespace mqtest
