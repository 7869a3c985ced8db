/*
 * Speaks just enough MQTT by hand to push messages through a broker and measure what receiving
 * them costs. A Publisher connects, encodes a burst once and can send it repeatedly, while a
 * RawSubscriber or RawMosquitto receives on a thread of its own and adds to a Counter. RunBursts
 * and RunPaced tie them together on the benchmark thread: reset the Counter, send, wait for the
 * target, then report CPU time, losses and rate. The subscriber must be running and the burst
 * prepared before either is called.
 */
#include "mqtt_load.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>

namespace bench_support {

using namespace std::chrono_literals;

// Call it before sending and with no earlier message still under way, since a late arrival would
// count toward the new target.
void Counter::Reset(long target) {
  std::lock_guard lk(mu_);
  count_.store(0);
  target_ = target;
}

// fetch_add returns the old value, hence the + 1. With a target of 1000 the first 999 calls touch
// only the atomic; from the thousandth on, each call also locks and notifies.
void Counter::Add() {
  if (count_.fetch_add(1, std::memory_order_relaxed) + 1 >= target_) {
    // Without the lock, the notification could fall between the waiter's check of the count and
    // its going to sleep, and be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
}

// The predicate covers a target reached before the wait began as well as spurious wake-ups. After
// a timeout the result is below the target, and the caller takes the difference as losses.
long Counter::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return count_.load() >= target_; });
  return count_.load();
}

Publisher::~Publisher() {
  if (fd_ >= 0) {
    // An MQTT DISCONNECT, so that the broker sees an orderly end; its result does not matter any
    // more.
    const unsigned char disconnect[] = {0xE0, 0x00};
    (void)!write(fd_, disconnect, sizeof disconnect);
    close(fd_);
  }
}

// Returns true only once the broker has accepted the session. On failure an opened socket stays in
// fd_, and the destructor closes it.
bool Publisher::Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  // inet_pton takes numeric addresses only, so a host name fails here.
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  // CONNECT: protocol "MQTT" level 4, clean session, keep-alive 60 s, empty client id.
  const unsigned char pkt[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 0};
  if (!WriteAll(std::string(reinterpret_cast<const char*>(pkt), sizeof pkt))) return false;
  unsigned char connack[4];
  std::size_t got = 0;
  // TCP may hand over the four bytes of the CONNACK in pieces; zero means the broker closed the
  // connection.
  while (got < sizeof connack) {
    ssize_t n = read(fd_, connack + got, sizeof connack - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // The packet type must be CONNACK and the return code zero, which means accepted.
  return connack[0] == 0x20 && connack[3] == 0;
}

// Replaces the previous burst. Both lists must be non-empty because their sizes are divisors; with
// 3 topics, packet 4 goes to topics[1].
void Publisher::Prepare(const std::vector<std::string>& topics, const std::vector<std::string>& payloads, int n) {
  burst_.clear();
  n_ = n;
  for (int i = 0; i < n; ++i) {
    const std::string& topic = topics[static_cast<std::size_t>(i) % topics.size()];
    const std::string& body = payloads[static_cast<std::size_t>(i) % payloads.size()];
    // The 2 is the topic's length field. QoS 0 packets carry no packet id.
    std::size_t rem = 2 + topic.size() + body.size();
    burst_.push_back(static_cast<char>(0x30));
    do {  // remaining length, variable-length encoding
      // Seven bits per byte, lowest first, with the top bit set while more follow: 200 becomes
      // 0xC8 (72 + 128) and then 0x01.
      unsigned char b = rem % 128;
      rem /= 128;
      if (rem > 0) b |= 0x80;
      burst_.push_back(static_cast<char>(b));
    } while (rem > 0);
    // Length with the high byte first, so a topic can have at most 65535 bytes.
    burst_.push_back(static_cast<char>(topic.size() >> 8));
    burst_.push_back(static_cast<char>(topic.size() & 0xFF));
    burst_ += topic;
    burst_ += body;
  }
}

// Leaves the burst as it is, so one Prepare serves any number of sends.
bool Publisher::Send() { return WriteAll(burst_); }

// A large burst seldom fits the socket buffer at once, so write may take only part and the loop
// goes on from there. After false, part of the data may already be sent.
bool Publisher::WriteAll(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd_, data.data() + off, data.size() - off);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// The order matters: shutdown wakes a reader blocked in Read, and join waits for it to leave. Only
// then may the TLS objects and the descriptor go, since the thread uses them until its end.
RawSubscriber::~RawSubscriber() {
  stop_.store(true);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

// Both branches return zero or less at the end of the stream or on an error, so callers need a
// single check.
long RawSubscriber::Read(unsigned char* buf, std::size_t len) {
  if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(len));
  return static_cast<long>(read(fd_, buf, len));
}

bool RawSubscriber::WriteAll(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    long w = ssl_ ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                  : static_cast<long>(write(fd_, data.data() + off, data.size() - off));
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// Goes through TCP, optional TLS, CONNECT and SUBSCRIBE in turn, and returns true only after the
// broker granted the subscription. Start may follow only then, as these replies are read here and
// not by the thread.
bool RawSubscriber::Connect(const std::string& addr, const std::string& filter, const std::string& ca_file) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (!ca_file.empty()) {
    // A TLS read that meets the end of a socket shut down under it answers
    // with an alert: a failed write, not a signal that ends the run.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) return false;
    // With SSL_VERIFY_PEER the handshake fails unless the broker's certificate chains to ca_file.
    // This and the read-ahead are set before SSL_new, which copies the context's settings.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_read_ahead(ctx_, 1);
    ssl_ = SSL_new(ctx_);
    // Ties the certificate to the address dialled; a valid certificate for another address is
    // refused.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), addr.substr(0, colon).c_str());
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;
  }
  const unsigned char connect[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 0};
  if (!WriteAll(std::string(reinterpret_cast<const char*>(connect), sizeof connect))) return false;
  unsigned char connack[4];
  for (std::size_t got = 0; got < sizeof connack;) {
    long n = Read(connack + got, sizeof connack - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  if (connack[0] != 0x20 || connack[3] != 0) return false;
  std::string pkt;
  pkt.push_back(static_cast<char>(0x82));
  // Packet id, filter length, filter and requested QoS: the filter a/# gives 8. One byte holds
  // lengths up to 127, so a filter may have at most 122 characters.
  pkt.push_back(static_cast<char>(2 + 2 + filter.size() + 1));  // short filters only
  // The explicit length is needed because the packet id 1 begins with a zero byte, which would end
  // a plain C string.
  pkt += std::string("\x00\x01", 2);
  pkt.push_back(static_cast<char>(filter.size() >> 8));
  pkt.push_back(static_cast<char>(filter.size() & 0xFF));
  pkt += filter;
  pkt.push_back(0);
  if (!WriteAll(pkt)) return false;
  unsigned char suback[5];
  for (std::size_t got = 0; got < sizeof suback;) {
    long n = Read(suback + got, sizeof suback - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // The last byte is the granted QoS; a refusal has 0x80 there.
  return suback[0] == 0x90 && suback[4] == 0;
}

// The thread keeps references to this object and to counter, so counter must outlive the
// subscriber.
void RawSubscriber::Start(Counter& counter) {
  thread_ = std::thread([this, &counter] {
    // Bytes 0 to have hold what is not parsed yet. A packet must fit the 1 MiB whole, because it
    // is counted only once complete.
    std::vector<unsigned char> buf(1 << 20);
    std::size_t have = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      long n = Read(buf.data() + have, buf.size() - have);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      for (;;) {  // whole packets in the buffer
        if (have - pos < 2) break;
        std::size_t rem = 0, mult = 1, i = pos + 1;
        bool done = false;
        // Reverses the length encoding of Prepare: 0xC8 0x01 gives 72 + 1 * 128 = 200. At most
        // four length bytes are read, and i ends on the first byte after them.
        for (; i < have && i < pos + 5; ++i) {
          rem += (buf[i] & 0x7Fu) * mult;
          mult *= 128;
          if (!(buf[i] & 0x80u)) {
            done = true;
            ++i;
            break;
          }
        }
        // The packet is still incomplete, so it stays in the buffer until the next read brings
        // more.
        if (!done || have - i < rem) break;
        // The high four bits are the packet type; the low ones are flags and do not matter for
        // counting.
        if ((buf[pos] & 0xF0u) == 0x30u) counter.Add();
        pos = i + rem;
      }
      // Moves the unfinished packet to the front to make room for the next read. The ranges may
      // overlap, which memcpy does not allow.
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  });
}

// Disconnecting first lets the network thread finish by itself, so loop_stop can join it without
// force. The client is destroyed last because that thread uses it.
RawMosquitto::~RawMosquitto() {
  if (!m_) return;
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

// An early return leaves m_ set, and the destructor cleans it up. Success means the SUBACK has
// arrived, so a load can start at once.
std::string RawMosquitto::Start(const std::string& addr, const std::string& filter, Counter& counter,
                                const std::string& ca_file) {
  mosquitto_lib_init();
  // Set before the network thread starts, since the message callback goes through this pointer.
  counter_ = &counter;
  // A null client id requires a clean session. Passing this lets the C callbacks, which cannot
  // capture, find their object.
  m_ = mosquitto_new(nullptr, true, this);
  if (!m_) return "mosquitto_new failed";
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_message_callback_set(m_, [](struct mosquitto*, void* self, const struct mosquitto_message*) {
    static_cast<RawMosquitto*>(self)->counter_->Add();
  });
  // Runs on the network thread, hence the lock around the flag that Start waits for.
  mosquitto_subscribe_callback_set(m_, [](struct mosquitto*, void* self, int, int, const int*) {
    auto* r = static_cast<RawMosquitto*>(self);
    std::lock_guard lk(r->mu_);
    r->subscribed_ = true;
    r->cv_.notify_all();
  });
  if (!ca_file.empty()) {
    if (int rc = mosquitto_tls_set(m_, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr); rc != MOSQ_ERR_SUCCESS)
      return mosquitto_strerror(rc);
  }
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  if (int rc = mosquitto_connect(m_, addr.substr(0, addr.rfind(':')).c_str(), port, 60); rc != MOSQ_ERR_SUCCESS)
    return mosquitto_strerror(rc);
  if (int rc = mosquitto_loop_start(m_); rc != MOSQ_ERR_SUCCESS) return mosquitto_strerror(rc);
  if (int rc = mosquitto_subscribe(m_, nullptr, filter.c_str(), 0); rc != MOSQ_ERR_SUCCESS)
    return mosquitto_strerror(rc);
  std::unique_lock lk(mu_);
  // Testing the flag also covers a SUBACK that came in before the wait began.
  if (!cv_.wait_for(lk, 10s, [&] { return subscribed_; })) return "no SUBACK";
  return "";
}

// Odd entries have 8192 added to DCSTATUS, even ones do not: entry 3 gives 8195, entry 4 gives 4.
// As i stays below 64, it never reaches that bit.
std::vector<std::string> DevicePayloads() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    out.push_back(R"({"modelId":"pump","nodeId":"pump-)" + std::to_string(i) +
                  R"(","fields":{"IA":12.5,"IB":12.25,"IC":12.75,"UA":380.1,"CC1":)" + std::to_string(1000 + i) +
                  R"(,"DCSTATUS":)" + std::to_string(i % 2 ? 8192 + i : i) +
                  R"(},"uid":"","time":0,"source":"gw-01","onlineType":""})");
  }
  return out;
}

// Covers all threads of the process, so only the difference between two calls tells what a load
// cost.
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The CPU time spans the whole loop, including between. A write error ends the benchmark without
// figures.
void RunBursts(benchmark::State& state, Publisher& pub, Counter& counter, const std::function<void()>& between) {
  long delivered = 0, sent = 0;
  double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) {
    // Must precede Send, or the first deliveries would be wiped from the count.
    counter.Reset(pub.size());
    if (!pub.Send()) return state.SkipWithError("publisher write failed");
    long got = counter.Wait(30s);
    sent += pub.size();
    delivered += got;
    // QoS 0 lets the broker drop; give stragglers a moment so that they do
    // not count into the next burst.
    if (got < pub.size()) std::this_thread::sleep_for(500ms);
    // An empty std::function, the default, would throw when called.
    if (between) between();
  }
  double cpu = ProcessCPUSeconds() - cpu0;
  state.SetItemsProcessed(delivered);
  // 0.5 s of CPU for 100'000 messages gives 5 µs each; the check avoids dividing by zero when
  // nothing arrived.
  if (delivered > 0) state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(delivered);
  state.counters["lost"] = static_cast<double>(sent - delivered);
  // kIsRate makes the library divide the count by the time it measured.
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}

namespace {

// Counts the calling thread only, so both readings in RunPaced must come from the thread that
// sends.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// The pace comes from the publisher's burst size; rate itself is only reported. For 20'000 a
// second over 5 seconds, a burst of 200 goes out in 500 slices, 100'000 messages in all.
void RunPaced(benchmark::State& state, Publisher& pub, Counter& counter, int rate, int seconds,
              const std::function<void()>& between) {
  const int per_slice = pub.size();
  const int slices = seconds * 100;
  long delivered = 0, sent = 0;
  double wall = 0;
  double cpu0 = ProcessCPUSeconds(), own0 = ThreadCPUSeconds();
  for (auto _ : state) {
    counter.Reset(static_cast<long>(per_slice) * slices);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < slices; ++i) {
      if (!pub.Send()) return state.SkipWithError("publisher write failed");
      // Each deadline is counted from t0, not from the previous send, so a slow write delays one
      // slice without shifting the later ones.
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(10'000LL * (i + 1)));
    }
    long got = counter.Wait(30s);
    // Taken before the pause for stragglers and before between, so neither lowers the rate.
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sent += static_cast<long>(per_slice) * slices;
    delivered += got;
    if (got < static_cast<long>(per_slice) * slices) std::this_thread::sleep_for(500ms);
    if (between) between();
  }
  // The sending (and waiting) thread's own CPU is the load's, not the subscriber's.
  double cpu = (ProcessCPUSeconds() - cpu0) - (ThreadCPUSeconds() - own0);
  state.SetItemsProcessed(delivered);
  if (delivered > 0) state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(delivered);
  state.counters["lost"] = static_cast<double>(sent - delivered);
  // Uses the wall time summed above instead of the library's own timing, which would include the
  // pause and between.
  state.counters["msgs_per_s"] = wall > 0 ? static_cast<double>(delivered) / wall : 0;
  state.counters["target_per_s"] = rate;
}

}  // namespace bench_support
