// Runs the real `status` binary: command line, configuration failures and the
// stop-signal loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_taos.h"
#include "service/context/context.h"
#include "service/init/mq/mq.h"
#include "testing/env.h"
#include "testing/proxy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One run of the binary with its standard output and error collected.
class Child {
 public:
  struct Spawn {
    std::vector<std::string> args;
    fs::path cwd;
    std::vector<int> blocked;      // signals blocked (and so held) from the start
    std::vector<std::string> env;  // "NAME=value" added to the test's environment
    // Standard error (and output, when both) named by JOURNAL_STREAM, as
    // systemd names the journal's stream it connects a unit to.
    bool journal_stderr = false;
    bool stdout_is_stderr = false;  // one pipe for both
  };

  explicit Child(const Spawn& s) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, s.stdout_is_stderr ? err[1] : out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, s.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : s.blocked) sigaddset(&mask, sig);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> argv_s = {STATUS_BINARY};
    argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = s.env;
    if (s.journal_stderr) {
      struct stat st {};
      if (::fstat(err[1], &st) != 0) throw std::runtime_error("fstat");
      env_s.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) {
      const std::string_view entry = *e;
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& mine : env_s) replaced = replaced || mine.rfind(name, 0) == 0;
      if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, STATUS_BINARY, &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }

  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Waits until standard error (or output) holds `text`; false on time-out.
  bool WaitErr(const std::string& text, Clock::duration timeout = 10s) { return WaitIn(err_, text, timeout); }
  bool WaitOut(const std::string& text, Clock::duration timeout = 10s) { return WaitIn(out_, text, timeout); }

  // The exit status, or -1 when the process did not end in time (it is then
  // killed) or ended by a signal.
  int Wait(Clock::duration timeout = 10s) {
    auto until = Clock::now() + timeout;
    int st = 0;
    while (Clock::now() < until) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  bool Running() {
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }

  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  bool WaitIn(const std::string& buf, const std::string& text, Clock::duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return buf.find(text) != std::string::npos; });
  }

  void Read(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard lk(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread reader_;
};

const std::string kVersion = STATUS_EXPECTED_VERSION;

// A configuration the service starts on: every client points at the local
// stack. Empty when the stack is not running (the test has then failed).
std::string Runnable(const std::string& log_section = "[Log]\nLevel = 4\nFormat = \"text\"\nOutput = \"stderr\"\n") {
  REQUIRE_SERVER(mqtt, "STATUS_TEST_MQTT_ADDR"){};
  REQUIRE_SERVER(redis, "STATUS_TEST_REDIS_ADDR"){};
  REQUIRE_SERVER(mongo, "STATUS_TEST_MONGO_URI"){};
  REQUIRE_SERVER(influx, "STATUS_TEST_INFLUX_URL"){};
  auto colon = mqtt.rfind(':');
  return "RunMode = \"debug\"\nYJID = \"y\"\nTYMModelID = \"m\"\nProjectId = \"p\"\n" + log_section +
         "[Mongo]\nAddr = \"" + mongo + "\"\n" + "[Redis]\nAddrs = [\"" + redis + "\"]\n" + "[MQTT]\nHost = \"" +
         mqtt.substr(0, colon) + "\"\nPort = " + mqtt.substr(colon + 1) + "\n" +
         "[TSDB]\nDBType = \"INFLUX\"\nDBName = \"status\"\n[TSDB.Influx]\nProtocol = \"http\"\nAddr = \"" + influx +
         "\"\n";
}

class StatusProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The document-store driver sets itself up when it is loaded, before
    // main, and makes a shared-memory file named after the process id for
    // its counters. A process killed earlier on this machine may have left
    // one under a number the kernel hands out again; the driver then warns
    // on stderr. The children start without those counters, so that what
    // they print is their own.
    ::setenv("MONGOC_DISABLE_SHM", "1", 1);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/status-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }
  Child::Spawn In(std::vector<std::string> args, std::vector<int> blocked = {}) {
    return {std::move(args), dir_, std::move(blocked)};
  }
  fs::path dir_;
};

TEST_F(StatusProcess, VersionFlagPrintsTheVersionLine) {
  for (const char* flag : {"--version", "-v"}) {
    Child c(In({flag}));
    EXPECT_EQ(c.Wait(), 0) << flag;
    EXPECT_EQ(c.Out(), "status version " + kVersion + "\n") << flag;
    EXPECT_EQ(c.Err(), "") << flag;
  }
}

TEST_F(StatusProcess, HelpFlagAndCommandShowThePageWithoutReadingTheConfiguration) {
  // No configuration in the working directory: starting would fail.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"h"}, {"-c", "./x/none.toml", "--help"}}) {
    Child c(In(args));
    EXPECT_EQ(c.Wait(), 0) << args[0];
    std::string out = c.Out();
    for (const std::string& want :
         {std::string("status"), std::string("Kelvra状态服务"), kVersion, std::string("--conf"), std::string("-c"),
          std::string("配置文件(.json,.yaml,.toml)"), std::string("./configs/config.toml"), std::string("--help"),
          std::string("--version")})
      EXPECT_NE(out.find(want), std::string::npos) << args[0] << " lacks " << want << " in\n" << out;
    EXPECT_EQ(c.Err(), "") << args[0];
  }
}

// A command line that does not parse: the usage text and the parser's
// message on standard error, status 2, nothing started.
TEST_F(StatusProcess, BadUsagePrintsHelpLogsTheErrorAndEndsWithTwo) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"-c"}, {"extra-argument"}, {"check", "--bogus"}}) {
    Child c(In(args));
    EXPECT_EQ(c.Wait(), 2) << args[0];
    EXPECT_EQ(c.Out(), "") << args[0];
    std::string err = c.Err();
    EXPECT_EQ(err.rfind("Incorrect Usage. ", 0), 0u) << err;
    EXPECT_NE(err.find("Kelvra状态服务"), std::string::npos) << err;
    EXPECT_NE(err.find("level=error"), std::string::npos) << err;
    EXPECT_NE(err.find("tag=__main__"), std::string::npos) << err;
    EXPECT_NE(err.find("version=" + kVersion), std::string::npos) << err;
    EXPECT_EQ(err.find("服务启动"), std::string::npos) << err;
    // The parser's message is both printed and logged.
    std::string message = err.substr(17, err.find('\n') - 17);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(err.find("msg=\"" + message), std::string::npos) << message << " / " << err;
  }
}

TEST_F(StatusProcess, MissingConfigurationEndsWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "Fatal error config file:  config file \"config\" not found"},  // default ./configs/config.toml
      {{"-c", "./elsewhere/app.yaml"}, "Fatal error config file:  config file \"app\" not found"},
      {{"--conf", "app.toml"}, "Fatal error config file:  config file \"app\" not found; tried "},
      {{"--conf=./other/config"}, "Fatal error config file:  config file \"./other/config\" has no extension"},
  };
  Write("other/config", "RunMode = \"debug\"\n");
  for (const auto& c : cases) {
    Child child(In(c.args));
    EXPECT_EQ(child.Wait(), 1) << c.message;
    std::string err = child.Err();
    EXPECT_TRUE(std::regex_search(err, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "))) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(child.Out(), "");
  }
}

TEST_F(StatusProcess, UndecodableConfigurationEndsWithStatusOne) {
  // Reaching the decode error shows the file was found: by the default path,
  // and by a bare name (`status -c config.toml`) in the working directory.
  Write("configs/config.toml", "[Log]\nLevel = \"loud\"\n");
  Write("config.toml", "[Log]\nLevel = \"loud\"\n");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"-c", "config.toml"}}) {
    Child c(In(args));
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Err().find("unable to decode into struct:  1 error(s) decoding:"), std::string::npos) << c.Err();
  }
}

TEST_F(StatusProcess, StartUpErrorIsLoggedAndEndsWithStatusOne) {
  // The log file writer refuses both retention limits at once.
  Write("configs/config.toml", "RunMode = \"debug\"\n[Log]\nLevel = 4\nOutput = \"file\"\nOutputFile = \"" +
                                   (dir_ / "log/status.log").string() +
                                   "\"\nRotationTime = 60\nMaxAge = 5\nRotationCount = 3\n");
  Child child(In({}));
  EXPECT_EQ(child.Wait(), 1);
  std::string err = child.Err();
  EXPECT_NE(err.find("服务启动"), std::string::npos) << err;
  EXPECT_NE(err.find("level=error msg=\"options MaxAge and RotationCount cannot be both set\" tag=__main__ version=" +
                     kVersion),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
}

// Redis over TLS as the ACL user: the service starts on the verified
// connection; with a CA that did not sign the server's certificate the start
// fails with a line naming the cause, and the password shows nowhere.
TEST_F(StatusProcess, RedisOverTlsStartsVerifiedOrFailsNamingTheCause) {
  REQUIRE_SERVER(tls_redis, "STATUS_TEST_REDIS_TLS_ADDR");
  REQUIRE_SERVER(tls_dir, "STATUS_TEST_TLS_DIR");
  REQUIRE_SERVER(user, "STATUS_TEST_REDIS_ACL_USER");
  const std::string name = user.substr(0, user.find(':')), password = user.substr(user.find(':') + 1);
  auto config = [&](const std::string& ca) {
    return std::regex_replace(Runnable(), std::regex("\\[Redis\\]\nAddrs = \\[[^\n]*\n"),
                              "[Redis]\nAddrs = [\"" + tls_redis + "\"]\nUsername = \"" + name + "\"\nPassword = \"" +
                                  password + "\"\nTLS = true\nTLSCAFile = \"" + tls_dir + "/" + ca + "\"\n");
  };
  {
    Write("configs/config.toml", config("ca.pem"));
    ASSERT_FALSE(HasFatalFailure());
    Child child(In({}));
    ASSERT_TRUE(child.WaitErr("服务启动")) << child.Err();
    ::kill(child.pid(), SIGTERM);
    ASSERT_TRUE(child.WaitErr("服务退出")) << child.Err();
    child.Wait();
    EXPECT_EQ(child.Err().find("Redis客户端Ping错误"), std::string::npos) << child.Err();
  }
  Write("configs/config.toml", config("other-ca.pem"));
  Child child(In({}));
  EXPECT_EQ(child.Wait(), 1) << child.Err();
  const std::string err = child.Err();
  EXPECT_NE(err.find("level=error msg=\"Redis客户端Ping错误: tls handshake with " + tls_redis +
                     ": certificate verify failed: the server's certificate is not signed by a CA in "
                     "Redis.TLSCAFile (self-signed certificate in certificate chain)\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
  EXPECT_EQ(err.find(password), std::string::npos) << err;
  EXPECT_EQ(child.Out().find(password), std::string::npos);
}

// The cause of a failed start reaches standard error once, whatever the
// Log section says: a level that writes no errors, output to standard
// output (a pipe of its own, or the same file as standard error), to a file,
// in JSON. The status is 1.
TEST_F(StatusProcess, FailedStartShowsItsCauseOnStandardErrorOnce) {
  std::string base = Runnable("");
  ASSERT_FALSE(HasFatalFailure());
  // Redis refuses: the start fails after logging is configured.
  const std::string dead = "127.0.0.1:" + std::to_string(testing_env::ClosedPort());
  base = std::regex_replace(base, std::regex("\\[Redis\\]\nAddrs = \\[\"[^\"]+\"\\]"),
                            "[Redis]\nAddrs = [\"" + dead + "\"]");
  const std::string cause = "Redis客户端Ping错误: dial tcp " + dead;
  struct Case {
    std::string name, log;
    bool same_file;
    int in_out;  // times the cause is on standard output
  } cases[] = {
      {"level unset", "", false, 0},
      {"level 0 to stdout", "[Log]\nLevel = 0\nOutput = \"stdout\"\n", false, 0},
      {"level 4 to stderr", "[Log]\nLevel = 4\nOutput = \"stderr\"\n", false, 0},
      {"level 4 to stdout", "[Log]\nLevel = 4\nOutput = \"stdout\"\n", false, 1},
      {"level 4 to stdout, the same file", "[Log]\nLevel = 4\nOutput = \"stdout\"\n", true, 0},
      {"level 4 to a file, JSON",
       "[Log]\nLevel = 4\nFormat = \"json\"\nOutput = \"file\"\nOutputFile = \"" + (dir_ / "log/s.log").string() +
           "\"\nRotationTime = 60\n",
       false, 0},
  };
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("configs/config.toml", base + c.log);
    Child::Spawn spawn = In({});
    spawn.stdout_is_stderr = c.same_file;
    Child child(spawn);
    EXPECT_EQ(child.Wait(), 1) << child.Err();
    EXPECT_EQ(count(child.Err(), cause), 1) << child.Err();
    EXPECT_EQ(count(child.Out(), cause), c.in_out) << child.Out();
  }
  // The file got it too, as configured.
  std::string logged;
  for (const auto& e : fs::directory_iterator(dir_ / "log")) {
    if (e.is_symlink()) continue;  // the link to the current file
    std::ifstream in(e.path());
    logged += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(logged.find("\"level\":\"error\""), std::string::npos) << logged;
  EXPECT_EQ(count(logged, cause), 1) << logged;
}

TEST_F(StatusProcess, StopSignalsEndTheServiceWithStatusZero) {
  Write("configs/config.toml", Runnable());
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    int sig;
    std::string name;
  } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(In({}));
    const std::string start =
        "服务启动，运行模式：debug，版本号：" + kVersion + "，进程号：" + std::to_string(child.pid());
    ASSERT_TRUE(child.WaitErr(start)) << child.Err();
    // Lines of the root context carry its tag and the version.
    EXPECT_TRUE(std::regex_search(child.Err(), std::regex("level=info msg=\"" + start + "\" tag=__main__ version=" +
                                                          std::regex_replace(kVersion, std::regex("\\."), "\\."))))
        << child.Err();
    auto sent = Clock::now();
    ::kill(child.pid(), c.sig);
    ASSERT_TRUE(child.WaitErr("服务退出")) << child.Err();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_GE(Clock::now() - sent, 900ms);  // the one-second pause after the last line
    std::string err = child.Err();
    auto got = err.find("接收到信号[" + c.name + "]");
    ASSERT_NE(got, std::string::npos) << err;
    EXPECT_LT(got, err.find("服务退出"));
  }
}

TEST_F(StatusProcess, HangupIsLoggedAndTheServiceKeepsRunning) {
  Write("configs/config.toml", Runnable());
  ASSERT_FALSE(HasFatalFailure());
  Child child(In({}));
  ASSERT_TRUE(child.WaitErr("服务启动")) << child.Err();
  for (int i = 0; i < 2; ++i) {
    ::kill(child.pid(), SIGHUP);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(child.WaitErr("接收到信号[hangup]")) << child.Err();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.Err().find("服务退出"), std::string::npos);
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  std::string err = child.Err();
  EXPECT_NE(err.find("接收到信号[interrupt]"), std::string::npos) << err;
  EXPECT_LT(err.find("接收到信号[hangup]"), err.find("接收到信号[interrupt]"));
}

TEST_F(StatusProcess, SignalDuringStartUpIsHeldUntilStartUpHasFinished) {
  Write("configs/config.toml", Runnable());
  ASSERT_FALSE(HasFatalFailure());
  // The interrupt is pending before the program's first instruction.
  Child child(In({}, {SIGINT}));
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  std::string err = child.Err();
  auto start = err.find("服务启动");
  auto got = err.find("接收到信号[interrupt]");
  ASSERT_NE(start, std::string::npos) << err;
  ASSERT_NE(got, std::string::npos) << err;
  EXPECT_LT(start, got);
  EXPECT_NE(err.find("服务退出"), std::string::npos);
}

TEST_F(StatusProcess, PrintConfigWritesTheMaskedRecordToStandardOutput) {
  Write("c/app.yaml", R"(
RunMode: release
PrintConfig: true
Log: {Level: 4, Output: stderr}
Mongo: {Addr: "mongodb://admin:topsecret@127.0.0.1:27017/"}
Redis: {Password: redis-pw}
)");
  Child child(In({"-c", "./c/app.yaml"}));
  ASSERT_TRUE(child.WaitErr("服务启动，运行模式：release")) << child.Err();
  // The record is printed before the start fails on it (no TYMModelID).
  EXPECT_EQ(child.Wait(), 1);
  std::string out = child.Out();
  EXPECT_EQ(out.rfind("{\n \"RunMode\": \"release\",\n \"PrintConfig\": true,", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.find("mongodb://admin:******@127.0.0.1:27017/"), std::string::npos) << out;
  EXPECT_EQ(out.find("topsecret"), std::string::npos);
  EXPECT_EQ(out.find("redis-pw"), std::string::npos);
}

TEST_F(StatusProcess, LoggingSettingsApplyAfterTheStartLine) {
  // The start line uses the initial settings (text form, standard error);
  // later lines follow the Log section (JSON on standard output here).
  Write("configs/config.toml", Runnable("[Log]\nLevel = 4\nFormat = \"json\"\nOutput = \"stdout\"\n"));
  ASSERT_FALSE(HasFatalFailure());
  Child child(In({}));
  ASSERT_TRUE(child.WaitErr("服务启动")) << child.Err();
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(child.Err().find("level=info msg=\"服务启动"), std::string::npos) << child.Err();
  std::string out = child.Out();
  EXPECT_NE(out.find(R"("msg":"接收到信号[interrupt]")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("msg":"服务退出")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("tag":"__main__")"), std::string::npos) << out;
}

// An MQTT 3.1.1 broker that accepts the connection and refuses every
// subscription (return code 0x80): the local broker grants every filter, so
// only a broker of the test's own can refuse one. Given another return code
// (0x01: granted with QoS 1) it grants them instead, 300 ms after they came
// (what a client does before the answer shows); either way it tells when it
// first answered a subscription.
class RefusingBroker {
 public:
  explicit RefusingBroker(unsigned char suback = 0x80) : suback_(suback) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("broker socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingBroker() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  int refused() const { return refused_.load(); }
  // Set just before the first answer to a subscription was written.
  std::optional<Clock::time_point> answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

 private:
  static bool ReadFull(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // One client at a time: the service keeps one connection.
      for (;;) {
        unsigned char type = 0, b = 0;
        if (!ReadFull(fd, &type, 1)) break;
        std::size_t length = 0;
        for (int shift = 0; ReadFull(fd, &b, 1); shift += 7) {
          length |= static_cast<std::size_t>(b & 0x7f) << shift;
          if ((b & 0x80) == 0) break;
        }
        std::vector<unsigned char> body(length);
        if (length > 0 && !ReadFull(fd, body.data(), length)) break;
        std::vector<unsigned char> reply;
        switch (type >> 4) {
          case 1: reply = {0x20, 0x02, 0x00, 0x00}; break;  // CONNECT -> CONNACK accepted
          case 8:                                           // SUBSCRIBE -> SUBACK failure
            reply = {0x90, 0x03, body[0], body[1], suback_};
            if (suback_ == 0x80) ++refused_;
            if (suback_ != 0x80) std::this_thread::sleep_for(300ms);
            {
              std::lock_guard lk(mu_);
              if (!answered_) answered_ = Clock::now();
            }
            break;
          case 10: reply = {0xb0, 0x02, body[0], body[1]}; break;  // UNSUBSCRIBE -> UNSUBACK
          case 12: reply = {0xd0, 0x00}; break;                    // PINGREQ -> PINGRESP
          case 3:                                                  // PUBLISH: acknowledge QoS 1
            if ((type & 0x06) == 0x02) {
              std::size_t id = 2 + (static_cast<std::size_t>(body[0]) << 8 | body[1]);
              reply = {0x40, 0x02, body[id], body[id + 1]};
            }
            break;
          default: break;
        }
        if (!reply.empty() && ::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
        if ((type >> 4) == 14) break;  // DISCONNECT
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> refused_{0};
  const unsigned char suback_;
  std::mutex mu_;
  std::optional<Clock::time_point> answered_;
  std::thread thread_;
};

TEST_F(StatusProcess, RefusedDataSubscriptionIsLoggedAndTheServiceRunsOn) {
  RefusingBroker broker;
  std::string config = Runnable();
  ASSERT_FALSE(HasFatalFailure());
  config =
      std::regex_replace(config, std::regex("\nPort = [0-9]+\n"), "\nPort = " + std::to_string(broker.port()) + "\n");
  Write("configs/config.toml", config);
  Child child(In({}));
  ASSERT_TRUE(child.WaitErr("level=error msg=\"订阅数据主题失败:")) << child.Err();
  // One line, with the transport's error and the root context's tag.
  std::smatch m;
  const std::string err = child.Err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("level=error msg=\"订阅数据主题失败:([^\"]+)\" tag=__main__")))
      << err;
  EXPECT_EQ(err.find("订阅数据主题失败:", m.position(0) + m.length(0)), std::string::npos);
  EXPECT_EQ(broker.refused(), 1);
  // Start-up went on: the service waits for its stop signal.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(child.Running());
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(child.Err().find("服务退出"), std::string::npos) << child.Err();
}

// The service manager's end of the notification protocol (systemd's
// NOTIFY_SOCKET): a datagram socket of the test's own that collects what
// the service reports, in order.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
    path_.copy(addr.sun_path, path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("notify bind");
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  // NOTIFY_SOCKET for the child, and a watchdog of `watchdog_usec`.
  std::vector<std::string> Env(long watchdog_usec) const {
    return {"NOTIFY_SOCKET=" + path_, "WATCHDOG_USEC=" + std::to_string(watchdog_usec)};
  }
  // Waits until `state` has been reported `times` times; false on time-out.
  bool WaitFor(const std::string& state, std::size_t times = 1, Clock::duration timeout = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return CountLocked(state) >= times; });
  }
  std::size_t Count(const std::string& state) {
    std::lock_guard lk(mu_);
    return CountLocked(state);
  }
  std::vector<std::string> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  // When `state` was first received.
  std::optional<Clock::time_point> FirstAt(const std::string& state) {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < states_.size(); ++i)
      if (states_[i] == state) return at_[i];
    return std::nullopt;
  }

 private:
  std::size_t CountLocked(const std::string& state) const {
    return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), state));
  }
  void Read() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const auto now = Clock::now();
      std::lock_guard lk(mu_);
      states_.emplace_back(buf, static_cast<std::size_t>(n));
      at_.push_back(now);
      cv_.notify_all();
    }
  }
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
  std::vector<Clock::time_point> at_;
  std::thread reader_;
};

// Under a service manager: "READY=1" once the data subscription is up (a
// data message published the moment it arrives is announced), "WATCHDOG=1"
// while the flush ticks run, and "STOPPING=1" once a stop signal starts the
// last flush, not before.
TEST_F(StatusProcess, ServiceManagerIsToldReadyWatchdogAndStopping) {
  Write("configs/config.toml", Runnable());
  ASSERT_FALSE(HasFatalFailure());
  REQUIRE_SERVER(mqtt, "STATUS_TEST_MQTT_ADDR");
  service::config::MQTT qc;
  qc.Host = mqtt.substr(0, mqtt.rfind(':'));
  qc.Port = std::stoi(mqtt.substr(mqtt.rfind(':') + 1));
  auto built = service::init::mq::NewMQ(service::config::MQ{}, qc, service::config::RabbitMQ{});
  ASSERT_TRUE(built) << built.error().Text();
  auto [bus, bus_cleanup] = std::move(*built);
  // Closed on every path out of the test.
  struct Closer {
    service::errors::CleanupFunc f;
    ~Closer() {
      if (f) f();
    }
  } closer{bus_cleanup};
  const std::string project = "notify" + std::to_string(::getpid());
  const std::string asset = "a1";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> announced;
  ASSERT_TRUE(bus->Consume(service::context::Context::Background().WithTimeout(5s), {"node", project, asset}, 3,
                           [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
                             std::lock_guard lk(mu);
                             announced.push_back(payload);
                             cv.notify_all();
                           }));

  NotifySocket manager(dir_ / "notify");
  Child::Spawn spawn = In({});
  spawn.env = manager.Env(2000000);
  Child child(spawn);
  ASSERT_TRUE(manager.WaitFor("READY=1", 1, 30s)) << child.Err();
  ASSERT_TRUE(bus->Publish(service::context::Context::Background().WithTimeout(5s), {"data", project, asset},
                           R"({"modelId":"m","fields":{"DCSTATUS":1}})"));
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return !announced.empty(); }))
        << "the message published at READY=1 was not announced:\n"
        << child.Err();
    if (!announced.empty()) {
      EXPECT_NE(announced.front().find("\"status\""), std::string::npos) << announced.front();
    }
  }

  // One beat a second while the ticks run.
  const std::size_t beats = manager.Count("WATCHDOG=1");
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", beats + 3, 6s)) << manager.States().size();
  EXPECT_EQ(manager.Count("STOPPING=1"), 0u);

  ::kill(child.pid(), SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 1, 10s)) << child.Err();
  EXPECT_EQ(child.Wait(15s), 0);
  EXPECT_NE(child.Err().find("服务退出"), std::string::npos) << child.Err();
  const auto states = manager.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "READY=1"), 1);
  EXPECT_EQ(states.front(), "READY=1");
  for (const auto& s : states) EXPECT_TRUE(s == "READY=1" || s == "WATCHDOG=1" || s == "STOPPING=1") << s;
}

// "READY=1" comes only after the broker has granted the data subscription.
TEST_F(StatusProcess, ReadyFollowsTheGrantedSubscription) {
  RefusingBroker broker(0x01);
  std::string config = Runnable();
  ASSERT_FALSE(HasFatalFailure());
  config =
      std::regex_replace(config, std::regex("\nPort = [0-9]+\n"), "\nPort = " + std::to_string(broker.port()) + "\n");
  Write("configs/config.toml", config);
  NotifySocket manager(dir_ / "notify");
  Child::Spawn spawn = In({});
  spawn.env = manager.Env(2000000);
  Child child(spawn);
  ASSERT_TRUE(manager.WaitFor("READY=1", 1, 30s)) << child.Err();
  const auto answered = broker.answered();
  const auto ready = manager.FirstAt("READY=1");
  ASSERT_TRUE(answered.has_value()) << "READY=1 before any subscription";
  ASSERT_TRUE(ready.has_value());
  EXPECT_GT(*ready, *answered);
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(15s), 0);
  EXPECT_EQ(child.Err().find("订阅数据主题失败"), std::string::npos) << child.Err();
}

// Without its data subscription the service is not reported ready (the
// manager's start time-out then restarts it); the status line says why.
TEST_F(StatusProcess, RefusedSubscriptionIsNotReportedReady) {
  RefusingBroker broker;
  std::string config = Runnable();
  ASSERT_FALSE(HasFatalFailure());
  config =
      std::regex_replace(config, std::regex("\nPort = [0-9]+\n"), "\nPort = " + std::to_string(broker.port()) + "\n");
  Write("configs/config.toml", config);
  NotifySocket manager(dir_ / "notify");
  Child::Spawn spawn = In({});
  spawn.env = manager.Env(2000000);
  Child child(spawn);
  ASSERT_TRUE(child.WaitErr("订阅数据主题失败:")) << child.Err();
  // The ticks run all the same: the watchdog is fed.
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 2, 6s));
  EXPECT_EQ(manager.Count("READY=1"), 0u);
  const auto states = manager.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front().rfind("STATUS=订阅数据主题失败:", 0), 0u) << states.front();
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(15s), 0);
}

// The bus in use names itself in the fatal line a lost connection ends the
// service with (status 1). Under AMQP: the service subscribes, is ready, and
// a forwarder in front of the broker then drops its connections.
TEST_F(StatusProcess, ALostRabbitConnectionEndsTheServiceWithTheAMQPLine) {
  std::string config = Runnable();
  ASSERT_FALSE(HasFatalFailure());
  REQUIRE_SERVER(amqp, "STATUS_TEST_AMQP_ADDR");
  testing_env::TcpProxy proxy(amqp.substr(0, amqp.rfind(':')), std::stoi(amqp.substr(amqp.rfind(':') + 1)));
  config += "[MQ]\nMQType = \"rabbit\"\n[RabbitMQ]\nHost = \"127.0.0.1\"\nPort = " + std::to_string(proxy.Port()) +
            "\nUsername = \"guest\"\nPassword = \"guest\"\nExchange = \"status-proc-lost\"\n"
            "Queue = \"status-proc-lost-" +
            std::to_string(::getpid()) + "\"\n";
  Write("configs/config.toml", config);
  NotifySocket manager(dir_ / "notify");
  Child::Spawn spawn = In({});
  spawn.env = manager.Env(2000000);
  Child child(spawn);
  ASSERT_TRUE(manager.WaitFor("READY=1", 1, 30s)) << "the AMQP subscription did not come up:\n" << child.Err();
  EXPECT_TRUE(child.Running());

  proxy.Down();
  EXPECT_EQ(child.Wait(30s), 1) << child.Err();
  const std::string err = child.Err();
  std::smatch m;
  EXPECT_TRUE(std::regex_search(err, m, std::regex("level=fatal msg=\"AMQP Lost错误: amqp: [^\"]+\""))) << err;
  EXPECT_EQ(err.find("MQTT Lost错误"), std::string::npos) << err;
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << "ended as on a stop signal:\n" << err;
}

}  // namespace

// The InfluxDB 2.x and TDengine back ends start the service too: neither
// contacts its server at start-up (TDengine's REST endpoint is played by an
// in-test stand-in, as no TDengine server runs here).
TEST_F(StatusProcess, EveryTimeSeriesBackEndStartsTheService) {
  std::string base = Runnable();
  ASSERT_FALSE(HasFatalFailure());
  base = base.substr(0, base.find("[TSDB]"));
  testing_taos::FakeTaos taos;
  const std::string dead = "127.0.0.1:" + std::to_string(testing_env::ClosedPort());
  struct Case {
    std::string name, tsdb;
    bool starts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"influx2",
       "[TSDB]\nDBType = \"influx2\"\nDBName = \"status\"\n[TSDB.Influx2]\nAddr = \"http://" + dead +
           "\"\nToken = \"t0ken\"\n",
       true, ""},
      {"Taos",
       "[TSDB]\nDBType = \"Taos\"\nDBName = \"status\"\n[TSDB.Taos]\nAddr = \"" + taos.DSN() + "\"\nMaxConn = 4\n",
       true, ""},
      {"taos with a bad address", "[TSDB]\nDBType = \"taos\"\n[TSDB.Taos]\nAddr = \"root:pw@/tcp(" + dead + ")/\"\n",
       false, "创建TaosDB客户端错误: taosSql: invalid data source name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("configs/config.toml", base + c.tsdb);
    Child child(In({}));
    ASSERT_TRUE(child.WaitErr("服务启动")) << child.Err();
    // Stop signals are held until start-up has finished.
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.Wait(), c.starts ? 0 : 1);
    const std::string err = child.Err();
    if (c.starts) {
      EXPECT_NE(err.find("服务退出"), std::string::npos) << err;
      EXPECT_EQ(err.find("level=error"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
  EXPECT_TRUE(taos.Requests().empty());
}

// `status check`: nothing on standard output, every finding on standard
// error with its key, status 0 exactly when the file would start. No server
// is asked: the good file's servers are all closed ports.
TEST_F(StatusProcess, CheckReportsEveryProblemAtOnceAndAsksNoServer) {
  const std::string dead = "127.0.0.1:" + std::to_string(testing_env::ClosedPort());
  const std::string good = "TYMModelID = \"m\"\n[Mongo]\nAddr = \"mongodb://" + dead + "/\"\n[Redis]\nAddrs = [\"" +
                           dead + "\"]\n[MQTT]\nHost = \"127.0.0.1\"\nPort = 1883\n[TSDB.Influx]\nAddr = \"http://" +
                           dead + "\"\n";
  struct Case {
    std::string name, file;
    int status;
    std::vector<std::string> lines;  // standard error, in any order
  } cases[] = {
      {"good", good, 0, {}},
      {"unknown keys",
       good + "Prot = 1\n[Log]\nLevl = 4\n[Nosuch]\nA = 1\n",
       0,
       {"warning: TSDB.Influx.prot: no section has this key; it is ignored",
        "warning: Log.levl: no section has this key; it is ignored",
        "warning: nosuch: no section has this key; it is ignored"}},
      {"bad",
       "[Log]\nOutput = \"file\"\nOutputFile = \"x%Q\"\nMaxAge = 5\nRotationCount = 2\n[MQTT]\nPort = 70000\n"
       "[API]\nTimeout = \"soon\"\n[TSDB]\nDBType = \"influxx\"\n[TSDB.Influx]\nTimeout = -1\n[Redis]\nPoolSize = "
       "5000\n[Cluster]\nGroup = \"a/b\"\n[Metrics]\nAddr = \"9464\"\n",
       1,
       {"error: TYMModelID: 今运时模型id为空",
        "error: Redis.Addrs: redis: no address configured (Redis.Addrs is empty)",
        "error: Mongo.Addr: empty: the document store's connection string is needed",
        "error: MQTT.Host: empty: the broker's host is needed",
        "error: TSDB.Influx.Addr: empty: the InfluxDB address is needed", "error: MQTT.Port: 70000 is outside 1-65535",
        "error: API.Timeout: unable to decode into struct: cannot parse 'API.Timeout' as int: \"soon\" is not an "
        "integer",
        "error: TSDB.Influx.Timeout: -1 is outside 0-86400", "error: Redis.PoolSize: 5000 is outside 0-1000",
        "warning: TSDB.DBType: \"influxx\" is not \"INFLUX\", \"INFLUX2\" or \"TAOS\": InfluxDB 1.x is used",
        "error: Log.RotationCount: options MaxAge and RotationCount cannot be both set",
        "error: Log.OutputFile: invalid strftime pattern", "error: Cluster.Group: ", "error: Metrics.Addr: "}},
      {"does not parse", "[MQTT\n", 1, {"error: Fatal error config file:  While parsing config "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("c/app.toml", c.file);
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"check", "-c", "./c/app.toml"}, {"-c", "./c/app.toml", "check"}}) {
      Child child(In(args));
      EXPECT_EQ(child.Wait(), c.status) << child.Err();
      EXPECT_EQ(child.Out(), "");
      const std::string err = child.Err();
      std::vector<std::string> got;
      for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = err.find('\n', at);
        got.push_back(err.substr(at, end - at));
        at = end == std::string::npos ? err.size() : end + 1;
      }
      EXPECT_EQ(got.size(), c.lines.size()) << err;
      for (const auto& want : c.lines)
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }))
            << "no line starting with " << want << " in\n"
            << err;
    }
  }
  // Run by the unit (ExecStartPre=) on the journal's stream: each line
  // with its priority.
  Write("c/app.toml", "Prot = 1\n[MQTT]\nPort = 70000\n");
  Child::Spawn spawn = In({"check", "-c", "./c/app.toml"});
  spawn.journal_stderr = true;
  Child journal(spawn);
  EXPECT_EQ(journal.Wait(), 1);
  const std::string tagged = journal.Err();
  EXPECT_NE(tagged.find("<4>warning: prot: "), std::string::npos) << tagged;
  EXPECT_NE(tagged.find("<3>error: MQTT.Port: 70000 is outside 1-65535\n"), std::string::npos) << tagged;
  EXPECT_TRUE(std::regex_search(tagged, std::regex("^(<[34]>(error|warning): [^\n]*\n)+$"))) << tagged;

  // A missing file is a problem as at a start.
  Child missing(In({"check", "-c", "./c/none.toml"}));
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_EQ(missing.Err().rfind("error: Fatal error config file:  config file \"none\" not found", 0), 0u)
      << missing.Err();
}

// The start refuses what the check refuses, before it asks any server, and
// names the key.
TEST_F(StatusProcess, StartRefusesWhatTheCheckRefusesBeforeAnyServerIsAsked) {
  std::string config = Runnable();
  ASSERT_FALSE(HasFatalFailure());
  config = std::regex_replace(config, std::regex("\nPort = [0-9]+\n"), "\nPort = 70000\n");
  Write("configs/config.toml", config);
  Child child(In({}));
  EXPECT_EQ(child.Wait(), 1);
  const std::string err = child.Err();
  EXPECT_NE(err.find("level=error msg=\"MQTT.Port: 70000 is outside 1-65535\" tag=__main__"), std::string::npos) << err;
  EXPECT_EQ(err.find("Redis"), std::string::npos) << err;
}

// On the journal's stream (JOURNAL_STREAM names standard error) every line
// starts with its syslog priority; elsewhere lines are as they were.
TEST_F(StatusProcess, JournalStreamLinesCarryTheirPriority) {
  std::string config = Runnable("[Log]\nLevel = 5\nOutput = \"stderr\"\n");
  ASSERT_FALSE(HasFatalFailure());
  Write("configs/config.toml", config);
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "no journal");
    Child::Spawn spawn = In({});
    spawn.journal_stderr = journal;
    if (!journal) spawn.env = {"JOURNAL_STREAM=1:2"};  // another file's
    Child child(spawn);
    ASSERT_TRUE(child.WaitErr("服务启动")) << child.Err();
    std::this_thread::sleep_for(1500ms);
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    const std::string err = child.Err();
    int lines = 0;
    for (std::size_t at = 0; at < err.size();) {
      const std::size_t end = err.find('\n', at);
      const std::string line = err.substr(at, end - at);
      at = end == std::string::npos ? err.size() : end + 1;
      ++lines;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex("^(<[0-9]>)?time=\\S+ level=([a-z]+) "))) << line;
      const std::map<std::string, std::string> priority = {
          {"fatal", "<2>"}, {"error", "<3>"}, {"warning", "<4>"}, {"info", "<6>"}, {"debug", "<7>"}};
      EXPECT_EQ(m[1].str(), journal ? priority.at(m[2].str()) : "") << line;
    }
    EXPECT_GT(lines, 3);
  }
  // The cause of a failed start, written only because it must show, too.
  Write("configs/config.toml", "[Log]\nLevel = 0\n");
  Child::Spawn spawn = In({});
  spawn.journal_stderr = true;
  Child failed(spawn);
  EXPECT_EQ(failed.Wait(), 1);
  EXPECT_NE(failed.Err().find("\n<3>time="), std::string::npos) << failed.Err();
}

// A broker lost once the stop has begun (one host shutting down both) is
// part of the stop: the pending updates are written, "服务退出", status 0.
// The store is away when the stop begins, so the last flush is still
// retrying when the broker goes; the store then comes back.
TEST_F(StatusProcess, BrokerLostDuringTheStopIsPartOfTheStop) {
  std::string config = Runnable();
  ASSERT_FALSE(HasFatalFailure());
  REQUIRE_SERVER(mqtt, "STATUS_TEST_MQTT_ADDR");
  REQUIRE_SERVER(mongo_uri, "STATUS_TEST_MONGO_URI");
  const auto port_of = [](const std::string& a) { return std::stoi(a.substr(a.rfind(':') + 1)); };
  testing_env::TcpProxy broker("127.0.0.1", port_of(mqtt));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mongo_uri, m, std::regex("mongodb://([^/]*@)?127\\.0\\.0\\.1:([0-9]+)"))) << mongo_uri;
  testing_env::TcpProxy store("127.0.0.1", std::stoi(m[2].str()));
  config =
      std::regex_replace(config, std::regex("\nPort = [0-9]+\n"), "\nPort = " + std::to_string(broker.Port()) + "\n");
  config = std::regex_replace(config, std::regex("127\\.0\\.0\\.1:" + m[2].str()), store.Addr());
  Write("configs/config.toml", config);

  service::config::MQTT qc;
  qc.Host = "127.0.0.1";
  qc.Port = port_of(mqtt);
  auto built = service::init::mq::NewMQ(service::config::MQ{}, qc, service::config::RabbitMQ{});
  ASSERT_TRUE(built) << built.error().Text();
  auto [bus, bus_cleanup] = std::move(*built);
  struct Closer {
    service::errors::CleanupFunc f;
    ~Closer() {
      if (f) f();
    }
  } closer{bus_cleanup};

  NotifySocket manager(dir_ / "notify");
  Child::Spawn spawn = In({});
  spawn.env = manager.Env(0);
  Child child(spawn);
  ASSERT_TRUE(manager.WaitFor("READY=1", 1, 30s)) << child.Err();
  store.Down();
  const std::string project = "stoplost" + std::to_string(::getpid());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(bus->Publish(service::context::Context::Background().WithTimeout(5s),
                             {"data", project, "a" + std::to_string(i)}, R"({"modelId":"m","fields":{"DCSTATUS":1}})"));
  ASSERT_TRUE(child.WaitErr("批量更新资产在线状态失败", 20s)) << child.Err();

  ::kill(child.pid(), SIGTERM);
  ASSERT_TRUE(manager.WaitFor("STOPPING=1", 1, 10s)) << child.Err();
  broker.Down();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(child.Running()) << child.Err();
  // The port may be held a moment by the store client's attempts.
  bool up = false;
  for (int i = 0; i < 50 && !(up = store.Up()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(up);
  EXPECT_EQ(child.Wait(20s), 0) << child.Err();
  const std::string err = child.Err();
  EXPECT_NE(err.find("服务退出"), std::string::npos) << err;
  EXPECT_EQ(err.find("level=fatal"), std::string::npos) << err;
  EXPECT_EQ(err.find("未写入资产"), std::string::npos) << "the pending updates were not written:\n" << err;
}
