#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "winsys/process.h"
#include "winsys/sim.h"
#include "winsys/syserror.h"

extern char** environ;

namespace bm::winsys {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Error errnoError(std::string_view what, int code) {
  return Errorf("{}: {}", what, SystemMessage(static_cast<uint32_t>(code)));
}

// Both ends close on exec; the child's copies are made by dup2, which clears that.
Error makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// The child is killed at most once and never after it has been reaped, so
// that a reused process id is never hit.
struct Child {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  bool killed = false;
};

Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: {}", ToLower(strsignal(WTERMSIG(status))));
  return Errorf("wait status {}", status);
}

// Reads both pipes until each reaches its end.
Error drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* bufs[2] = {&out, &err};
  int open = 2;
  char chunk[65536];
  while (open > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll", errno);
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        open--;
        continue;
      }
      bufs[i]->append(chunk, static_cast<size_t>(got));
    }
  }
  return {};
}

}  // namespace

RunResult Run(const Context& ctx, const Command& cmd) {
  RunResult r;
  if (Error e = ctx.Err()) {
    r.error = e;
    return r;
  }
  Fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) {
    r.error = errnoError("open /dev/null", errno);
    return r;
  }
  Fd out_r, out_w, err_r, err_w;
  if (Error e = makePipe(out_r, out_w); e || (e = makePipe(err_r, err_w))) {
    r.error = e;
    return r;
  }

  std::vector<std::string> env;
  for (char** p = environ; *p; p++) env.emplace_back(*p);
  if (cmd.extra_env) env = MergeEnv(std::move(env), *cmd.extra_env, false);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{cmd.program};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  auto child = std::make_shared<Child>();
  int rc =
      posix_spawn(&child->pid, cmd.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  out_w.reset();
  err_w.reset();
  null_fd.reset();
  if (rc != 0) {
    r.error = errnoError("starting " + cmd.program, rc);
    return r;
  }

  Context::Registration reg = ctx.OnCancel([child] {
    std::lock_guard lock(child->mu);
    if (child->reaped) return;
    kill(child->pid, SIGKILL);
    child->killed = true;
  });
  Error drained = drain(out_r.get(), err_r.get(), r.out, r.err);
  if (drained) {
    // Cannot read any more: the child must not outlive the run.
    std::lock_guard lock(child->mu);
    kill(child->pid, SIGKILL);
  }
  // Wait without reaping, so that the kill above cannot hit a reused id.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  bool killed;
  {
    std::lock_guard lock(child->mu);
    child->reaped = true;
    killed = child->killed;
    while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (killed) {
    r.error = ctx.Err();
  } else if (drained) {
    r.error = drained;
  } else {
    r.error = exitError(status);
  }
  return r;
}

// The simulated PC keeps Windows where a standard installation does.
std::string WindowsFolder() { return sim::Root().empty() ? "" : "C:\\Windows"; }

std::string System32(std::string_view name) {
  std::string host = sim::HostPath("C:\\Windows\\System32\\" + std::string(name)).string();
  if (!host.empty()) return host;
  std::string rel(name);
  for (char& c : rel)
    if (c == '\\') c = '/';
  return "System32/" + rel;
}

Error KillWithMe(uint32_t) {
  return Error::New("tying a process to this program is not supported here");
}

}  // namespace bm::winsys
