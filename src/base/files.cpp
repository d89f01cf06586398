/*
 * Implements the POSIX file helpers: capped reads, directory creation, path string handling,
 * moving damaged files aside, and crash-safe writes. Fd closes its descriptor on every early
 * return, and release() hands the descriptor over when close's own result must be checked.
 * AtomicFile::Write holds its mutex through the temp write, fsync, rename and directory sync, so
 * two saves through one AtomicFile never share the ".tmp" file.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace vlm {
namespace {

// Reads errno when called, so the error must be built before any later system call, such as
// unlink, can overwrite errno.
Error Errno(std::string_view op, const std::string& path) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// write may accept fewer bytes than asked. The loop advances by what was written and retries calls
// interrupted by a signal.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes the directory entry so that a rename survives a crash. A failure to open or sync the
// directory is ignored.
void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Errno("open", path));
  struct stat st {};
  // Only regular files are checked here, because their size is known in advance. If fstat fails,
  // the read loop still enforces the limit.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxBytes) {
    return Fail(path + ": file too large (" + std::to_string(st.st_size) + " bytes, at most " +
                std::to_string(maxBytes) + ")");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read", path));
    }
    if (n == 0) break;
    // A file that grows while it is read (or is not a regular file) is still held to the limit.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return Fail(path + ": file too large (more than " + std::to_string(maxBytes) + " bytes)");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass cuts at the next slash after pos. For "/a/b" the prefixes are "/a" and then
    // "/a/b"; searching from pos + 1 skips a leading slash.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return Fail(Errno("mkdir", partial));
  }
  struct stat st {};
  // EEXIST is accepted for a file of any type, so this final stat confirms that the path really is
  // a directory.
  if (::stat(dir.c_str(), &st) != 0) return Fail(Errno("mkdir", dir));
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return Fail(Errno("mkdir", dir));
  }
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Examples: "a/b/c" gives "a/b", "/x" gives "/", and "name" gives ".".
std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> KeepAside(const std::string& path) {
  std::string target = path + ".corrupt-" + std::to_string(std::time(nullptr));
  // If the timestamped name is already taken, for example by two set-asides in the same second,
  // suffixes -1, -2 and so on are tried until a name is free.
  for (int i = 1; PathExists(target); ++i) {
    target = path + ".corrupt-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return Fail(Errno("rename", path));
  return target;
}

Status AtomicFile::Write(const std::string& path, std::string_view content, mode_t mode) {
  std::lock_guard lock(mu_);
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(Errno("open", tmp));
  // The mode given to open() is filtered by the umask; a store that asks for
  // 0600 must get exactly that.
  if ((mode & 0077) == 0 && ::fchmod(fd.get(), mode) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Errno("chmod", tmp));
  }
  if (auto st = WriteAll(fd.get(), content, tmp); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The data is flushed before the rename, so the final name never points at content that is still
  // only in the page cache.
  if (::fsync(fd.get()) != 0) {
    const Error e = Errno("fsync", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  // release() takes the descriptor from Fd so that close's own error can be reported and Fd will
  // not close it a second time.
  if (::close(fd.release()) != 0) {
    const Error e = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Error e = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  SyncDir(DirName(path));
  return {};
}

}  // namespace vlm
