// Test support: a private Mosquitto broker that a test may kill, and a child
// process whose output is collected.
//
// The shared broker of the stack must stay up for every other test, so the
// tests that lose their connection run against a broker of their own on a
// free loopback port (anonymous access, 127.0.0.1 only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace mqtest {

class PrivateBroker {
 public:
  PrivateBroker() = default;
  ~PrivateBroker() { Kill(); }
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  // Starts mosquitto and waits until it accepts connections; "" on success,
  // else what went wrong.
  std::string Start();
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
