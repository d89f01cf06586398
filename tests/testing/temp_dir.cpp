/*
 * Creates a uniquely named directory under the system temp directory that is deleted with
 * everything in it on destruction, and polls a condition until it holds or a deadline passes.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vlm::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vlm-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  // One last check after the deadline means even a zero timeout evaluates the condition once.
  return condition();
}

}  // namespace vlm::testing
