/*
 * Tests BanList, a table of bans that are keyed both by peer ID and by address. A ManualClock
 * drives it so that expiry can be stepped to the nanosecond. Ban stores one entry under each
 * non-empty key. IsBanned checks expiry, while Size still counts expired entries until CleanUp
 * removes them. When the table is full, expired entries are evicted first and then the one that
 * expires soonest. SetDataDir loads bans.json from a directory, dropping expired bans and moving
 * an unparsable file aside, and Save writes the table back there with owner-only permissions.
 */
#include "security/ban_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace vlm::security {
namespace {

using namespace std::chrono_literals;

// The start instant has a nonzero nanosecond part, so the saved timestamps show that sub-second
// precision survives formatting.
const Time kStart = Time::FromUnix(1'700'000'000, 123456789);

// If stat fails, the zeroed struct is left in place and the result is 0, which fails any mode
// check.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Files beside `name` in `dir` that a corrupt store was moved to.
int KeptAsideCount(const std::string& dir, const std::string& name) {
  int n = 0;
  // Files are counted by name prefix, since these tests do not fix what follows .corrupt-.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(name + ".corrupt-")) n++;
  }
  return n;
}

class BanListTest : public ::testing::Test {
 protected:
  ManualClock clock_{kStart};
  // The capacity of 10000 is far above what any fixture test stores, so eviction never happens
  // here; the limit test below builds its own small table.
  BanList bans_{10000, clock_};
};

TEST_F(BanListTest, BanCoversBothKeysUntilExpiry) {
  bans_.Ban("peer1", "192.0.2.7:4242", "spam", 1h);
  for (const char* id : {"peer1", "192.0.2.7:4242"}) {
    auto entry = bans_.Get(id);
    ASSERT_TRUE(entry) << id;
    EXPECT_EQ(entry->PeerID, "peer1");
    EXPECT_EQ(entry->IP, "192.0.2.7:4242");
    EXPECT_EQ(entry->Reason, "spam");
    // BannedAt comes from the injected clock, so it equals kStart exactly.
    EXPECT_EQ(entry->BannedAt, kStart);
    EXPECT_EQ(entry->ExpiresAt, kStart.Add(1h));
    // A ban records a score of -100 whatever its reason or length.
    EXPECT_EQ(entry->Score, -100);
    EXPECT_TRUE(bans_.IsBanned(id));
  }
  EXPECT_FALSE(bans_.IsBanned("peer2"));

  clock_.Advance(1h);  // the expiry instant itself is still banned
  EXPECT_TRUE(bans_.IsBanned("peer1"));
  clock_.Advance(1ns);
  EXPECT_FALSE(bans_.IsBanned("peer1"));
  EXPECT_FALSE(bans_.IsBanned("192.0.2.7:4242"));
  // The two keys are separate entries, so one ban counts as two.
  EXPECT_EQ(bans_.Size(), 2u);  // expired but not yet cleaned
  EXPECT_EQ(bans_.CleanUp(), 2u);
  EXPECT_EQ(bans_.Size(), 0u);
}

TEST_F(BanListTest, LaterBanReplacesEarlierWhateverItsLength) {
  bans_.Ban("peer1", "addr", "long", 24h);
  // This overwrites only the peer1 key and adds other-addr, while addr keeps the first entry, so
  // the keys now expire at different times.
  bans_.Ban("peer1", "other-addr", "short", 5min);
  EXPECT_EQ(bans_.Get("peer1")->Reason, "short");
  EXPECT_EQ(bans_.Get("addr")->Reason, "long");
  clock_.Advance(10min);
  EXPECT_FALSE(bans_.IsBanned("peer1"));
  EXPECT_TRUE(bans_.IsBanned("addr"));
  // After ten minutes the short ban's two keys, peer1 and other-addr, have expired and are
  // removed; addr survives.
  EXPECT_EQ(bans_.CleanUp(), 2u);
}

TEST_F(BanListTest, UnbanRemovesOnlyThatIdentifier) {
  bans_.Ban("peer1", "addr", "spam", 1h);
  bans_.Unban("peer1");
  // Unbanning an unknown key is a no-op, not an error.
  bans_.Unban("never-banned");
  EXPECT_FALSE(bans_.IsBanned("peer1"));
  EXPECT_TRUE(bans_.IsBanned("addr"));
}

TEST_F(BanListTest, EmptyIdentifierIsNotStored) {
  bans_.Ban("peer1", "", "spam", 1h);
  EXPECT_TRUE(bans_.IsBanned("peer1"));
  EXPECT_FALSE(bans_.IsBanned(""));
  // Only the peer key is stored, because an empty address is skipped.
  EXPECT_EQ(bans_.Size(), 1u);
}

TEST(BanListLimitTest, FullTableDropsExpiredThenSoonestExpiring) {
  ManualClock clock(kStart);
  // The capacity is 4, and each ban below uses an empty address, so each takes exactly one slot.
  BanList bans(4, clock);
  bans.Ban("a", "", "r", 1min);
  bans.Ban("b", "", "r", 2min);
  bans.Ban("c", "", "r", 1h);
  bans.Ban("d", "", "r", 24h);
  bans.Ban("e", "", "r", 1h);  // full: "a", the soonest to expire, goes
  EXPECT_EQ(bans.Size(), 4u);
  EXPECT_FALSE(bans.Get("a"));
  for (const char* id : {"b", "c", "d", "e"}) EXPECT_TRUE(bans.IsBanned(id)) << id;

  clock.Advance(3min);  // "b" has expired: it goes, nothing else does
  bans.Ban("f", "", "r", 1min);
  EXPECT_EQ(bans.Size(), 4u);
  for (const char* id : {"c", "d", "e", "f"}) EXPECT_TRUE(bans.IsBanned(id)) << id;

  bans.Ban("c", "", "renewed", 48h);  // an existing key is replaced, nothing evicted
  for (const char* id : {"c", "d", "e", "f"}) EXPECT_TRUE(bans.IsBanned(id)) << id;
}

TEST_F(BanListTest, SavesExactFileWithPrivateMode) {
  testing::TempDir dir;
  // Save succeeds without writing anything while no data directory is set.
  ASSERT_TRUE(bans_.Save());  // no data directory yet: nothing written
  ASSERT_TRUE(bans_.SetDataDir(dir.path()));
  ASSERT_TRUE(bans_.Save());
  // An empty table still writes the banned object, with two-space indentation and a trailing
  // newline.
  EXPECT_EQ(ReadFile(dir.File("bans.json")).value(), "{\n  \"banned\": {}\n}\n");

  bans_.Ban("peer1", "192.0.2.7:4242", "spam", 1h);
  ASSERT_TRUE(bans_.Save());
  const std::string entry =
      "{\n"
      "      \"PeerID\": \"peer1\",\n"
      "      \"IP\": \"192.0.2.7:4242\",\n"
      "      \"Reason\": \"spam\",\n"
      "      \"BannedAt\": \"2023-11-14T22:13:20.123456789Z\",\n"
      "      \"ExpiresAt\": \"2023-11-14T23:13:20.123456789Z\",\n"
      "      \"Score\": -100\n"
      "    }";
  // Keys are written in sorted order, and each key carries a full copy of the entry.
  EXPECT_EQ(ReadFile(dir.File("bans.json")).value(),
            "{\n  \"banned\": {\n    \"192.0.2.7:4242\": " + entry + ",\n    \"peer1\": " + entry + "\n  }\n}\n");
  // Mode 0600 means read and write for the owner only.
  EXPECT_EQ(ModeOf(dir.File("bans.json")), 0600u);
  // The write goes through a temporary file, which must be gone afterwards.
  EXPECT_FALSE(PathExists(dir.File("bans.json.tmp")));
}

TEST_F(BanListTest, RestartKeepsUnexpiredBansOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(bans_.SetDataDir(dir.path()));
  bans_.Ban("short", "short-addr", "r", 5min);
  bans_.Ban("long", "long-addr", "r", 24h);
  ASSERT_TRUE(bans_.Save());

  clock_.Advance(1h);  // the short ban expired while the node was down
  // A new table on the same clock models a restart; loading happens inside SetDataDir.
  BanList restarted(10000, clock_);
  ASSERT_TRUE(restarted.SetDataDir(dir.path()));
  // Only the long ban's two keys are loaded; the short ban had already expired, so it is dropped
  // at load rather than kept for CleanUp.
  EXPECT_EQ(restarted.Size(), 2u);
  EXPECT_TRUE(restarted.IsBanned("long"));
  EXPECT_TRUE(restarted.IsBanned("long-addr"));
  EXPECT_EQ(restarted.Get("long")->ExpiresAt, kStart.Add(24h));
  EXPECT_FALSE(restarted.Get("short"));
}

TEST_F(BanListTest, CorruptFileIsKeptAsideAndTableKept) {
  testing::TempDir dir;
  AtomicFile writer;
  // Here x maps to a number where an entry object is expected, so the file cannot be loaded.
  ASSERT_TRUE(writer.Write(dir.File("bans.json"), "{\"banned\": {\"x\": 5}}", 0600));
  bans_.Ban("peer1", "addr", "spam", 1h);

  // SetDataDir reports failure but keeps the in-memory ban, and it renames the bad file aside so
  // that a later Save does not overwrite it.
  EXPECT_FALSE(bans_.SetDataDir(dir.path()));
  EXPECT_EQ(bans_.Size(), 2u);
  EXPECT_FALSE(PathExists(dir.File("bans.json")));
  EXPECT_EQ(KeptAsideCount(dir.path(), "bans.json"), 1);

  // The directory stays set after the failed load, so Save writes a fresh file that a restart can
  // load.
  ASSERT_TRUE(bans_.Save());
  BanList restarted(10000, clock_);
  ASSERT_TRUE(restarted.SetDataDir(dir.path()));
  EXPECT_TRUE(restarted.IsBanned("peer1"));
}

TEST_F(BanListTest, MissingDirectoryIsCreated) {
  testing::TempDir dir;
  // SetDataDir creates nested directories that are missing.
  ASSERT_TRUE(bans_.SetDataDir(dir.File("data/sub")));
  bans_.Ban("peer1", "addr", "spam", 1h);
  ASSERT_TRUE(bans_.Save());
  EXPECT_TRUE(PathExists(dir.File("data/sub/bans.json")));
}

}  // namespace
}  // namespace vlm::security
