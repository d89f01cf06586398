// The load and save path of a store kept in one JSON data file: bounded in
// size, saved atomically one save at a time, and never overwritten while it
// holds something the store could not read back.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace vlm {

inline constexpr mode_t kStoreFileMode = 0600;
inline constexpr mode_t kStoreDirMode = 0700;

class StoreFile {
 public:
  using Decode = std::function<Status(std::string_view text)>;
  using Snapshot = std::function<std::string()>;

  // `logTag` starts the store's log lines ("[SECURITY]"); a file larger than
  // `maxBytes` is not read; saves create the file with permission bits `mode`.
  StoreFile(std::string logTag, size_t maxBytes, mode_t mode = kStoreFileMode)
      : logTag_(std::move(logTag)), maxBytes_(maxBytes), mode_(mode) {}

  // Reads `path` and hands its text to `decode`. A missing file is no error
  // and decodes nothing. A file that is not a regular file, cannot be read,
  // is too large or that `decode` rejects is moved aside (logged once) so the
  // next save cannot destroy it, and the error is returned.
  Status Load(const std::string& path, const Decode& decode);

  // Writes the text `snapshot` returns (a final newline is added) to `path`
  // atomically with the store's mode. The snapshot is taken inside the save lock, so
  // saves are never reordered: the last one to finish wrote the newest state.
  // Refuses while a file that could not be read is still in the way.
  Status Save(const std::string& path, const Snapshot& snapshot);

 private:
  Status MoveAside(const std::string& path, const Error& cause);

  const std::string logTag_;
  const size_t maxBytes_;
  const mode_t mode_;
  // Taken before the owning store's state lock.
  std::mutex mu_;
  AtomicFile file_;
  // A file that could not be read and could not be moved aside yet; saves
  // refuse to overwrite it until it has been. Guarded by mu_.
  std::string pendingAside_;
};

}  // namespace vlm
