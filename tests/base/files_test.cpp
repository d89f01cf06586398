/*
 * Tests the file helpers, each case in a fresh temporary directory. AtomicFile must replace a file
 * whole with the requested mode and leave no ".tmp" file behind, and concurrent writers sharing
 * one AtomicFile must never mix their contents. A failed write must keep the previous file,
 * ReadFile must enforce its size limit, and KeepAside must move a file aside. MakeDirs, JoinPath
 * and DirName are also checked. A second block checks that SaveTrigger merges a burst of requests
 * on a WorkerPool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace vlm {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // Only the permission bits are kept, so the file-type bits in st_mode do not affect the
  // comparison.
  return st.st_mode & 0777;
}

TEST(FilesTest, AtomicWriteReplacesWholeFileWithExactMode) {
  testing::TempDir dir;
  AtomicFile file;
  const std::string path = dir.File("store.json");
  ASSERT_TRUE(file.Write(path, "old", 0600));
  ASSERT_TRUE(file.Write(path, "new content", 0600));
  EXPECT_EQ(ReadFile(path).value(), "new content");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(PathExists(path + ".tmp"));
}

TEST(FilesTest, ConcurrentSavesNeverInterleave) {
  testing::TempDir dir;
  AtomicFile file;
  const std::string path = dir.File("store.json");
  std::vector<std::thread> threads;
  // Eight threads each write a 100000-byte run of their own letter 20 times; a torn or interleaved
  // write would leave mixed letters or a different length.
  for (char c = 'a'; c < 'a' + 8; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(file.Write(path, std::string(100000, c), 0644));
    });
  }
  for (auto& t : threads) t.join();
  const std::string content = ReadFile(path).value();
  ASSERT_EQ(content.size(), 100000u);
  // Whichever writer finished last, the file must hold a single letter throughout.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}

TEST(FilesTest, FailedWriteLeavesOldFile) {
  testing::TempDir dir;
  AtomicFile file;
  const std::string path = dir.File("sub/store.json");
  EXPECT_FALSE(file.Write(path, "x", 0600));  // directory missing
  ASSERT_TRUE(MakeDirs(dir.File("sub"), 0700));
  ASSERT_TRUE(file.Write(path, "x", 0600));
  // A directory at the temporary path makes the next write fail, and the earlier content must
  // survive.
  ASSERT_TRUE(MakeDirs(path + ".tmp", 0700));  // a directory where the temporary file goes
  EXPECT_FALSE(file.Write(path, "y", 0600));
  EXPECT_EQ(ReadFile(path).value(), "x");
}

TEST(FilesTest, ReadFileRefusesFilesOverTheLimit) {
  testing::TempDir dir;
  AtomicFile file;
  ASSERT_TRUE(file.Write(dir.File("f"), std::string(100, 'x'), 0600));
  // The limit is inclusive: a 100-byte file is read under a limit of 100, while a limit of 99
  // refuses it with a "file too large" error.
  EXPECT_EQ(ReadFile(dir.File("f"), 100).value().size(), 100u);
  auto refused = ReadFile(dir.File("f"), 99);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("file too large"), std::string::npos);
  EXPECT_FALSE(ReadFile(dir.File("missing")));
}

TEST(FilesTest, KeepAsideMovesCorruptFile) {
  testing::TempDir dir;
  const std::string path = dir.File("bans.json");
  AtomicFile file;
  ASSERT_TRUE(file.Write(path, "{corrupt", 0600));
  auto kept = KeepAside(path);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(PathExists(path));
  // KeepAside returns the new path, and the content there is unchanged.
  EXPECT_EQ(ReadFile(*kept).value(), "{corrupt");
}

TEST(FilesTest, MakeDirsAndPaths) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.File("a/b/c"), 0700));
  EXPECT_EQ(ModeOf(dir.File("a/b/c")), 0700u);
  EXPECT_TRUE(MakeDirs(dir.File("a/b/c"), 0700));  // existing is fine
  EXPECT_EQ(JoinPath("./data", "peers.json"), "./data/peers.json");
  EXPECT_EQ(JoinPath("/tmp/x/", "identity.json"), "/tmp/x/identity.json");
  EXPECT_EQ(DirName("/tmp/x/identity.json"), "/tmp/x");
  // A bare file name has "." as its directory.
  EXPECT_EQ(DirName("identity.json"), ".");
}

}  // namespace
}  // namespace vlm

#include <atomic>

#include "base/executor.h"

namespace vlm {
namespace {

TEST(SaveTriggerTest, BurstOfRequestsCoalesces) {
  WorkerPool pool(2);
  std::atomic<int> saves{0};
  std::atomic<int> state{0};
  std::atomic<int> last_saved{-1};
  // The callback reads the shared state when it runs, not when Request was called, so a merged
  // save still sees the latest value.
  SaveTrigger trigger(pool, [&] {
    const int seen = state.load();
    ++saves;
    last_saved = seen;
  });
  for (int i = 1; i <= 1000; ++i) {
    state = i;
    trigger.Request();
  }
  // Drain lets the queued saves finish before the counters are read; fewer than 1000 saves shows
  // that requests were merged.
  pool.Drain();
  EXPECT_EQ(last_saved.load(), 1000);  // the final change reached the save
  EXPECT_LT(saves.load(), 1000);
}

}  // namespace
}  // namespace vlm
