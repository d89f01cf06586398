/*
 * Loads and saves one store's JSON file, one operation at a time under a single lock. Load checks
 * that the file exists and fits the size bound before reading it, then hands the text to the
 * caller's decoder. An oversized or rejected file goes through MoveAside; when it cannot be kept
 * aside yet, its path is remembered and the next Save retries that first, failing rather than
 * overwriting the file.
 */
#include "security/store_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace vlm::security {
namespace {

// Missing: no value and no error.
Result<bool> Exists(const std::string& path, off_t& size) {
  struct stat st {};
  // ENOENT alone means missing (false); any other stat failure is an error.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Error::New("stat " + path + ": " + std::strerror(errno)));
  }
  size = st.st_size;
  return true;
}

}  // namespace

Status StoreFile::Load(const std::string& path, const Decode& decode) {
  std::lock_guard lock(mu_);
  off_t size = 0;
  auto exists = Exists(path, size);
  if (!exists) return Fail(exists.error());
  if (!*exists) return {};
  // The size is checked before reading, so an oversized file is never loaded into memory.
  if (static_cast<uint64_t>(size) > kMaxStoreFileSize) {
    const Error e = Error::New("file exceeds " + std::to_string(kMaxStoreFileSize) + " bytes");
    return MoveAside(path, e);
  }
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  if (auto st = decode(*text); !st) return MoveAside(path, st.error());
  return {};
}

Status StoreFile::MoveAside(const std::string& path, const Error& cause) {
  if (auto kept = KeepAside(path)) {
    log::Printf("[SECURITY] Could not decode {} ({}); kept it as {}", path, cause.text(), *kept);
  } else {
    // Remembered so that Save keeps refusing to write over this path until it has been kept aside.
    pendingAside_ = path;
    log::Printf("[SECURITY] Could not decode {} ({}); it will not be overwritten", path, cause.text());
  }
  return Fail(cause);
}

Status StoreFile::Save(const std::string& path, const Snapshot& snapshot) {
  std::lock_guard lock(mu_);
  // A pending undecodable file is kept aside before anything is written; if it has since
  // disappeared, there is nothing left to protect and the mark is simply cleared.
  if (!pendingAside_.empty()) {
    if (PathExists(pendingAside_)) {
      auto kept = KeepAside(pendingAside_);
      if (!kept) return Fail("refusing to overwrite undecodable file", kept.error());
      log::Printf("[SECURITY] Kept undecodable {} as {}", pendingAside_, *kept);
    }
    pendingAside_.clear();
  }
  std::string text = snapshot();
  text.push_back('\n');
  return file_.Write(path, text, kStoreFileMode);
}

}  // namespace vlm::security
