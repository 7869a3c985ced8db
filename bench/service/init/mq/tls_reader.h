// Reference subscribers for comparing TLS libraries on the MQTT intake: a
// socket that is read in large blocks into a buffer of our own, and a TLS
// session of each library that takes its records from that buffer through
// the library's transport hooks. Every reader sees the same system calls
// (one poll, a 1 ms gathering pause and one large read when the buffer is
// empty), so the difference between two readers is the library's own work
// per record.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_load.h"

namespace tls_bench {

// A connected TCP socket with its receive buffer.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Connects to host:port (an IPv4 address); "" on success.
  std::string Connect(const std::string& addr);
  // Takes over a connected stream socket.
  void Adopt(int fd) { fd_ = fd; }
  // Copies up to `n` buffered bytes to `dst`, refilling the buffer first
  // when it is empty; 0 at the end of the stream, -1 on an error.
  long Pull(void* dst, std::size_t n);
  // Writes all of `n` bytes; -1 on an error.
  long Push(const void* src, std::size_t n);
  // With gathering on, an empty buffer is refilled after a 1 ms pause once
  // the socket is readable, so that one read takes what arrived meanwhile.
  void set_gather(bool on) { gather_ = on; }
  void Shutdown();

 private:
  bool Fill();
  int fd_ = -1;
  bool gather_ = false;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(256 * 1024);
  std::size_t pos_ = 0, end_ = 0;
};

// One library's session over a Socket.
class Session {
 public:
  virtual ~Session() = default;
  // Handshake, certificate chain verified against `ca_file` and the
  // certificate's name against `host`; "" on success, else the library's
  // own text for the failure.
  virtual std::string Handshake(Socket& sock, const std::string& ca_file, const std::string& host) = 0;
  // Decrypted bytes into `dst`, at most `n`; <= 0 at the end or on an error.
  virtual long Read(void* dst, std::size_t n) = 0;
  virtual long Write(const void* src, std::size_t n) = 0;
  // "TLS1.3 / TLS_AES_256_GCM_SHA384" or the like.
  virtual std::string Negotiated() = 0;
  // "OpenSSL 3.0.19" or the like: the library loaded at run time.
  virtual std::string Version() = 0;
};

// With `read_ahead`, OpenSSL asks its transport for up to 64 KiB at a time
// and frames the records in its own buffer; without, it asks for each
// record's header and then its body.
std::unique_ptr<Session> NewOpenSSL(bool read_ahead);
std::unique_ptr<Session> NewGnuTLS();   // nullptr when not built
std::unique_ptr<Session> NewWolfSSL();  // nullptr when not built
std::unique_ptr<Session> NewMbedTLS();  // nullptr when not built

// A subscriber at QoS 0 that reads blocks of up to 1 MiB from its session
// (or the plain socket) and counts the PUBLISH packets framed from them.
class Reader {
 public:
  ~Reader();
  // `session` may be null for plain TCP; "" on success.
  std::string Connect(const std::string& addr, const std::string& filter, std::unique_ptr<Session> session,
                      const std::string& ca_file, const std::string& host);
  void Start(bench_support::Counter& counter);
  Session* session() { return session_.get(); }

 private:
  long Read(void* dst, std::size_t n);
  bool WriteAll(const std::string& data);
  bool ReadPacket(std::string& out);
  Socket sock_;
  std::unique_ptr<Session> session_;
  std::string pending_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tls_bench
