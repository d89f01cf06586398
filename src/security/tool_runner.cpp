/*
 * Runs an external program directly from an argument vector, capturing its standard output through
 * a pipe while standard input and standard error go to /dev/null. RunTool spawns the child in a
 * process group of its own and closes its own copy of the pipe's write end. It then reads until
 * end of file, the deadline or the output cap, and afterwards polls for the child's exit until
 * that same deadline. Any failure after the spawn kills the whole group and reaps the child.
 * Output is returned only when the program exits with status 0.
 */
#include "security/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// The parent's environment is passed unchanged to the spawned program.
extern char** environ;

namespace vlm::security {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a child that closed its output is checked for having exited.
constexpr auto kExitPollInterval = std::chrono::milliseconds(5);
constexpr size_t kReadChunk = 16384;

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// Owns one descriptor and closes it on destruction; Reset lets the caller close it early.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Spawn settings: a process group of its own (so a time-out can kill
// everything the tool started), default signal handling and mask.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // A process group ID of 0 makes the group ID equal to the child's pid, which is what lets
    // kill(-pid) reach every process the tool starts.
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttrs() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class SpawnFiles {
 public:
  explicit SpawnFiles(int stdoutFd) {
    posix_spawn_file_actions_init(&fa_);
    posix_spawn_file_actions_addopen(&fa_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copy made on descriptor 1 does not carry O_CLOEXEC, so it survives exec while the pipe's
    // original descriptors close.
    posix_spawn_file_actions_adddup2(&fa_, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing of the daemon's (sockets, data files) leaks into the tool.
    posix_spawn_file_actions_addclosefrom_np(&fa_, STDERR_FILENO + 1);
  }
  ~SpawnFiles() { posix_spawn_file_actions_destroy(&fa_); }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

int WaitBlocking(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; any other failure returns status 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Kills the tool's whole process group and reaps the tool.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  WaitBlocking(pid);
}

enum class ReadEnd { kEof, kTimedOut, kTooLarge, kFailed };

ReadEnd ReadOutput(int fd, SteadyClock::time_point deadline, size_t maxOutput, std::string& out) {
  char buf[kReadChunk];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return ReadEnd::kTimedOut;
    pollfd pfd{fd, POLLIN, 0};
    // The extra millisecond covers the truncation to whole milliseconds above; for example, 2.7 ms
    // left becomes 2, and poll then waits 3 ms, which is past the deadline.
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::kFailed;
    }
    // A poll time-out loops back, so the deadline check at the top decides.
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::kFailed;
    }
    if (n == 0) return ReadEnd::kEof;
    // The chunk that would cross the cap is dropped whole: with a cap of 100, 90 bytes held and 16
    // more read, the result is kTooLarge.
    if (out.size() + static_cast<size_t>(n) > maxOutput) return ReadEnd::kTooLarge;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the tool to exit until the deadline; false when it has not.
bool WaitUntil(pid_t pid, SteadyClock::time_point deadline, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // When waitpid fails this way, status is left as the caller set it.
    if (r < 0 && errno != EINTR) return true;  // already reaped: nothing to wait for
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kExitPollInterval);
  }
}

Status ExitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return Fail("abnormal exit");
}

}  // namespace

Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeLimit, size_t maxOutput) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the copy on descriptor 1 survives exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnAttrs attrs;
  SpawnFiles files(writeEnd.get());
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number rather than setting errno, hence
  // strerror(rc).
  const int rc = ::posix_spawnp(&pid, program.c_str(), files.get(), attrs.get(), argv.data(), environ);
  if (rc != 0) return Fail(Error::New("exec " + program + ": " + std::strerror(rc)));
  // Without this close the parent's own write end would keep the pipe open, and the read would
  // never see end of file.
  writeEnd.Reset();

  const auto deadline = SteadyClock::now() + timeLimit;
  std::string out;
  switch (ReadOutput(readEnd.get(), deadline, maxOutput, out)) {
    case ReadEnd::kEof:
      break;
    case ReadEnd::kTimedOut:
      KillAndReap(pid);
      return Fail(program + " timed out");
    case ReadEnd::kTooLarge:
      KillAndReap(pid);
      return Fail(program + " printed more than " + std::to_string(maxOutput) + " bytes");
    case ReadEnd::kFailed: {
      // The error text is built before KillAndReap, whose calls may change errno.
      const Error e = Errno("read output of " + program);
      KillAndReap(pid);
      return Fail(e);
    }
  }
  int status = 0;
  // The child can close its output and still keep running; it must exit before the same deadline.
  if (!WaitUntil(pid, deadline, status)) {
    KillAndReap(pid);
    return Fail(program + " timed out");
  }
  if (auto st = ExitStatus(status); !st) return Fail(st.error());
  return out;
}

}  // namespace vlm::security
