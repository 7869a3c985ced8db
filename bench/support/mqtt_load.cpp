/*
 * Sends bursts of MQTT messages through a broker and measures how they come back. RunBursts arms
 * the Counter, the Publisher writes a buffer encoded beforehand, and the subscriber's own thread
 * calls Counter::Add until Wait sees the target reached or gives up. Prepare has to come before
 * RunBursts, because the burst size is the target, and the subscriber has to be subscribed before
 * the first burst. Both subscribers hold on to the Counter by reference or pointer, so it must
 * outlive them.
 */
#include "mqtt_load.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace bench_support {

using namespace std::chrono_literals;

void Counter::Reset(long target) {
  std::lock_guard lk(mu_);
  count_.store(0);
  target_ = target;
}

// Below the target this is a single atomic add without the lock. At the target the mutex is taken
// before notifying, so the wake-up cannot fall between a waiter's check of the count and its
// sleep.
void Counter::Add() {
  if (count_.fetch_add(1, std::memory_order_relaxed) + 1 >= target_) {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
}

// Returns at once if the target is already met; the result is below the target after a timeout and
// can exceed it when extra messages arrive.
long Counter::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return count_.load() >= target_; });
  return count_.load();
}

Publisher::~Publisher() {
  if (fd_ >= 0) {
    const unsigned char disconnect[] = {0xE0, 0x00};
    (void)!write(fd_, disconnect, sizeof disconnect);
    close(fd_);
  }
}

bool Publisher::Connect(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  // CONNECT: protocol "MQTT" level 4, clean session, keep-alive 60 s, empty client id.
  const unsigned char pkt[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 0};
  if (!WriteAll(std::string(reinterpret_cast<const char*>(pkt), sizeof pkt))) return false;
  unsigned char connack[4];
  std::size_t got = 0;
  // TCP may hand over the four CONNACK bytes in pieces, so reading goes on until all are there.
  while (got < sizeof connack) {
    ssize_t n = read(fd_, connack + got, sizeof connack - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return connack[0] == 0x20 && connack[3] == 0;
}

void Publisher::Prepare(const std::vector<std::string>& topics, const std::vector<std::string>& payloads, int n) {
  burst_.clear();
  n_ = n;
  for (int i = 0; i < n; ++i) {
    const std::string& topic = topics[static_cast<std::size_t>(i) % topics.size()];
    const std::string& body = payloads[static_cast<std::size_t>(i) % payloads.size()];
    // The 2 is the topic's length prefix; QoS 0 carries no packet id. A 10-byte topic with a
    // 300-byte payload gives 312, encoded low seven bits first: 312 % 128 = 56 with the
    // continuation bit is 0xB8, then 2 is 0x02.
    std::size_t rem = 2 + topic.size() + body.size();
    burst_.push_back(static_cast<char>(0x30));
    do {  // remaining length, variable-length encoding
      unsigned char b = rem % 128;
      rem /= 128;
      if (rem > 0) b |= 0x80;
      burst_.push_back(static_cast<char>(b));
    } while (rem > 0);
    burst_.push_back(static_cast<char>(topic.size() >> 8));
    burst_.push_back(static_cast<char>(topic.size() & 0xFF));
    burst_ += topic;
    burst_ += body;
  }
}

bool Publisher::Send() { return WriteAll(burst_); }

bool Publisher::WriteAll(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd_, data.data() + off, data.size() - off);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

RawSubscriber::~RawSubscriber() {
  stop_.store(true);
  // Shutting the socket down ends a read the thread is blocked in. The descriptor is closed only
  // after the join, so the thread never reads from a number that has been reused.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool RawSubscriber::Connect(const std::string& addr, const std::string& filter) {
  Publisher conn;  // the same CONNECT; the socket is taken over below
  if (!conn.Connect(addr)) return false;
  // conn is left with -1, so its destructor neither sends DISCONNECT nor closes the socket.
  std::swap(fd_, conn.fd_);
  std::string pkt;
  pkt.push_back(static_cast<char>(0x82));
  // Packet id, filter length, filter and QoS byte; one length byte holds up to 127, so the filter
  // may have at most 122 bytes.
  pkt.push_back(static_cast<char>(2 + 2 + filter.size() + 1));  // short filters only
  // The explicit length is needed because the literal starts with a NUL.
  pkt += std::string("\x00\x01", 2);
  pkt.push_back(static_cast<char>(filter.size() >> 8));
  pkt.push_back(static_cast<char>(filter.size() & 0xFF));
  pkt += filter;
  pkt.push_back(0);
  if (write(fd_, pkt.data(), pkt.size()) != static_cast<ssize_t>(pkt.size())) return false;
  unsigned char suback[5];
  std::size_t got = 0;
  while (got < sizeof suback) {
    ssize_t n = read(fd_, suback + got, sizeof suback - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // The last byte is the granted QoS; a refused subscription has 0x80 there.
  return suback[0] == 0x90 && suback[4] == 0;
}

void RawSubscriber::Start(Counter& counter) {
  thread_ = std::thread([this, &counter] {
    std::vector<unsigned char> buf(1 << 20);
    std::size_t have = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      ssize_t n = read(fd_, buf.data() + have, buf.size() - have);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      for (;;) {  // whole packets in the buffer
        if (have - pos < 2) break;
        std::size_t rem = 0, mult = 1, i = pos + 1;
        bool done = false;
        // The length field has at most four bytes, each adding seven bits: 0xB8 0x02 gives 56 + 2
        // * 128 = 312.
        for (; i < have && i < pos + 5; ++i) {
          rem += (buf[i] & 0x7Fu) * mult;
          mult *= 128;
          if (!(buf[i] & 0x80u)) {
            done = true;
            ++i;
            break;
          }
        }
        // An incomplete packet stays in the buffer until a later read brings the rest.
        if (!done || have - i < rem) break;
        if ((buf[pos] & 0xF0u) == 0x30u) counter.Add();
        pos = i + rem;
      }
      // Moves the unfinished tail to the front, where the next read appends to it.
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  });
}

RawMosquitto::~RawMosquitto() {
  if (!m_) return;
  // Disconnecting comes first, since the unforced loop stop waits for the network thread to end.
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

std::string RawMosquitto::Start(const std::string& addr, const std::string& filter, Counter& counter) {
  mosquitto_lib_init();
  counter_ = &counter;
  m_ = mosquitto_new(nullptr, true, this);
  if (!m_) return "mosquitto_new failed";
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Both callbacks are set before the network thread starts, so no message or SUBACK goes
  // unnoticed.
  mosquitto_message_callback_set(m_, [](struct mosquitto*, void* self, const struct mosquitto_message*) {
    static_cast<RawMosquitto*>(self)->counter_->Add();
  });
  mosquitto_subscribe_callback_set(m_, [](struct mosquitto*, void* self, int, int, const int*) {
    auto* r = static_cast<RawMosquitto*>(self);
    std::lock_guard lk(r->mu_);
    r->subscribed_ = true;
    r->cv_.notify_all();
  });
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  if (int rc = mosquitto_connect(m_, addr.substr(0, addr.rfind(':')).c_str(), port, 60); rc != MOSQ_ERR_SUCCESS)
    return mosquitto_strerror(rc);
  if (int rc = mosquitto_loop_start(m_); rc != MOSQ_ERR_SUCCESS) return mosquitto_strerror(rc);
  if (int rc = mosquitto_subscribe(m_, nullptr, filter.c_str(), 0); rc != MOSQ_ERR_SUCCESS)
    return mosquitto_strerror(rc);
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, 10s, [&] { return subscribed_; })) return "no SUBACK";
  return "";
}

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void RunBursts(benchmark::State& state, Publisher& pub, Counter& counter, const std::function<void()>& between) {
  long delivered = 0, sent = 0;
  double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) {
    // Arming before the send keeps early deliveries from being wiped by the reset.
    counter.Reset(pub.size());
    if (!pub.Send()) return state.SkipWithError("publisher write failed");
    long got = counter.Wait(30s);
    sent += pub.size();
    // Taken before the pause below, so stragglers still count as lost.
    delivered += got;
    // QoS 0 lets the broker drop; give stragglers a moment so that they do
    // not count into the next burst.
    if (got < pub.size()) std::this_thread::sleep_for(500ms);
    if (between) between();
  }
  double cpu = ProcessCPUSeconds() - cpu0;
  state.SetItemsProcessed(delivered);
  // For example, 0.5 s of CPU over 100000 messages gives 5; with nothing delivered the figure is
  // left out.
  if (delivered > 0) state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(delivered);
  state.counters["lost"] = static_cast<double>(sent - delivered);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}

}  // namespace bench_support
