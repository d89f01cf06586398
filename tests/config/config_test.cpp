/*
 * Tests config loading and derivation. Default gives the built-in values, Load reads a JSON file
 * over those defaults, and Effective merges command-line values with an optional file.
 * DeriveWalletSettings and EnabledCurrencies turn crypto settings into wallet endpoints, and Save
 * writes a file that Load reads back. Each test works in its own TempDir and writes its input
 * through WriteConfig.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "config/config.h"
#include "dht/dht.h"
#include "testing/temp_dir.h"

namespace vlm::config {
namespace {

// The file name is always config.json, so repeated calls in one directory overwrite the last file.
// A failed write is recorded, but the path is still returned.
std::string WriteConfig(const testing::TempDir& dir, std::string_view text) {
  const std::string path = dir.File("config.json");
  AtomicFile file;
  EXPECT_TRUE(file.Write(path, text, 0644));
  return path;
}

TEST(ConfigTest, DefaultsHoldTheDocumentedValues) {
  const Config cfg = Default();
  EXPECT_EQ(cfg.node.data_dir, "./data");
  EXPECT_EQ(cfg.node.identity_file, "./data/identity.json");
  EXPECT_EQ(cfg.dht.k, 20);
  EXPECT_EQ(cfg.dht.record_ttl, std::chrono::hours(24));
  EXPECT_EQ(cfg.dht.bootstrap_nodes, std::vector<std::string>{std::string(kDefaultBootstrapNode)});
  EXPECT_TRUE(kDefaultBootstrapNode.ends_with(":4242"));
  EXPECT_EQ(cfg.pubsub.rate_limit_window, std::chrono::seconds(1));
  EXPECT_EQ(cfg.security.batch_interval, std::chrono::milliseconds(100));
  EXPECT_DOUBLE_EQ(cfg.security.dummy_traffic_rate, 0.1);
  EXPECT_EQ(cfg.crypto.monero.rpc_port, 18082);
  EXPECT_EQ(cfg.crypto.zcash.rpc_port, 8232);
  EXPECT_FALSE(cfg.crypto.monero.enabled);
  EXPECT_EQ(cfg.logging.max_size_mb, 100);
}

TEST(ConfigTest, EmptyObjectGivesExactlyTheDefaults) {
  testing::TempDir dir;
  // "{}" must compare equal to Default field for field.
  auto cfg = Load(WriteConfig(dir, "{}"));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(*cfg, Default());
}

// Unknown keys and whole unknown sections are ignored. Durations are integer nanoseconds:
// 60000000000 ns = 60 s = one minute.
TEST(ConfigTest, FileOverlaysOnlyTheKeysItHolds) {
  testing::TempDir dir;
  auto cfg = Load(WriteConfig(dir, R"({
    "node": {"data_dir": "/srv/vlm", "unknown": 1},
    "dht": {"k": 8, "record_ttl": 60000000000, "bootstrap_nodes": ["a:1", "b:2"]},
    "transport": {"udp": {"max_packet_size": 1200}},
    "crypto": {"monero": {"enabled": true, "rpc_host": "127.0.0.1"}},
    "extra_section": {"x": [1, 2]}
  })"));
  ASSERT_TRUE(cfg) << cfg.error().text();
  Config want = Default();
  want.node.data_dir = "/srv/vlm";
  want.dht.k = 8;
  want.dht.record_ttl = std::chrono::minutes(1);
  want.dht.bootstrap_nodes = {"a:1", "b:2"};
  want.transport.udp.max_packet_size = 1200;
  want.crypto.monero.enabled = true;
  want.crypto.monero.rpc_host = "127.0.0.1";
  EXPECT_EQ(*cfg, want);
  // identity_file keeps its default even though data_dir changed.
  EXPECT_EQ(cfg->node.identity_file, "./data/identity.json");  // not derived from data_dir
}

// Each case must make Load fail. Durations accept only integers, so "24h" and 1.5 are refused.
// 99999999999999999999 is larger than any 64-bit integer can hold.
TEST(ConfigTest, BadFilesFail) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"duration as string", R"({"dht": {"record_ttl": "24h"}})"},
      {"duration as float", R"({"security": {"max_delay": 1.5}})"},
      {"string as number", R"({"node": {"data_dir": 7}})"},
      {"integer out of range", R"({"dht": {"k": 99999999999999999999}})"},
      {"syntax", R"({"node": )"},
      {"not an object", R"([1, 2])"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_FALSE(Load(WriteConfig(dir, c.text))) << c.name;
  }
  EXPECT_FALSE(Load(dir.File("missing.json")));
  // One byte over kMaxConfigFileSize fails, even when the file is only whitespace.
  EXPECT_FALSE(Load(WriteConfig(dir, std::string(kMaxConfigFileSize + 1, ' '))));
}

// Load keeps k = 0 as written; the DHT itself replaces a bucket size of 0 with 20.
TEST(ConfigTest, ZeroBucketSizeReachesRoutingTableAsTwenty) {
  testing::TempDir dir;
  auto cfg = Load(WriteConfig(dir, R"({"dht": {"k": 0}})"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->dht.k, 0);
  dht::Config dc;
  dc.LocalID = Bytes(20, 0);
  dc.K = static_cast<int>(cfg->dht.k);
  dht::DHT table(dc, nullptr);
  EXPECT_EQ(table.K(), 20);
}

// Without a file, -data-dir sets data_dir and puts identity.json inside it without a doubled
// slash. An empty bootstrap flag gives an empty list, not the default node. A non-empty flag is
// split on commas and trimmed.
TEST(ConfigTest, EffectiveConfiguration) {
  testing::TempDir dir;
  const std::string file = WriteConfig(dir, R"({"node": {"data_dir": "/from/file"}})");
  struct Case {
    std::string config_flag, data_dir, bootstrap;
    std::string want_data_dir, want_identity;
    std::vector<std::string> want_bootstrap;
  } cases[] = {
      {"", "/tmp/x", "", "/tmp/x", "/tmp/x/identity.json", {}},
      {"", "./data", "", "./data", "./data/identity.json", {}},
      {"", "/tmp/y/", " h1:4242 ,h2:1", "/tmp/y/", "/tmp/y/identity.json", {"h1:4242", "h2:1"}},
      // With a file, -data-dir has no effect.
      {file, "/tmp/ignored", "h:1", "/from/file", "./data/identity.json", {"h:1"}},
  };
  for (const auto& c : cases) {
    auto cfg = Effective(c.config_flag, c.data_dir, c.bootstrap);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->node.data_dir, c.want_data_dir);
    EXPECT_EQ(cfg->node.identity_file, c.want_identity);
    EXPECT_EQ(cfg->dht.bootstrap_nodes, c.want_bootstrap) << c.bootstrap;
  }
}

TEST(ConfigTest, EffectivePassesLoadErrorsThrough) {
  testing::TempDir dir;
  const std::string file = WriteConfig(dir, R"({"dht": {"refresh_interval": "1h"}})");
  auto direct = Load(file);
  auto effective = Effective(file, "./data", "");
  ASSERT_FALSE(direct);
  ASSERT_FALSE(effective);
  // Effective returns Load's error text unchanged.
  EXPECT_EQ(effective.error().text(), direct.error().text());
}

// A wallet URL needs both enabled and a host. The port is appended (18082 for Monero, 8232 for
// Zcash), and IPv6 literals are bracketed. User and password are copied even when the URL stays
// empty, and currencies are listed XMR before ZEC.
TEST(ConfigTest, WalletSettingsDerivation) {
  struct Case {
    const char* name;
    bool xmr_enabled;
    std::string xmr_host;
    bool zec_enabled;
    std::string zec_host;
    std::string want_xmr, want_zec;
    std::vector<std::string> want_currencies;
  } cases[] = {
      {"nothing configured", false, "", false, "", "", "", {}},
      {"host without enabled", false, "10.0.0.1", false, "10.0.0.2", "", "", {}},
      {"enabled without host", true, "", true, "", "", "", {}},
      {"monero only", true, "127.0.0.1", false, "zec", "127.0.0.1:18082", "", {"XMR"}},
      {"both", true, "xmr.lan", true, "zec.lan", "xmr.lan:18082", "zec.lan:8232", {"XMR", "ZEC"}},
      {"ipv6 literal", true, "::1", false, "", "[::1]:18082", "", {"XMR"}},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    cfg.crypto.monero.enabled = c.xmr_enabled;
    cfg.crypto.monero.rpc_host = c.xmr_host;
    cfg.crypto.monero.rpc_user = "mu";
    cfg.crypto.monero.rpc_password = "mp";
    cfg.crypto.zcash.enabled = c.zec_enabled;
    cfg.crypto.zcash.rpc_host = c.zec_host;
    cfg.crypto.zcash.rpc_user = "zu";
    cfg.crypto.zcash.rpc_password = "zp";
    const WalletSettings w = DeriveWalletSettings(cfg);
    EXPECT_EQ(w, (WalletSettings{c.want_xmr, "mu", "mp", c.want_zec, "zu", "zp"})) << c.name;
    EXPECT_EQ(EnabledCurrencies(w), c.want_currencies) << c.name;
  }
}

TEST(ConfigTest, SaveWritesPrivateFileThatLoadsBack) {
  testing::TempDir dir;
  Config cfg = Default();
  cfg.crypto.monero.rpc_password = "secret";
  cfg.dht.bootstrap_nodes.clear();
  cfg.security.dummy_traffic_rate = 0.25;
  const std::string path = dir.File("etc/velmorad.json");
  ASSERT_TRUE(Save(cfg, path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(path).value();
  // Output is JSON indented by two spaces with node.name first; an empty bootstrap list is written
  // as [].
  EXPECT_TRUE(text.starts_with("{\n  \"node\": {\n    \"name\": \"velmoran-node\""));
  EXPECT_NE(text.find("\"bootstrap_nodes\": []"), std::string::npos);
  auto loaded = Load(path);
  ASSERT_TRUE(loaded);
  // The round trip keeps every field, including the password and the 0.25 rate.
  EXPECT_EQ(*loaded, cfg);
}

}  // namespace
}  // namespace vlm::config
