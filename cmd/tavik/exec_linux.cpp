/*
 * Starts a tool directly from an argument vector, gathers what it prints through one pipe and
 * turns its end into either that text or an error carrying a CommandFailure. Run blocks its caller
 * in a poll loop over two descriptors: the pipe, and an eventfd that a context callback writes to
 * when the time is up or the caller's context ends. The loop itself does the killing, and the
 * child is reaped after it. A runner keeps only its time-out; everything else belongs to one call.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "cmd/tavik/exec.h"

extern char** environ;

namespace tavik::cmd {
namespace {

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<std::string> Run(const Context& parent, const std::vector<std::string>& argv) override {
    if (argv.empty()) return Fail("exec: no command");
    const std::string& tool = argv[0];
    // Only the message gets the trimmed output; the detail keeps it as collected. Output "nope"
    // plus a newline with code 3 reads "sh: exit status 3: nope".
    auto fail = [&](const std::string& cause, const std::string& output, int code) {
      auto detail = std::make_shared<CommandFailure>();
      detail->exitCode = code;
      detail->output = output;
      return Fail(Error::WithDetail(fmt::format("{}: {}: {}", tool, cause, trimRight(output)), detail));
    };
    // The derived context ends with whichever comes first, the time-out or the parent.
    auto [ctx, cancel] = WithTimeout(parent, timeout_);
    ScopedCancel release(cancel);

    int pipefd[2];
    // Close-on-exec keeps both ends out of other children started meanwhile; the copies that dup2
    // makes for 1 and 2 do not carry the flag.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return fail(ErrnoError("pipe", errno).Message(), "", -1);
    Fd readEnd(pipefd[0]), writeEnd(pipefd[1]);
    // Woken when the context ends; shared, as the callback may outlive this call.
    auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*wake) return fail(ErrnoError("eventfd", errno).Message(), "", -1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A tool that asks a question reads end-of-file at once instead of waiting for an answer.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a time-out kills whatever the tool started too;
    // default signal handling and mask whatever the agent blocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Messages of the tools in their plain form, whatever the user's locale.
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, "LC_ALL=", 7) != 0) envStore.emplace_back(*e);
    }
    envStore.emplace_back("LC_ALL=C");
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // The error number is the return value; errno is not the place to look.
    int rc = posix_spawnp(&pid, tool.c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent's copy of the write end has to go, or the read below would never see end-of-file.
    writeEnd.Reset();
    if (rc != 0) {
      if (rc == ENOENT)
        return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", tool), "", -1);
      return fail(fmt::format("fork/exec {}: {}", tool, std::strerror(rc)), "", -1);
    }

    DoneRegistration onDone = ctx.OnDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->get(), &one, sizeof one);
    });
    std::string output;
    bool killed = false;
    char buf[4096];
    for (;;) {
      // Checked at the top of each round, so a context that ended before the callback was
      // registered is noticed too.
      if (ctx.Done() && !killed) {
        ::kill(-pid, SIGKILL);
        killed = true;
      }
      // Until the tool closes its output or the context ends; once killed,
      // only what is already there.
      pollfd p[2] = {{readEnd.get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
      // After the kill only the pipe is polled, and without waiting, since a process that left the
      // group could still hold it open. The eventfd is never drained, so it would otherwise report
      // ready in each further round.
      int n = ::poll(p, killed ? 1 : 2, killed ? 0 : -1);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) {
        if (killed) break;  // the tool is gone; nothing more to wait for
        continue;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;  // the wake-up: kill above
      ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output.append(buf, static_cast<size_t>(got));
    }
    onDone.Reset();
    readEnd.Reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
      return fail(
          fmt::format("signal: {}", WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status))),
          output, -1);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) return fail(fmt::format("exit status {}", code), output, code);
    return output;
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<CommandRunner> NewProcessRunner(std::chrono::milliseconds timeout) {
  return std::make_shared<ProcessRunner>(timeout);
}

}  // namespace tavik::cmd
