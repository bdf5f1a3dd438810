#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/text.h"
#include "winsys/fd_posix.h"
#include "winsys/process.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace bm::winsys {
namespace {

// Both ends close on exec; the child's copies are made by dup2, which clears that.
Error makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return LastError("pipe");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// Returns 0 at the end of the stream, so buf must not be empty: a read into no space gives 0 as
// well. A read interrupted by a signal is tried again.
Result<size_t> readSome(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t got = read(fd, buf.data(), buf.size());
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return LastError("read");
  }
}

class PosixChild final : public childproc::Child {
 public:
  // Takes ownership of out and err, which are closed with this object.
  PosixChild(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}

  // Both pipes are served in one loop. Reading one to its end first could hang: a child blocked on
  // the other, full pipe would never close the first.
  Error Drain(std::string& out, std::string& err) override {
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    std::string* bufs[2] = {&out, &err};
    int open = 2;
    char chunk[65536];
    while (open > 0) {
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return LastError("poll");
      }
      for (int i = 0; i < 2; i++) {
        // Any event counts, not just POLLIN, because poll reports a closed write end as POLLHUP
        // without being asked.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // poll skips negative descriptors, so this retires the stream from the set. The
          // descriptor itself stays open in out_ or err_.
          fds[i].fd = -1;
          open--;
          continue;
        }
        bufs[i]->append(chunk, static_cast<size_t>(got));
      }
    }
    return {};
  }

  Result<size_t> ReadOut(std::span<char> buf) override { return readSome(out_.get(), buf); }
  Result<size_t> ReadErr(std::span<char> buf) override { return readSome(err_.get(), buf); }
  uint32_t Pid() const override { return static_cast<uint32_t>(pid_); }

  void Kill() override { kill(pid_, SIGKILL); }

  // Without reaping, so that a kill until Reap cannot hit a reused id.
  void Wait() override {
    siginfo_t info;
    // WNOWAIT leaves the child waitable, which the later waitpid in Reap relies on.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }

  Result<uint32_t> Reap() override {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with code 3 is a plain result here. A child ended by SIGKILL gives an error such as
    // "signal: killed" instead.
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return Errorf("signal: {}", ToLower(strsignal(WTERMSIG(status))));
    return Errorf("wait status {}", status);
  }

 private:
  pid_t pid_;
  Fd out_, err_;
};

}  // namespace

Result<std::unique_ptr<childproc::Child>> childproc::Start(const Command& cmd) {
  Fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) return LastError("open /dev/null");
  Fd out_r, out_w, err_r, err_w;
  // The second pipe is tried only when the first was made. On any early return the Fd objects
  // close what is already open.
  if (Error e = makePipe(out_r, out_w); e || (e = makePipe(err_r, err_w))) return e;

  std::vector<std::string> env;
  for (char** p = environ; *p; p++) env.emplace_back(*p);
  // Names are compared with case, so an extra "PATH" does not replace an existing "Path".
  if (cmd.extra_env) env = MergeEnv(std::move(env), *cmd.extra_env, false);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not change until posix_spawn has
  // returned. The same holds for args and argv.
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
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is used and not errno. The program is taken
  // as a path; PATH is not searched.
  int rc = posix_spawn(&pid, cmd.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SystemError("starting " + cmd.program, static_cast<uint32_t>(rc));
  // Only the child holds the write ends now, so the reads end when it does.
  out_w.reset();
  err_w.reset();
  return std::unique_ptr<Child>(
      std::make_unique<PosixChild>(pid, out_r.release(), err_r.release()));
}

// The simulated PC keeps Windows where a standard installation does.
std::string WindowsFolder() { return sim::Root().empty() ? "" : "C:\\Windows"; }

// Without a host path the result is relative with forward slashes:
// "WindowsPowerShell\v1.0\powershell.exe" becomes
// "System32/WindowsPowerShell/v1.0/powershell.exe".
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
