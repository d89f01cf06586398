/*
 * Loads, saves and resolves the node configuration and derives the wallet RPC settings from it.
 * Load overlays a JSON file onto Default(). Effective chooses between that file and data-directory
 * defaults, then replaces the bootstrap list from the flag. DeriveWalletSettings builds
 * "host:port" strings, and EnabledCurrencies reads only those host strings.
 */
#include "config/config.h"


#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace vlm::config {
namespace {

// Owner-only permissions, since the file may hold wallet RPC passwords.
constexpr mode_t kConfigFileMode = 0600;
constexpr mode_t kConfigDirMode = 0700;

// "host:port", with IPv6 literals in brackets so the port stays separable.
std::string JoinHostPort(const std::string& host, int64_t port) {
  // Example: ("::1", 18082) gives "[::1]:18082", "[::1]" stays unbracketed-again as "[::1]:18082",
  // and ("node", 8232) gives "node:8232".
  const bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
  return bracket ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

Config Default() { return Config{}; }

Result<Config> Load(const std::string& path) {
  auto text = ReadFile(path, kMaxConfigFileSize);
  if (!text) return Fail(text.error());
  // Starting from Default() is what lets absent keys keep their defaults.
  Config cfg = Default();
  if (auto st = json::Unmarshal(*text, cfg); !st) return Fail(st.error());
  return cfg;
}

Status Save(const Config& cfg, const std::string& path) {
  if (auto st = MakeDirs(DirName(path), kConfigDirMode); !st) return Fail("failed to create directory", st.error());
  AtomicFile file;
  if (auto st = file.Write(path, json::MarshalIndent(cfg) + "\n", kConfigFileMode); !st) {
    return Fail("failed to write config file", st.error());
  }
  return {};
}

Result<Config> Effective(const std::string& config_flag, const std::string& data_dir_flag,
                         const std::string& bootstrap_flag) {
  Config cfg;
  if (!config_flag.empty()) {
    auto loaded = Load(config_flag);
    // A load error is returned as it is. With a config file, the data-directory flag has no
    // effect.
    if (!loaded) return loaded;
    cfg = std::move(*loaded);
  } else {
    cfg = Default();
    cfg.node.data_dir = data_dir_flag;
    cfg.node.identity_file = JoinPath(data_dir_flag, std::string(kIdentityFileName));
  }
  // Runs for both branches, so the flag replaces any bootstrap list from the file, and an empty
  // flag leaves the list empty.
  cfg.dht.bootstrap_nodes = SplitAndTrim(bootstrap_flag, ',');
  return cfg;
}

WalletSettings DeriveWalletSettings(const Config& cfg) {
  const MoneroConfig& xmr = cfg.crypto.monero;
  const ZcashConfig& zec = cfg.crypto.zcash;
  WalletSettings w;
  // A host is set only when the currency is enabled and has a host. User and password are copied
  // either way, but EnabledCurrencies looks only at the host.
  if (xmr.enabled && !xmr.rpc_host.empty()) w.monero_host = JoinHostPort(xmr.rpc_host, xmr.rpc_port);
  w.monero_user = xmr.rpc_user;
  w.monero_password = xmr.rpc_password;
  if (zec.enabled && !zec.rpc_host.empty()) w.zcash_host = JoinHostPort(zec.rpc_host, zec.rpc_port);
  w.zcash_user = zec.rpc_user;
  w.zcash_password = zec.rpc_password;
  return w;
}

std::vector<std::string> EnabledCurrencies(const WalletSettings& w) {
  std::vector<std::string> out;
  if (!w.monero_host.empty()) out.emplace_back("XMR");
  if (!w.zcash_host.empty()) out.emplace_back("ZEC");
  return out;
}

}  // namespace vlm::config
