// Keeps two processes off one data directory: their saves would overwrite
// each other. The lock is an exclusive advisory lock on "velmorad.lock",
// released by the kernel when the process ends, however it ends.
#pragma once

#include <string>

#include "base/error.h"

namespace vlm::node {

class DataDirLock {
 public:
  static Result<DataDirLock> Acquire(const std::string& dataDir);
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vlm::node
