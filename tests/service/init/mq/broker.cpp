#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace mqtest {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The argument array points into the strings of `argv`, so these must stay unchanged during the
// call, and it needs the closing null. The program is looked up on PATH and inherits this
// process's environment. Returns -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* fa) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], fa, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released again before returning, so it is not reserved for the caller.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The test is a real connection, closed at once. Against a ConnectProbe it would use up the single
// connection that the probe serves.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string PrivateBroker::Start(const std::string& listener_conf) {
  char tmpl[] = "/tmp/mq-broker.XXXXXX";
  if (!mkdtemp(tmpl)) return "mkdtemp failed";
  dir_ = tmpl;
  port_ = FreePort();
  {
    // The enclosing block closes the stream, so the configuration is flushed before mosquitto is
    // spawned to read it.
    std::ofstream conf(dir_ + "/mosquitto.conf");
    // As the stack's brokers: run as this user, who can read the test's
    // certificates (mosquitto started by root otherwise drops to its own).
    const passwd* me = getpwuid(geteuid());
    if (me) conf << "user " << me->pw_name << "\n";
    // `listener_conf` follows the listener line so that its settings belong to that listener. Each
    // of its lines must end in a newline, or allow_anonymous would be joined to the last one.
    conf << "listener " << port_ << " 127.0.0.1\n" << listener_conf << "allow_anonymous true\npersistence false\n";
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = dir_ + "/mosquitto.log";
  // Order matters: descriptor 1 must be the log before it is duplicated onto 2.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> argv{"mosquitto", "-c", dir_ + "/mosquitto.conf"};
  pid_ = Spawn(argv, &fa);
  if (pid_ < 0) {
    argv[0] = "/usr/sbin/mosquitto";  // not on every PATH
    pid_ = Spawn(argv, &fa);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) return "cannot start mosquitto";
  for (int i = 0; i < 100; ++i) {
    if (Listening(port_)) return "";
    int st = 0;
    // A broker that ends early is noticed here instead of after the full wait. It is reaped by
    // this call, so pid_ is cleared to keep Kill from signalling a stale pid; dir_ stays, leaving
    // the log readable until Kill.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return "mosquitto exited during start-up; see " + log;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 100 rounds of 50 ms make the 5 s. The process is still running, and pid_ stays set so that
  // Kill can end it.
  return "mosquitto did not listen within 5 s";
}

// May be called repeatedly, as the destructor also does, because pid_ and dir_ are reset. The
// broker is reaped before its directory goes, and the log goes with it.
void PrivateBroker::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) {
    const unsigned char disconnect[] = {0xE0, 0x00};
    (void)!write(fd_, disconnect, sizeof disconnect);
    close(fd_);
  }
}

bool RawClient::Connect(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(port);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  // CONNECT: "MQTT" level 4, clean session, keep-alive 60 s, empty client id.
  const unsigned char pkt[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 0};
  if (!Send(std::string(reinterpret_cast<const char*>(pkt), sizeof pkt))) return false;
  unsigned char type = 0;
  std::string body;
  // The CONNACK body is a flags byte followed by the return code, where 0 means accepted.
  return ReadPacket(type, body, 5000) && type == 0x20 && body.size() == 2 && body[1] == 0;
}

bool RawClient::Subscribe(const std::string& filter) {
  std::string pkt;
  // Packet id, filter length, filter and QoS byte: "a/b" gives 2 + 2 + 3 + 1 = 8. The length is
  // sent as one byte, which holds at most 127, so a filter may have up to 122 bytes.
  std::size_t rem = 2 + 2 + filter.size() + 1;
  pkt.push_back(static_cast<char>(0x82));
  pkt.push_back(static_cast<char>(rem));  // filters used here are short
  pkt += std::string("\x00\x01", 2);      // packet id 1
  pkt.push_back(static_cast<char>(filter.size() >> 8));
  pkt.push_back(static_cast<char>(filter.size() & 0xFF));
  pkt += filter;
  pkt.push_back(0);  // QoS 0
  if (!Send(pkt)) return false;
  unsigned char type = 0;
  std::string body;
  // The SUBACK body is the two-byte packet id and one return code; 0 grants QoS 0.
  return ReadPacket(type, body, 5000) && type == 0x90 && body.size() == 3 && static_cast<unsigned char>(body[2]) == 0;
}

bool RawClient::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // write may accept only part of a large burst, so the loop continues from `off`.
    ssize_t w = write(fd_, bytes.data() + off, bytes.size() - off);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// Bytes beyond the first packet stay in buf_ for the next call. The timeout applies to each wait
// for data, not to the whole packet; false means time-out, error or a closed connection.
bool RawClient::ReadPacket(unsigned char& type, std::string& body, int timeout_ms) {
  for (;;) {
    // A whole packet in the buffer?
    if (buf_.size() >= 2) {
      std::size_t rem = 0, mult = 1, i = 1;
      bool complete_len = false;
      // Seven bits per byte, lowest group first, high bit for "more follows": 0xC8 0x01 gives 72 +
      // 1 * 128 = 200, and `i` ends at 3, the start of the body.
      for (; i < buf_.size() && i <= 4; ++i) {
        auto b = static_cast<unsigned char>(buf_[i]);
        rem += (b & 0x7F) * mult;
        mult *= 128;
        if (!(b & 0x80)) {
          complete_len = true;
          ++i;
          break;
        }
      }
      if (complete_len && buf_.size() >= i + rem) {
        // The low four bits are flags; dropping them lets a PUBLISH match 0x30 whatever its QoS or
        // retain bit.
        type = static_cast<unsigned char>(buf_[0]) & 0xF0;
        body.assign(buf_, i, rem);
        buf_.erase(0, i + rem);
        return true;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

long RawClient::CountPublishes(std::chrono::milliseconds idle) {
  long n = 0;
  unsigned char type = 0;
  std::string body;
  while (ReadPacket(type, body, static_cast<int>(idle.count())))
    if (type == 0x30) ++n;
  return n;
}

std::string EncodeBurst(const std::string& topic, const std::string& payload, int n) {
  std::string one;
  // QoS 0 packets carry no packet id. A 3-byte topic and 195-byte payload give 200, encoded below
  // as 0xC8 0x01, so one packet takes 203 bytes.
  std::size_t rem = 2 + topic.size() + payload.size();
  one.push_back(static_cast<char>(0x30));
  do {  // remaining length, variable-length encoding
    unsigned char b = rem % 128;
    rem /= 128;
    if (rem > 0) b |= 0x80;
    one.push_back(static_cast<char>(b));
  } while (rem > 0);
  one.push_back(static_cast<char>(topic.size() >> 8));
  one.push_back(static_cast<char>(topic.size() & 0xFF));
  one += topic;
  one += payload;
  std::string out;
  out.reserve(one.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += one;
  return out;
}

ConnectProbe::ConnectProbe(std::string answer, std::string later, std::chrono::milliseconds delay) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(0);
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen(listen_, 4);
  // The socket already listens, so a client can connect as soon as the constructor returns.
  // Starting the thread in the body also ensures that the mutex, condition variable and flag exist
  // before it uses them.
  thread_ = std::thread([this, answer = std::move(answer), later = std::move(later), delay] {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return;
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string buf;
    char chunk[4096];
    std::string packet;
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 20000) <= 0) break;
      ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t rem = 0, mult = 1, i = 1;
      bool have = false;
      for (; i < buf.size() && i <= 4; ++i) {
        auto b = static_cast<unsigned char>(buf[i]);
        rem += (b & 0x7F) * mult;
        mult *= 128;
        if (!(b & 0x80)) {
          have = true;
          ++i;
          break;
        }
      }
      if (have && buf.size() >= i + rem) {
        packet = buf.substr(i, rem);
        break;
      }
    }
    (void)!write(c, answer.data(), answer.size());
    {
      // From here the destructor owns the connection, which therefore stays open after the thread
      // ends. The answer was written first, so a caller woken here knows the write was already
      // attempted.
      std::lock_guard lk(mu_);
      conn_ = c;
      connect_ = packet;
      done_ = true;
      cv_.notify_all();
    }
    if (later.empty()) return;
    std::this_thread::sleep_for(delay);
    (void)!write(c, later.data(), later.size());
  });
}

ConnectProbe::~ConnectProbe() {
  if (thread_.joinable()) {
    // Wakes a thread still waiting for a client; its accept then fails and it returns. The join
    // precedes both closes because the thread uses these descriptors, and it waits out a pending
    // `delay`.
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
  }
  if (conn_ >= 0) close(conn_);
  if (listen_ >= 0) close(listen_);
}

std::string ConnectProbe::Connect(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return done_; });
  return connect_;
}

Child::Child(const std::vector<std::string>& argv) {
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0) return;
  if (pipe2(e, O_CLOEXEC) != 0) {
    close(o[0]);
    close(o[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  pid_ = Spawn(argv, &fa);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the pipes would never report end of file after the
  // child exits.
  close(o[1]);
  close(e[1]);
  out_ = o[0];
  err_ = e[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void Child::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  // Any event counts, not just POLLIN, so that output left behind a hang-up is still read. At end
  // of file read returns 0 and nothing is added.
  if (fds[0].revents) {
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) out_buf_.append(buf, static_cast<size_t>(n));
  }
  if (fds[1].revents) {
    ssize_t n = read(err_, buf, sizeof buf);
    if (n > 0) err_buf_.append(buf, static_cast<size_t>(n));
  }
}

// Searches everything collected so far, so text that arrived earlier matches at once. Nothing is
// consumed, and Finish still returns it.
bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (out_buf_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (waitpid(pid_, nullptr, WNOHANG) != 0) {  // ended, or gone
      Pump(0);
      return out_buf_.find(text) != std::string::npos;
    }
    Pump(50);
  }
  return true;
}

ChildResult Child::Finish(std::chrono::milliseconds limit) {
  ChildResult r;
  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    // Reading while waiting keeps the child from blocking on a full pipe and never ending.
    Pump(20);
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      r.exited = WIFEXITED(st);
      // Exit code 3 gives 3; death by SIGKILL gives -9 with `exited` false. After a time-out both
      // fields keep their defaults.
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      break;
    }
  }
  // Drain what is left in the pipes.
  for (int i = 0; i < 50; ++i) {
    size_t before = out_buf_.size() + err_buf_.size();
    Pump(10);
    if (out_buf_.size() + err_buf_.size() == before) break;
  }
  r.out = out_buf_;
  r.err = err_buf_;
  return r;
}

}  // namespace mqtest
