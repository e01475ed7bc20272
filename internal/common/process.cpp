#include "internal/common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/common/fs.h"
#include "internal/common/unique_fd.h"

extern char** environ;

namespace orventa {

namespace {

// How often a running program's context is looked at.
constexpr int kPollMillis = 100;
// After the kill, how long the output pipe may stay open (a child of the
// program could hold it) before it is abandoned.
constexpr auto kDrainAfterKill = std::chrono::seconds(5);
constexpr auto kReapPoll = std::chrono::milliseconds(5);

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal: " + std::to_string(sig);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return "signal: " + s;
}

Status waitStatus(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return Ok();
    return Fail("exit status " + std::to_string(WEXITSTATUS(st)));
  }
  if (WIFSIGNALED(st)) return Fail(signalText(WTERMSIG(st)));
  return Fail("unexpected wait status " + std::to_string(st));
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name, const char* searchPath) {
  if (name.empty() || searchPath == nullptr) return std::nullopt;
  std::string_view rest(searchPath);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> lookPath(std::string_view name) { return lookPath(name, std::getenv("PATH")); }

processResult runProcess(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args, const processLimits& limits) {
  processResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.status = Fail("pipe: " + fs::ErrnoText(errno));
    return res;
  }
  fs::UniqueFd readEnd(fds[0]);
  fs::UniqueFd writeEnd(fds[1]);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe system calls run (the parent has threads).
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    res.status = Fail("open /dev/null: " + fs::ErrnoText(errno));
    return res;
  }
  fs::UniqueFd devNullCloser(devNull);
  const rlimit asLimit{limits.addressSpaceBytes, limits.addressSpaceBytes};
  // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
  const rlimit cpuLimit{limits.cpuSeconds, limits.cpuSeconds + 1};
  sigset_t none;
  sigemptyset(&none);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server blocks its shutdown signals in every thread and ignores
    // SIGPIPE; the program starts with neither.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGXCPU}) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(devNull, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) ::_exit(127);
    // Nothing else of the server (sockets, database, files) reaches the child.
    ::close_range(3, ~0U, 0);
    if (limits.addressSpaceBytes != 0 && ::setrlimit(RLIMIT_AS, &asLimit) != 0) ::_exit(127);
    if (limits.cpuSeconds != 0 && ::setrlimit(RLIMIT_CPU, &cpuLimit) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  const int forkErr = errno;
  (void)writeEnd.Reset();
  (void)devNullCloser.Reset();
  if (pid < 0) {
    res.status = Fail("fork/exec " + program + ": " + fs::ErrnoText(forkErr));
    return res;
  }

  bool killed = false;
  std::chrono::steady_clock::time_point killedAt;
  char buf[16 << 10];
  for (;;) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
      killedAt = std::chrono::steady_clock::now();
    }
    if (killed && std::chrono::steady_clock::now() - killedAt > kDrainAfterKill) break;
    pollfd pfd{readEnd.Get(), POLLIN, 0};
    const int r = ::poll(&pfd, 1, kPollMillis);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    const ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    const std::size_t room = kMaxProcessOutput - std::min(kMaxProcessOutput, res.output.size());
    res.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  (void)readEnd.Reset();

  // The output has ended; the program normally has too. Until it is
  // reaped, the context still decides.
  int st = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      res.status = Fail("wait: " + fs::ErrnoText(errno));
      return res;
    }
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  res.status = waitStatus(st);
  return res;
}

}  // namespace orventa
