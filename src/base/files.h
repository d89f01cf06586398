// File helpers shared by every store.
//
// Stores never write a data file in place: AtomicFile writes a temporary file
// beside it ("<name>.tmp"), flushes it to disk, renames it over the old file
// and flushes the directory, so a crash at any moment leaves either the old
// or the new content. One AtomicFile per store serialises its saves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"

namespace vlm {

// The whole file. A file larger than `maxBytes` is refused before anything
// is read: every file a store loads may have been damaged or replaced.
Result<std::string> ReadFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// Creates `dir` and its missing parents with `mode` (existing ones are kept).
Status MakeDirs(const std::string& dir, mode_t mode);

bool PathExists(const std::string& path);

// "a/b" joined with "c" -> "a/b/c" (no doubled separators).
std::string JoinPath(const std::string& dir, const std::string& name);
std::string DirName(const std::string& path);

// Moves an undecodable file out of the way ("<path>.corrupt-<unix seconds>")
// so the next save cannot destroy what it held. Returns the new name.
Result<std::string> KeepAside(const std::string& path);

class AtomicFile {
 public:
  // Writes `content` to `path` atomically with permission bits `mode`.
  // Concurrent calls on the same AtomicFile run one after the other.
  Status Write(const std::string& path, std::string_view content, mode_t mode);

 private:
  std::mutex mu_;  // one save at a time
};

}  // namespace vlm
