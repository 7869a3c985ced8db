// Test support: a document store of the test's own, started the way
// scripts/stack.sh starts the stack's, so that a test can stop it and start
// it again on the same port and data without disturbing the other tests that
// share the stack.
//
// The stack's store is found among the processes scripts/stack.sh recorded
// ($STATUS_STACK_DIR/pids) by the port of STATUS_TEST_MONGO_URI; its command
// line and environment are copied, with the listen port replaced by a free
// one and the stack's data (a folder or a PostgreSQL database) replaced by
// SQLite files in a folder of the test.
//
//   testing_store::StoreProcess store;
//   ASSERT_TRUE(store.Start()) << store.Error();
//   ... store.Uri() ...
//   store.Stop();    // SIGTERM, waits for the exit
//   store.Start();   // same port, same data
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/env.h"

namespace testing_store {

class StoreProcess {
 public:
  StoreProcess() {
    dir_ = std::filesystem::temp_directory_path() /
           ("status-store-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    Discover();
  }
  ~StoreProcess() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StoreProcess(const StoreProcess&) = delete;
  StoreProcess& operator=(const StoreProcess&) = delete;

  const std::string& Error() const { return error_; }
  // What the store printed so far (its log lives in the test's folder and
  // goes with it).
  std::string Log() const {
    std::ifstream in(dir_ / "store.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  int Port() const { return port_; }
  // A connection string that gives up quickly while the store is down.
  std::string Uri() const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) +
           "/?serverSelectionTimeoutMS=1500&connectTimeoutMS=1000&socketTimeoutMS=8000";
  }

  // Starts the store and waits until it listens (at most 30 s).
  bool Start() {
    if (!error_.empty()) return false;
    if (pid_ > 0) return true;
    // Everything the child needs is made before fork: the child of a
    // threaded process may only make async-signal-safe calls.
    const std::string log = (dir_ / "store.log").string();
    std::vector<char*> argv, envp;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (Listening()) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "the store exited during start-up; see " + (dir_ / "store.log").string();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the store did not listen within 30 s";
    return false;
  }

  // Stops it with SIGTERM (SIGKILL after 10 s) and waits for the exit.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Pauses and resumes the process (connections stay open, nothing answers).
  void Pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  static std::vector<std::string> ReadNulList(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::string cur;
    for (char c : all) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  void Discover() {
    const std::string uri = testing_env::Get("STATUS_TEST_MONGO_URI");
    const std::string stack = testing_env::Get("STATUS_STACK_DIR");
    if (uri.empty() || stack.empty()) {
      error_ = "STATUS_TEST_MONGO_URI or STATUS_STACK_DIR is not set: start the stack (scripts/stack.sh)";
      return;
    }
    // mongodb://127.0.0.1:PORT/...
    auto colon = uri.find(':', uri.find("//") + 2);
    std::string port = uri.substr(colon + 1, uri.find_first_not_of("0123456789", colon + 1) - colon - 1);
    const std::string listen = "127.0.0.1:" + port;
    std::string data;
    std::ifstream(stack + "/data") >> data;

    std::ifstream pids(stack + "/pids");
    for (std::string pid; pids >> pid;) {
      auto args = ReadNulList("/proc/" + pid + "/cmdline");
      bool found = false;
      for (auto& a : args) found = found || a.find(listen) != std::string::npos;
      if (!found) continue;
      port_ = testing_env::ClosedPort();
      const std::string mine = "127.0.0.1:" + std::to_string(port_);
      for (auto& a : args) {
        if (auto at = a.find(listen); at != std::string::npos) a.replace(at, listen.size(), mine);
        // A data folder of the stack becomes one of the test, and so does a
        // PostgreSQL database: the test's store keeps SQLite files in its own
        // folder, where no other test's databases come and go.
        if (!data.empty() && a.starts_with(data)) a = (dir_ / std::filesystem::path(a).filename()).string();
        if (a.starts_with("postgres://") || a.starts_with("postgresql://")) a = (dir_ / "data").string();
      }
      if (!args.empty() && !args[0].starts_with("/")) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
        if (!ec) args[0] = exe.string();
      }
      args_ = std::move(args);
      env_ = ReadNulList("/proc/" + pid + "/environ");
      return;
    }
    error_ = "no process of the stack listens on " + listen + " (see " + stack + "/pids)";
  }

  bool Listening() const { return testing_env::Listening(port_); }

  static inline int count_ = 0;
  std::filesystem::path dir_;
  std::vector<std::string> args_, env_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_store
