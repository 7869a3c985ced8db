/*
 * A small blocking client over rabbitmq-c that does from outside what a test needs the broker to
 * do. Connect must succeed first: it opens the connection and one channel, and the calls below it
 * run on that channel. Declarations, bindings, deletions and existence checks are request and
 * reply, and when one fails it goes through Reply, which turns the failure into text and replaces
 * a channel the broker closed. Publish gets no reply, and Get polls until a message comes or time
 * runs out.
 */
#include "amqp_peer.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <thread>

namespace mqtest {

namespace {

// Borrows the string's memory without copying, so the string must outlive the library call that
// takes the result.
amqp_bytes_t B(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
// Copies by length, so zero bytes survive and the result stays valid after the library releases
// its buffers.
std::string S(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

}  // namespace

// A null conn_ means Connect was never called. After a failed Connect it is set, so the connection
// is still freed here.
AMQPPeer::~AMQPPeer() {
  if (!conn_) return;
  (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

std::string AMQPPeer::Connect(const std::string& host, int port) {
  conn_ = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
  // Ten seconds, for opening the socket; the login that follows is not covered by it.
  timeval dial{10, 0};
  if (int rc = amqp_socket_open_noblock(sock, host.c_str(), port, &dial); rc != AMQP_STATUS_OK)
    return std::string("open: ") + amqp_error_string2(rc);
  amqp_rpc_reply_t r = amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return "login failed";
  channel_ = 1;
  if (!amqp_channel_open(conn_, channel_)) return Reply("channel.open");
  return "";
}

// Reads the outcome of the last request on the connection; what names that request in the text.
// The result is empty if the request in fact succeeded.
std::string AMQPPeer::Reply(const char* what) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return "";
  std::string text = std::string(what) + ": ";
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    // Copied before the next calls, because the decoded reply lives in the connection's own
    // buffers.
    text += std::to_string(m->reply_code) + " " + S(m->reply_text);
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, channel_, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    // A refusal closes the channel on the broker's side. It is acknowledged with close-ok and the
    // work moves to the next number, so a refusal on channel 1 leaves the peer on channel 2.
    ++channel_;
    if (!amqp_channel_open(conn_, channel_)) text += " (and the channel did not reopen)";
    return text;
  }
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return text + amqp_error_string2(r.library_error);
  return text + "connection-level failure";
}

std::string AMQPPeer::DeclareExchange(const std::string& name, const std::string& kind, bool durable) {
  if (!amqp_exchange_declare(conn_, channel_, B(name), B(kind), 0, durable, 0, 0, amqp_empty_table))
    return Reply("exchange.declare");
  return "";
}

std::string AMQPPeer::DeclareQueue(const std::string& name, bool durable, bool auto_delete) {
  if (!amqp_queue_declare(conn_, channel_, B(name), 0, durable, 0, auto_delete, amqp_empty_table))
    return Reply("queue.declare");
  return "";
}

std::string AMQPPeer::Bind(const std::string& queue, const std::string& exchange, const std::string& key) {
  if (!amqp_queue_bind(conn_, channel_, B(queue), B(exchange), B(key), amqp_empty_table)) return Reply("queue.bind");
  return "";
}

std::string AMQPPeer::Publish(const std::string& exchange, const std::string& key, const std::string& body) {
  // Success means the message was written out. AMQP sends no answer here, so a missing exchange
  // would show up in a later request.
  int rc = amqp_basic_publish(conn_, channel_, B(exchange), B(key), 0, 0, nullptr, B(body));
  return rc == AMQP_STATUS_OK ? "" : amqp_error_string2(rc);
}

std::string AMQPPeer::DeleteExchange(const std::string& name) {
  if (!amqp_exchange_delete(conn_, channel_, B(name), 0)) return Reply("exchange.delete");
  return "";
}

std::string AMQPPeer::DeleteQueue(const std::string& name) {
  if (!amqp_queue_delete(conn_, channel_, B(name), 0, 0)) return Reply("queue.delete");
  return "";
}

bool AMQPPeer::ExchangeExists(const std::string& name) {
  // The 1 asks for a passive declaration, which creates nothing. An unknown name closes the
  // channel, so the failing path needs Reply to open another.
  if (amqp_exchange_declare(conn_, channel_, B(name), amqp_empty_bytes, 1, 0, 0, 0, amqp_empty_table)) return true;
  (void)Reply("exchange.declare passive");
  return false;
}

bool AMQPPeer::QueueExists(const std::string& name) {
  if (amqp_queue_declare(conn_, channel_, B(name), 1, 0, 0, 0, amqp_empty_table)) return true;
  (void)Reply("queue.declare passive");
  return false;
}

std::optional<Fetched> AMQPPeer::Get(const std::string& queue, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // With no_ack the broker drops the message as it hands it over, so nothing has to be
    // acknowledged.
    amqp_rpc_reply_t r = amqp_basic_get(conn_, channel_, B(queue), /*no_ack=*/1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      (void)Reply("basic.get");
      return std::nullopt;
    }
    if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
      auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
      Fetched f;
      f.routing_key = S(ok->routing_key);
      amqp_message_t msg;
      // The get-ok is followed by the header and body frames, which must be read before the
      // channel serves another request.
      if (amqp_read_message(conn_, channel_, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
      f.body = S(msg.body);
      // An optional property holds a value only if its flag is set.
      if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) f.content_type = S(msg.properties.content_type);
      if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) f.delivery_mode = msg.properties.delivery_mode;
      amqp_destroy_message(&msg);
      amqp_maybe_release_buffers(conn_);
      return f;
    }
    amqp_maybe_release_buffers(conn_);
    // Tested after an attempt, so a limit of zero still asks the broker once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace mqtest
