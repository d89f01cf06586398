/*
 * Guards a store's data file. Load decodes the file or moves it aside, and Save refuses to write
 * while an unreadable file still could not be moved aside. Both run under mu_, so a failed move
 * recorded during Load is seen by the next Save.
 */
#include "base/store_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vlm {

Status StoreFile::Load(const std::string& path, const Decode& decode) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file counts as success, with nothing decoded.
    if (errno == ENOENT) return {};
    return Fail("stat " + path + ": " + std::strerror(errno));
  }
  // Opening anything but a regular file (a pipe, say) could block for ever.
  if (!S_ISREG(st.st_mode)) return MoveAside(path, Error::New(path + " is not a regular file"));
  auto text = ReadFile(path, maxBytes_);
  if (!text) return MoveAside(path, text.error());
  if (auto decoded = decode(*text); !decoded) return MoveAside(path, decoded.error());
  return {};
}

Status StoreFile::MoveAside(const std::string& path, const Error& cause) {
  if (auto kept = KeepAside(path)) {
    log::Printf("{} Could not load {} ({}); kept it as {}", logTag_, path, cause.text(), *kept);
  } else {
    // Remembered so that Save retries KeepAside before writing.
    pendingAside_ = path;
    log::Printf("{} Could not load {} ({}); it will not be overwritten", logTag_, path, cause.text());
  }
  return Fail(cause);
}

Status StoreFile::Save(const std::string& path, const Snapshot& snapshot) {
  std::lock_guard lock(mu_);
  if (!pendingAside_.empty()) {
    // If the file has since vanished there is nothing to protect, so only the flag is cleared.
    if (PathExists(pendingAside_)) {
      auto kept = KeepAside(pendingAside_);
      if (!kept) return Fail("refusing to overwrite unreadable file", kept.error());
      log::Printf("{} Kept unreadable {} as {}", logTag_, pendingAside_, *kept);
    }
    pendingAside_.clear();
  }
  std::string text = snapshot();
  text.push_back('\n');
  return file_.Write(path, text, mode_);
}

}  // namespace vlm
