/*
 * Tests peer::Store: loading and saving peers.json, missing, unusable and unmovable files, a store
 * with no path, and the table rules for eviction and failure counts. kTwoPeers is the exact text
 * the store writes, so a load followed by Save must give it back unchanged. A store that reads a
 * bad file logs one line, starts empty and moves the file aside before saving.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "peer/store.h"
#include "testing/temp_dir.h"

namespace vlm::peer {
namespace {

// Two entries in the exact form the store writes: times with their own
// offsets and nine digits, a fractional reputation, a null address list.
constexpr std::string_view kTwoPeers = R"({
  "3fa2c4d1000000000000000000000000000000000000000000000000000000aa": {
    "node_id": "3fa2c4d1000000000000000000000000000000000000000000000000000000aa",
    "public_key": "P6LE0QAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAKo=",
    "addresses": [
      "10.0.0.1:4242",
      "[2001:db8::1]:4242"
    ],
    "last_seen": "2025-12-16T07:07:55.123456789+02:00",
    "reputation": 0.75,
    "failure_count": 3
  },
  "b0": {
    "node_id": "b0",
    "public_key": null,
    "addresses": null,
    "last_seen": "0001-01-01T00:00:00Z",
    "reputation": -1e-7,
    "failure_count": 0
  }
}
)";

// Sorted, so peers.json comes before any peers.json.corrupt- name and files[1] is the copy set
// aside.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

void WriteText(const std::string& path, std::string_view text) {
  AtomicFile file;
  // An ASSERT in a void helper returns only from the helper, and the calling test carries on.
  ASSERT_TRUE(file.Write(path, text, 0600));
}

TEST(PeerStoreTest, EntriesAreWrittenBackUnchanged) {
  testing::TempDir dir;
  const std::string path = dir.File("peers.json");
  WriteText(path, kTwoPeers);
  Store store({.Path = path, .MaxPeers = 1000});
  EXPECT_EQ(store.Count(), 2u);
  auto first = store.Get("3fa2c4d1000000000000000000000000000000000000000000000000000000aa");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->failure_count, 3);
  // The +02:00 offset is kept as 7200 seconds instead of being converted to UTC.
  EXPECT_EQ(first->last_seen.OffsetSeconds(), 7200);
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(ReadFile(path).value(), kTwoPeers);
  // A second store with no MaxPeers given loads and saves the same bytes.
  ASSERT_TRUE(Store({.Path = path}).Save());  // and again across another run
  EXPECT_EQ(ReadFile(path).value(), kTwoPeers);
}

TEST(PeerStoreTest, MissingFileStartsEmptyAndSavesEmptyObject) {
  testing::TempDir dir;
  // A umask of 0 makes the modes checked below come from the store alone. The old umask is
  // restored before any ASSERT can end the test early.
  const ::mode_t old_umask = ::umask(0);
  const std::string path = dir.File("data/peers.json");
  Store store({.Path = path});
  EXPECT_EQ(store.Count(), 0u);
  const Status saved = store.Save();
  ::umask(old_umask);
  ASSERT_TRUE(saved);
  // A store with no file still saves, as an empty object plus a newline, and creates the missing
  // data directory.
  EXPECT_EQ(ReadFile(path).value(), "{}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.File("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PeerStoreTest, UnusableFileIsKeptAsideBeforeEmptyTableIsSaved) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"syntax", "{\"a\": {"},
      {"wrong type", R"({"a": {"failure_count": "three"}})"},
      {"not an object", "[1]"},
      {"too large", std::string(kMaxStoreFileSize + 1, ' ')},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.File("peers.json");
    WriteText(path, c.text);
    std::vector<std::string> lines;
    // Captures log lines so the test can require exactly one line per bad file.
    log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
    Store store({.Path = path});
    log::SetSink(nullptr);
    EXPECT_EQ(store.Count(), 0u) << c.name;
    EXPECT_EQ(lines.size(), 1u) << c.name;
    ASSERT_TRUE(store.Save()) << c.name;
    EXPECT_EQ(ReadFile(path).value(), "{}\n") << c.name;
    const auto files = FilesIn(dir.path());
    ASSERT_EQ(files.size(), 2u) << c.name;
    EXPECT_TRUE(files[1].starts_with("peers.json.corrupt-")) << c.name;
    EXPECT_EQ(ReadFile(dir.File(files[1])).value(), c.text) << c.name;
  }
}

// 245 p's plus .json make 250 characters, so any added .corrupt- suffix runs past the usual
// 255-byte name limit. Save must then fail and leave the bad file untouched.
TEST(PeerStoreTest, UnmovableFileIsNeverOverwritten) {
  testing::TempDir dir;
  // A name so long that no ".corrupt-..." name can be made beside it.
  const std::string path = dir.File(std::string(245, 'p') + ".json");
  WriteText(path, "{broken");
  log::SetSink([](std::string_view) {});
  Store store({.Path = path});
  log::SetSink(nullptr);
  auto saved = store.Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(ReadFile(path).value(), "{broken");
}

TEST(PeerStoreTest, EmptyPathKeepsNothingOnDisk) {
  // With no path, Save succeeds and the entry stays in memory.
  Store store({});
  store.Put({.node_id = "a"});
  EXPECT_TRUE(store.Save());
  EXPECT_EQ(store.Count(), 1u);
}

TEST(PeerStoreTest, PutEvictsLeastRecentlySeenAndCountsFailures) {
  ManualClock clock(Time::FromUnix(1700000000));
  Store store({.MaxPeers = 2}, clock);
  store.Put({.node_id = "a", .last_seen = Time::FromUnix(300)});
  store.Put({.node_id = "b", .last_seen = Time::FromUnix(100)});
  store.Put({.node_id = "a", .last_seen = Time::FromUnix(400)});  // replacing evicts nothing
  EXPECT_EQ(store.Count(), 2u);
  // With MaxPeers 2, a at 400 and b at 100, adding c at 200 evicts b, the oldest last_seen, even
  // though c is older than a.
  store.Put({.node_id = "c", .last_seen = Time::FromUnix(200)});
  EXPECT_FALSE(store.Get("b"));
  EXPECT_TRUE(store.Get("a") && store.Get("c"));

  ASSERT_TRUE(store.RecordFailure("a"));
  ASSERT_TRUE(store.RecordFailure("a"));
  EXPECT_EQ(store.Get("a")->failure_count, 2);
  // ResetFailures sets the count to zero and also sets last_seen to the store's clock time.
  ASSERT_TRUE(store.ResetFailures("a"));
  EXPECT_EQ(store.Get("a")->failure_count, 0);
  EXPECT_EQ(store.Get("a")->last_seen, clock.Now());
  EXPECT_TRUE(store.RecordFailure("zz").error().Is(ErrPeerNotFound));
  store.Remove("a");
  EXPECT_EQ(store.Count(), 1u);
}

}  // namespace
}  // namespace vlm::peer
