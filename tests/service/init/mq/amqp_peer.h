// Test support: a plain AMQP client on the broker, beside the bus under test.
//
// It declares, binds, publishes and fetches on its own connection so that a
// test can look at what the bus did from the outside (what reached a queue,
// with which properties; whether a queue or an exchange exists). Every call
// reports failure as text; one connection, used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct amqp_connection_state_t_;

namespace mqtest {

struct Fetched {
  std::string routing_key;
  std::string body;
  std::string content_type;          // "" when the message has none
  std::optional<int> delivery_mode;  // nullopt when the message has none
};

class AMQPPeer {
 public:
  AMQPPeer() = default;
  ~AMQPPeer();
  AMQPPeer(const AMQPPeer&) = delete;
  AMQPPeer& operator=(const AMQPPeer&) = delete;

  // Connects as guest/guest to the default virtual host; "" on success.
  std::string Connect(const std::string& host, int port);

  // "" on success, else the broker's or the library's reason. A refusal
  // leaves the peer usable (its channel is reopened).
  std::string DeclareExchange(const std::string& name, const std::string& kind, bool durable = true);
  std::string DeclareQueue(const std::string& name, bool durable, bool auto_delete);
  std::string Bind(const std::string& queue, const std::string& exchange, const std::string& key);
  std::string Publish(const std::string& exchange, const std::string& key, const std::string& body);
  std::string DeleteExchange(const std::string& name);
  std::string DeleteQueue(const std::string& name);
  // Whether the broker knows the name (a passive declaration).
  bool ExchangeExists(const std::string& name);
  bool QueueExists(const std::string& name);

  // Takes one message from `queue`, polling until `limit`; nullopt when none.
  std::optional<Fetched> Get(const std::string& queue, std::chrono::milliseconds limit);

  amqp_connection_state_t_* conn() { return conn_; }

 private:
  std::string Reply(const char* what);
  amqp_connection_state_t_* conn_ = nullptr;
  std::uint16_t channel_ = 0;
};

}  // namespace mqtest
