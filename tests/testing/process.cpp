/*
 * Runs a child program with its three standard streams piped to the test. Two reader threads
 * collect stdout and stderr into strings guarded by mu_. Tests can poll that output with
 * WaitForOutput, send signals, write to stdin and Wait for an exit code. The destructor kills a
 * child that has not been reaped, closes stdin and joins the readers. Helpers give the path of the
 * built velmorad binary and ask the kernel for free loopback ports.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "testing/temp_dir.h"

extern char** environ;

namespace vlm::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child except the three that dup2 places on
  // descriptors 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The child starts with default signal handling and no blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawnp searches PATH for the program. If it fails, pid_ becomes -1, yet the pipes and
  // readers are still set up and reach end of file at once.
  if (posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends, so the readers see end of file once the child and its
  // descendants close theirs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  readers_.emplace_back([this, fd = out[0]] { Reader(fd, &out_); });
  readers_.emplace_back([this, fd = err[0]] { Reader(fd, &err_); });
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
}

// Appends under mu_, so Stdout, Stderr and WaitForOutput read consistent strings. The loop stops
// and closes the descriptor on end of file or on a read error.
void Process::Reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
      },
      timeout);
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // Once the child is reaped, its status is cached, because waitpid cannot report the same child
  // twice.
  if (status_ || pid_ <= 0) return status_;
  WaitFor(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // The status follows the shell convention: a normal exit gives its code, and death by a
        // signal gives 128 plus the signal number, so SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return status_;
}

void Process::WriteStdin(const std::string& text) {
  // Write errors and short writes are ignored.
  if (stdin_fd_ >= 0) (void)!write(stdin_fd_, text.data(), text.size());
}

std::string VelmoradPath() { return std::string(VLM_BINARY_DIR) + "/src/app/velmorad"; }

namespace {
// Binds port 0 on loopback so the kernel picks a port, reads the number back and closes the socket
// before returning it.
int FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}
}  // namespace

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }
int FreeTcpPort() { return FreePort(SOCK_STREAM); }

}  // namespace vlm::testing
