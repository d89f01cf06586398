// The load and save path shared by the ban list and the peer scorer: one JSON
// data file per store, bounded in size, saved atomically one save at a time,
// and never overwritten while it holds something we could not decode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace vlm::security {

// Far above what 10,000 bans or a long-lived score table take; a larger file is
// treated as undecodable rather than read into memory.
inline constexpr size_t kMaxStoreFileSize = size_t{256} << 20;
inline constexpr mode_t kStoreFileMode = 0600;
inline constexpr mode_t kStoreDirMode = 0700;

class StoreFile {
 public:
  using Decode = std::function<Status(std::string_view text)>;
  using Snapshot = std::function<std::string()>;

  // Reads `path` and hands its text to `decode`. A missing file is no error
  // and decodes nothing. A file that cannot be read is an error. A file that
  // is too large or that `decode` rejects is moved aside (logged once) so the
  // next save cannot destroy it, and the decode error is returned.
  Status Load(const std::string& path, const Decode& decode);

  // Writes the text `snapshot` returns (two-space JSON; a final newline is
  // added) to `path` atomically with mode 0600. The snapshot is taken inside
  // the save lock, so saves are never reordered: the last one to finish wrote
  // the newest state.
  Status Save(const std::string& path, const Snapshot& snapshot);

 private:
  Status MoveAside(const std::string& path, const Error& cause);

  // Taken before the owning store's state lock (saveMu_ -> state lock).
  std::mutex mu_;
  AtomicFile file_;
  // An undecodable file that could not be moved aside yet; saves refuse to
  // overwrite it until it has been. Guarded by mu_.
  std::string pendingAside_;
};

}  // namespace vlm::security
