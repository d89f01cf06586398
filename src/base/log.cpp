/*
 * Writes each timestamped line straight to standard error, then forwards the bare message to an
 * optional sink that is replaced and called under one mutex.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/clock.h"

namespace vlm::log {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

Sink& CurrentSink() {
  static Sink sink;  // guarded by SinkMutex()
  return sink;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // Partial writes are continued and EINTR is retried; any other error drops the rest of the
    // line.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Line(std::string_view message) {
  std::string line = SystemClock::Instance().Now().FormatLogStamp();
  line += ' ';
  line += message;
  // A single trailing newline is ensured; a message already ending in one is not given another.
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
  std::lock_guard lock(SinkMutex());
  if (CurrentSink()) CurrentSink()(message);
}

void Fatal(std::string_view message) {
  Line(message);
  // _Exit skips atexit handlers and static destructors; the line is already out because WriteAll
  // bypasses buffered stdio.
  std::_Exit(1);
}

void SetSink(Sink sink) {
  std::lock_guard lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

}  // namespace vlm::log
