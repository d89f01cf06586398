// Runs a program (the real velmorad binary) for end-to-end tests: captures
// its standard output and error, waits for text to appear, sends signals and
// collects the exit status, always with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vlm::testing {

class Process {
 public:
  // Starts `program` with `args` (argv[0] is added) in `cwd` (empty: current).
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "");
  ~Process();  // kills the process if it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `text` appears on standard output or error.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  void Signal(int sig);
  // The exit status, or nullopt when the process has not ended in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void WriteStdin(const std::string& text);

 private:
  void Reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  std::vector<std::thread> readers_;
  std::optional<int> status_;
};

// The velmorad binary built alongside the tests.
std::string VelmoradPath();
// A UDP port that was free a moment ago on 127.0.0.1.
int FreeUdpPort();
int FreeTcpPort();

}  // namespace vlm::testing
