/*
 * Names the code behind raw return addresses with the dynamic loader's module list and addr2line.
 * ResolveFrames finds each frame's module, groups the frames by module path and gives each group
 * to one Addr2Line child process, whose output is matched back by position. A failed lookup costs
 * only detail: the frame still appears, with module and offset or with its address alone.
 */
#include "service/errors/stack_resolve.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

extern char** environ;

namespace service::errors {
namespace {

struct Module {
  std::string path;
  std::uintptr_t bias = 0;  // load bias: file offset = address - bias
};

// The running program's file; "/proc/self/exe" itself would name addr2line
// once it runs.
std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buf, static_cast<std::size_t>(n));
}

struct FindModule {
  std::uintptr_t addr;
  Module found;
  bool ok = false;
};

int FindCallback(dl_phdr_info* info, size_t, void* data) {
  auto* f = static_cast<FindModule*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Segment addresses are relative to the load bias: bias 0x400000, p_vaddr 0x1000 and p_memsz
    // 0x500 cover 0x401000 up to, but not including, 0x401500.
    std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (f->addr >= lo && f->addr < lo + ph.p_memsz) {
      // The main program has an empty name.
      f->found.path = (info->dlpi_name && *info->dlpi_name) ? info->dlpi_name : SelfPath();
      f->found.bias = info->dlpi_addr;
      f->ok = true;
      return 1;
    }
  }
  return 0;
}

std::string Hex(std::uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
  return buf;
}

// Runs addr2line on `offsets` of one module; two lines per offset
// (function, file:line), or an empty vector when it cannot run.
std::vector<std::string> Addr2Line(const std::string& path, const std::vector<std::uintptr_t>& offsets) {
  int out[2];
  // O_CLOEXEC closes both pipe ends in the child on exec; the copy dup2 makes as its standard
  // output stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"addr2line", "-f", "-C", "-e", path};
  for (auto o : offsets) args.push_back(Hex(o));
  // argv points into the strings of args, so args must be complete by now: a later push_back could
  // move them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds the write end, the read loop below would never see end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // Drains the pipe before waitpid; waiting first could hang both processes once the output fills
  // the pipe.
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Results are matched by position, so 3 offsets need exactly 6 lines. Any other count, such as
  // no output from a failed run, discards the lot.
  if (lines.size() != 2 * offsets.size()) return {};
  return lines;
}

}  // namespace

std::string ResolveFrames(const std::vector<std::uintptr_t>& frames) {
  struct Line {
    std::uintptr_t addr;
    Module module;
    bool known = false;
    std::string function, location;
  };
  std::vector<Line> lines(frames.size());
  std::map<std::string, std::vector<std::size_t>> by_module;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    lines[i].addr = frames[i];
    // A return address points after the call; look up the call itself.
    FindModule f{frames[i] > 0 ? frames[i] - 1 : 0, {}};
    dl_iterate_phdr(FindCallback, &f);
    if (!f.ok) continue;
    lines[i].module = f.found;
    lines[i].known = true;
    by_module[f.found.path].push_back(i);
  }
  for (auto& [path, idx] : by_module) {
    std::vector<std::uintptr_t> offsets;
    // Return address 0x401235 with bias 0x400000 is looked up as 0x1234, inside the call
    // instruction.
    for (auto i : idx) offsets.push_back(lines[i].addr - 1 - lines[i].module.bias);
    auto out = Addr2Line(path, offsets);
    if (out.empty()) continue;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      if (out[2 * k] != "??") lines[idx[k]].function = out[2 * k];
      if (out[2 * k + 1].rfind("??", 0) != 0) lines[idx[k]].location = out[2 * k + 1];
    }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    text += '\t';
    text += Hex(l.addr);
    if (!l.function.empty()) {
      text += ' ';
      text += l.function;
      if (!l.location.empty()) {
        text += " at ";
        text += l.location;
      }
    } else if (l.known) {
      auto slash = l.module.path.rfind('/');
      text += " (";
      text += slash == std::string::npos ? l.module.path : l.module.path.substr(slash + 1);
      text += '+';
      // This offset is the return address itself, 0x1235 in the example above, so subtract one
      // before resolving it by hand.
      text += Hex(l.addr - l.module.bias);
      text += ')';
    }
    if (i + 1 < lines.size()) text += '\n';
  }
  return text;
}

}  // namespace service::errors
