/*
 * Connects an MQTT subscriber over plain TCP or TLS and counts the PUBLISH packets it receives on
 * a thread of its own. Socket owns the descriptor and the receive buffer, OpenSSLSession draws its
 * records from that buffer through a custom BIO, and Reader goes through its session when it has
 * one and straight to the Socket otherwise. Connect does the CONNECT and SUBSCRIBE exchange and
 * must succeed before Start. Bytes read past the SUBACK pass to the thread in pending_.
 */
#include "tls_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/init/mq/mqtt_packet.h"

namespace tls_bench {

namespace pkt = service::init::mq::mqttpkt;

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

std::string Socket::Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr) != 1) return "bad address " + addr;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return std::string("connect: ") + std::strerror(errno);
  return "";
}

bool Socket::Fill() {
  // The wait has no timeout, so a quiet connection blocks here until data arrives or Shutdown,
  // called from another thread, ends it.
  pollfd p{fd_, POLLIN, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  if (gather_) usleep(1000);
  for (;;) {
    ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

long Socket::Pull(void* dst, std::size_t n) {
  if (pos_ == end_ && !Fill()) return 0;
  // Hands out only what is buffered and may return less than n: with 3 bytes left, a request for 5
  // gets 3, and the next call refills.
  std::size_t k = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, k);
  pos_ += k;
  return static_cast<long>(k);
}

long Socket::Push(const void* src, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(src);
  for (std::size_t off = 0; off < n;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t w = send(fd_, p + off, n - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    off += static_cast<std::size_t>(w);
  }
  return static_cast<long>(n);
}

// Ends the traffic but leaves the descriptor open, so a thread blocked in poll wakes up while fd_
// stays valid until the destructor.
void Socket::Shutdown() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

// --- OpenSSL: a BIO of our own over the Socket's buffer --------------------

namespace {

BIO_METHOD* SocketBioMethod() {
  // Built on first use and kept for the life of the process, since BIO_get_new_index takes a new
  // type number at each call.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench socket");
    BIO_meth_set_read_ex(bm, [](BIO* b, char* dst, size_t n, size_t* got) -> int {
      long k = static_cast<Socket*>(BIO_get_data(b))->Pull(dst, n);
      // No retry flag is set, so OpenSSL takes the 0 as final instead of asking again, which fits
      // a Socket that blocks.
      if (k <= 0) return 0;
      *got = static_cast<size_t>(k);
      return 1;
    });
    BIO_meth_set_write_ex(bm, [](BIO* b, const char* src, size_t n, size_t* put) -> int {
      long k = static_cast<Socket*>(BIO_get_data(b))->Push(src, n);
      if (k < 0) return 0;
      *put = static_cast<size_t>(k);
      return 1;
    });
    // OpenSSL flushes its BIO during the handshake and takes 0 as a failure. Push sends at once,
    // so there is nothing to flush and success is reported.
    BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(bm, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

class OpenSSLSession : public Session {
 public:
  explicit OpenSSLSession(bool read_ahead) : read_ahead_(read_ahead) {}
  ~OpenSSLSession() override {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::string Handshake(Socket& sock, const std::string& ca_file, const std::string& host) override {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) return Err("CA file");
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (read_ahead_) {
      SSL_CTX_set_read_ahead(ctx_, 1);
      SSL_CTX_set_default_read_buffer_len(ctx_, 64 * 1024);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    BIO* bio = BIO_new(SocketBioMethod());
    BIO_set_data(bio, &sock);
    // One BIO serves both directions. The SSL object takes over its reference and frees it in
    // SSL_free, while the Socket stays the caller's.
    SSL_set_bio(ssl_, bio, bio);
    if (SSL_connect(ssl_) != 1) {
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) return X509_verify_cert_error_string(v);
      return Err("handshake");
    }
    return "";
  }
  long Read(void* dst, std::size_t n) override {
    size_t got = 0;
    if (SSL_read_ex(ssl_, dst, n, &got) != 1) return -1;
    return static_cast<long>(got);
  }
  long Write(const void* src, std::size_t n) override {
    size_t put = 0;
    if (SSL_write_ex(ssl_, src, n, &put) != 1) return -1;
    return static_cast<long>(put);
  }
  std::string Negotiated() override {
    return std::string(SSL_get_version(ssl_)) + " / " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
  }
  std::string Version() override { return OpenSSL_version(OPENSSL_VERSION); }

 private:
  static std::string Err(const char* what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::string(what) + ": " + buf;
  }
  bool read_ahead_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace

std::unique_ptr<Session> NewOpenSSL(bool read_ahead) { return std::make_unique<OpenSSLSession>(read_ahead); }

// --- the subscriber ----------------------------------------------------------

Reader::~Reader() {
  // The order matters: the flag stops the loop, the shutdown wakes a blocked read, and the join
  // keeps the thread from touching members about to be destroyed.
  stop_.store(true);
  sock_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

long Reader::Read(void* dst, std::size_t n) { return session_ ? session_->Read(dst, n) : sock_.Pull(dst, n); }

bool Reader::WriteAll(const std::string& data) {
  const char* p = data.data();
  for (std::size_t off = 0; off < data.size();) {
    long w = session_ ? session_->Write(p + off, data.size() - off) : sock_.Push(p + off, data.size() - off);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// The next whole packet's bytes, for the exchange before the counting.
bool Reader::ReadPacket(std::string& out) {
  char buf[4096];
  for (;;) {
    pkt::Packet p;
    auto r = pkt::Frame(pending_, p);
    if (r.result == pkt::Framed::kMalformed) return false;
    if (r.result == pkt::Framed::kPacket) {
      out = pending_.substr(0, r.used);
      // Bytes after the first packet stay in pending_: if one read brings a CONNACK and the start
      // of a SUBACK, the next call begins with that start.
      pending_.erase(0, r.used);
      return true;
    }
    long n = Read(buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Reader::Connect(const std::string& addr, const std::string& filter, std::unique_ptr<Session> session,
                            const std::string& ca_file, const std::string& host) {
  if (auto e = sock_.Connect(addr); !e.empty()) return e;
  session_ = std::move(session);
  if (session_)
    if (auto e = session_->Handshake(sock_, ca_file, host); !e.empty()) return e;
  std::string out;
  pkt::AppendConnect(out, {});
  if (!WriteAll(out)) return "CONNECT not written";
  std::string in;
  pkt::Packet p;
  if (!ReadPacket(in) || pkt::Frame(in, p).result != pkt::Framed::kPacket || p.type != pkt::Type::kConnack ||
      p.code != 0)
    return "no CONNACK";
  out.clear();
  pkt::AppendSubscribe(out, 1, filter);
  if (!WriteAll(out)) return "SUBSCRIBE not written";
  // A granted code of 0x80 is the MQTT refusal of the filter. The cast is needed because a signed
  // char would compare as -128.
  if (!ReadPacket(in) || pkt::Frame(in, p).result != pkt::Framed::kPacket || p.type != pkt::Type::kSuback ||
      p.granted.empty() || static_cast<unsigned char>(p.granted[0]) == 0x80)
    return "no SUBACK";
  return "";
}

void Reader::Start(bench_support::Counter& counter) {
  // Gathering is switched on only now, so the TLS handshake and the subscribe exchange run without
  // the added pause.
  sock_.set_gather(true);
  thread_ = std::thread([this, &counter] {
    std::vector<char> buf(1 << 20);
    std::size_t have = pending_.size();
    std::memcpy(buf.data(), pending_.data(), have);
    while (!stop_.load(std::memory_order_relaxed)) {
      long n = Read(buf.data() + have, buf.size() - have);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      for (;;) {
        pkt::Packet p;
        auto r = pkt::Frame(std::string_view(buf.data() + pos, have - pos), p);
        if (r.result == pkt::Framed::kMalformed) return;
        if (r.result == pkt::Framed::kNeedMore) break;
        if (p.type == pkt::Type::kPublish) counter.Add();
        pos += r.used;
      }
      // Moves an unfinished packet to the front so that the next read appends to it: with have at
      // 1000 and whole packets up to 900, the last 100 bytes are kept.
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  });
}

}  // namespace tls_bench
