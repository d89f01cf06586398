/*
 * Takes a non-blocking exclusive flock on a lock file in the data directory and holds it through a
 * move-only owner of the descriptor. Closing that descriptor, in the destructor or on
 * move-assignment, releases the lock.
 */
#include "node/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"

namespace vlm::node {

constexpr const char* kLockFileName = "velmorad.lock";

Result<DataDirLock> DataDirLock::Acquire(const std::string& dataDir) {
  const std::string path = JoinPath(dataDir, kLockFileName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another holder already has the lock and gets its own message; other errors
    // report errno.
    if (err == EWOULDBLOCK) {
      return Fail("data directory " + dataDir + " is in use by another velmorad process");
    }
    return Fail("lock " + path + ": " + std::strerror(err));
  }
  return DataDirLock(fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The moved-from object is left with -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vlm::node
