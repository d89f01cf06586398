// The real velmorad binary: start-up, identity, flags, signals, ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_value.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vlm::testing {
namespace {

// Each daemon gets its own data directory and listen port. -no-update is always passed, and extra
// flags come after it.
std::vector<std::string> Args(const TempDir& dir, int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-data-dir", dir.path(), "-listen", "127.0.0.1:" + std::to_string(port),
                                   "-no-update"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Returns the 32 characters after the banner's Node ID label, or empty when the label is absent.
std::string NodeIDFromBanner(const std::string& out) {
  const std::string marker = "Node ID:  ";
  const size_t at = out.find(marker);
  return at == std::string::npos ? "" : out.substr(at + marker.size(), 32);
}

TEST(DaemonTest, FirstStartCreatesIdentityAndPrintsBannerSecondKeepsIt) {
  TempDir dir;
  std::string first_id;
  {
    Process p(VelmoradPath(), Args(dir, FreeUdpPort(), {"-name", "alice"}));
    // Waiting for the banner's bottom border means the whole banner, including the Node ID line,
    // is in stdout.
    ASSERT_TRUE(p.WaitForOutput("╚════")) << p.Stderr();
    const std::string out = p.Stdout();
    EXPECT_NE(out.find("║                  Velmoran Anonymous Network                 ║\n"), std::string::npos);
    // The name is padded with spaces to the box width, so this also checks the alignment of the
    // right border.
    EXPECT_NE(out.find("║  Name:     alice" + std::string(42, ' ') + " ║\n"), std::string::npos);
    first_id = NodeIDFromBanner(out);
    ASSERT_EQ(first_id.size(), 32u);

    struct stat st {};
    ASSERT_EQ(stat(dir.File("identity.json").c_str(), &st), 0);
    // The identity file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = json::Document::Parse(ReadFile(dir.File("identity.json")).value());
    ASSERT_TRUE(doc);
    const std::string pub(doc->root().Find("public_key")->GetString());
    // The banner's node ID is the first 32 hex characters of the stored public key.
    EXPECT_EQ(pub.substr(0, 32), first_id);

    // On SIGTERM the daemon prints its shutdown line, saves state and exits 0.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Stdout().find("\nShutting down..."), std::string::npos);
    EXPECT_NE(p.Stderr().find("[NODE] State saved successfully"), std::string::npos);
  }
  // A second start on the same data directory, without -name, reuses the identity and falls back
  // to "anon-" plus the first 8 ID characters.
  Process again(VelmoradPath(), Args(dir, FreeUdpPort()));
  ASSERT_TRUE(again.WaitForOutput("╚════")) << again.Stderr();
  EXPECT_EQ(NodeIDFromBanner(again.Stdout()), first_id);
  EXPECT_NE(again.Stdout().find("║  Name:     anon-" + first_id.substr(0, 8)), std::string::npos);
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(), 0);
}

TEST(DaemonTest, SecondProcessOnTheSamePortFailsToStart) {
  TempDir a, b;
  const int port = FreeUdpPort();
  Process first(VelmoradPath(), Args(a, port));
  ASSERT_TRUE(first.WaitForOutput("╚════")) << first.Stderr();
  Process second(VelmoradPath(), Args(b, port));
  // Both daemons share one port but have separate data directories, so the second fails only when
  // it starts the node.
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("Failed to start node: "), std::string::npos) << second.Stderr();
  EXPECT_TRUE(PathExists(b.File("identity.json")));  // identity made before the bind
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(DaemonTest, SecondProcessOnTheSameDataDirectoryTouchesNothing) {
  TempDir dir;
  Process first(VelmoradPath(), Args(dir, FreeUdpPort()));
  ASSERT_TRUE(first.WaitForOutput("╚════")) << first.Stderr();
  const std::string identity = ReadFile(dir.File("identity.json")).value();
  Process second(VelmoradPath(), Args(dir, FreeUdpPort()));
  // The data directory is already held by the running daemon. The second fails while creating the
  // node and leaves identity.json byte for byte as it was.
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("Failed to create node: "), std::string::npos) << second.Stderr();
  EXPECT_NE(second.Stderr().find("in use by another velmorad process"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.File("identity.json")).value(), identity);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(DaemonTest, DamagedIdentityIsRefusedAndKept) {
  TempDir dir;
  AtomicFile file;
  const std::string damaged = R"({"public_key":"abcd","private_key":"ef01","created_at":"2025-01-01T00:00:00Z"})";
  ASSERT_TRUE(file.Write(dir.File("identity.json"), damaged, 0600));
  Process p(VelmoradPath(), Args(dir, FreeUdpPort()));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("Failed to create node: failed to load identity: "), std::string::npos) << p.Stderr();
  // A refused identity is never replaced by a new one.
  EXPECT_EQ(ReadFile(dir.File("identity.json")).value(), damaged);
}

TEST(DaemonTest, HelpListsEveryFlag) {
  Process p(VelmoradPath(), {"-h"});
  EXPECT_EQ(p.Wait(), 0);
  const std::string usage = p.Stderr();
  // The tab after -i and the newline after -proxy match flags listed without a value type.
  for (const char* flag : {"-config string", "-data-dir string", "-listen string", "-bootstrap string", "-i\t",
                           "-name string", "-proxy\n", "-proxy-http int", "-proxy-socks int", "-no-update",
                           "-check-update", "-public-api"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
  Process bad(VelmoradPath(), {"-bogus"});
  // An unknown flag exits with 2, not 1, and names the flag in the error.
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Stderr().find("flag provided but not defined: -bogus"), std::string::npos);
}

TEST(DaemonTest, BadConfigFileIsFatal) {
  TempDir dir;
  AtomicFile file;
  // This config gives dht.record_ttl as the string "24h". The daemon must refuse to load it and
  // exit 1.
  ASSERT_TRUE(file.Write(dir.File("config.json"), R"({"dht":{"record_ttl":"24h"}})", 0600));
  Process p(VelmoradPath(), {"-config", dir.File("config.json")});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("Failed to load config: "), std::string::npos) << p.Stderr();
}

}  // namespace
}  // namespace vlm::testing

namespace vlm::testing {
namespace {

TEST(DaemonTest, SecondNodeBootstrapsFromFirstAndProvesItsWork) {
  TempDir a, b;
  const int portA = FreeUdpPort();
  Process first(VelmoradPath(), Args(a, portA));
  ASSERT_TRUE(first.WaitForOutput("╚════")) << first.Stderr();
  const std::string bootstrap = "127.0.0.1:" + std::to_string(portA);
  Process second(VelmoradPath(), Args(b, FreeUdpPort(), {"-bootstrap", bootstrap}));
  EXPECT_TRUE(second.WaitForOutput("[LINK] Connecting to bootstrap: " + bootstrap)) << second.Stderr();
  // A longer wait, since the second node's proof of work must be computed and verified by the
  // first before this line appears.
  EXPECT_TRUE(second.WaitForOutput("[POW] Our proof verified by ", std::chrono::seconds(60))) << second.Stderr();
  EXPECT_TRUE(first.WaitForOutput("[POW] Verified proof from ")) << first.Stderr();
  second.Signal(SIGTERM);
  first.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace vlm::testing
