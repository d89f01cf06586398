// The node's configuration record: compiled-in defaults, optionally overlaid
// with a JSON file, then adjusted by the command line.
//
// Most sections are carried but not consulted: the running node takes its
// listen address, ports, limits and timings from flags or from the constants
// of the components that own them. What takes effect is the data directory,
// the identity file, the routing table's bucket size, the bootstrap list and
// the wallet RPC settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"

namespace vlm::config {

// The built-in bootstrap node (UDP). Only the default of dht.bootstrap_nodes;
// process entry replaces the list with the -bootstrap flag.
inline constexpr std::string_view kDefaultBootstrapNode = "bootstrap.velmoran.net:4242";

// Configuration files are small; anything larger is not one.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;
inline constexpr std::string_view kIdentityFileName = "identity.json";

struct NodeConfig {
  std::string name = "velmoran-node";
  std::string data_dir = "./data";
  std::string identity_file = "./data/identity.json";
  std::string mode = "user";

  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &NodeConfig::name), json::F("data_dir", &NodeConfig::data_dir),
                        json::F("identity_file", &NodeConfig::identity_file), json::F("mode", &NodeConfig::mode));
  }
  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

struct DHTConfig {
  int64_t k = 20;
  int64_t alpha = 3;
  Duration record_ttl = std::chrono::hours(24);
  Duration refresh_interval = std::chrono::hours(1);
  std::vector<std::string> bootstrap_nodes{std::string(kDefaultBootstrapNode)};

  static constexpr auto JsonFields() {
    return json::Fields(json::F("k", &DHTConfig::k), json::F("alpha", &DHTConfig::alpha),
                        json::F("record_ttl", &DHTConfig::record_ttl),
                        json::F("refresh_interval", &DHTConfig::refresh_interval),
                        json::F("bootstrap_nodes", &DHTConfig::bootstrap_nodes, json::kEmptyAsArray));
  }
  friend bool operator==(const DHTConfig&, const DHTConfig&) = default;
};

struct PubSubConfig {
  int64_t max_topics = 100;
  int64_t max_peers_per_topic = 50;
  int64_t message_buffer_size = 1000;
  Duration rate_limit_window = std::chrono::seconds(1);
  int64_t rate_limit_messages = 10;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("max_topics", &PubSubConfig::max_topics),
                        json::F("max_peers_per_topic", &PubSubConfig::max_peers_per_topic),
                        json::F("message_buffer_size", &PubSubConfig::message_buffer_size),
                        json::F("rate_limit_window", &PubSubConfig::rate_limit_window),
                        json::F("rate_limit_messages", &PubSubConfig::rate_limit_messages));
  }
  friend bool operator==(const PubSubConfig&, const PubSubConfig&) = default;
};

struct UDPConfig {
  bool enabled = true;
  std::string listen_addr = "0.0.0.0:4242";
  int64_t max_packet_size = 65535;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("enabled", &UDPConfig::enabled), json::F("listen_addr", &UDPConfig::listen_addr),
                        json::F("max_packet_size", &UDPConfig::max_packet_size));
  }
  friend bool operator==(const UDPConfig&, const UDPConfig&) = default;
};

struct TCPConfig {
  bool enabled = false;
  std::string listen_addr = "0.0.0.0:4243";

  static constexpr auto JsonFields() {
    return json::Fields(json::F("enabled", &TCPConfig::enabled), json::F("listen_addr", &TCPConfig::listen_addr));
  }
  friend bool operator==(const TCPConfig&, const TCPConfig&) = default;
};

struct TorConfig {
  bool enabled = false;
  std::string proxy_addr = "127.0.0.1:9050";

  static constexpr auto JsonFields() {
    return json::Fields(json::F("enabled", &TorConfig::enabled), json::F("proxy_addr", &TorConfig::proxy_addr));
  }
  friend bool operator==(const TorConfig&, const TorConfig&) = default;
};

struct I2PConfig {
  bool enabled = false;
  std::string sam_addr = "127.0.0.1:7656";

  static constexpr auto JsonFields() {
    return json::Fields(json::F("enabled", &I2PConfig::enabled), json::F("sam_addr", &I2PConfig::sam_addr));
  }
  friend bool operator==(const I2PConfig&, const I2PConfig&) = default;
};

struct TransportConfig {
  UDPConfig udp;
  TCPConfig tcp;
  TorConfig tor;
  I2PConfig i2p;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("udp", &TransportConfig::udp), json::F("tcp", &TransportConfig::tcp),
                        json::F("tor", &TransportConfig::tor), json::F("i2p", &TransportConfig::i2p));
  }
  friend bool operator==(const TransportConfig&, const TransportConfig&) = default;
};

struct SecurityConfig {
  Duration rate_limit_window = std::chrono::seconds(1);
  int64_t rate_limit_messages = 100;
  int64_t ban_threshold = 10;
  Duration initial_ban_time = std::chrono::minutes(5);
  Duration max_ban_time = std::chrono::hours(24);
  int64_t onion_hops = 3;
  Duration circuit_timeout = std::chrono::seconds(30);
  int64_t padding_size = 2048;
  Duration batch_interval = std::chrono::milliseconds(100);
  Duration max_delay = std::chrono::milliseconds(500);
  double dummy_traffic_rate = 0.1;

  static constexpr auto JsonFields() {
    using S = SecurityConfig;
    return json::Fields(json::F("rate_limit_window", &S::rate_limit_window),
                        json::F("rate_limit_messages", &S::rate_limit_messages),
                        json::F("ban_threshold", &S::ban_threshold), json::F("initial_ban_time", &S::initial_ban_time),
                        json::F("max_ban_time", &S::max_ban_time), json::F("onion_hops", &S::onion_hops),
                        json::F("circuit_timeout", &S::circuit_timeout), json::F("padding_size", &S::padding_size),
                        json::F("batch_interval", &S::batch_interval), json::F("max_delay", &S::max_delay),
                        json::F("dummy_traffic_rate", &S::dummy_traffic_rate));
  }
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct ProxyConfig {
  bool enabled = true;
  int64_t http_port = 8118;
  int64_t socks5_port = 8119;
  int64_t homepage_port = 8080;
  bool allow_external = false;
  std::string bind_address = "127.0.0.1";

  static constexpr auto JsonFields() {
    using P = ProxyConfig;
    return json::Fields(json::F("enabled", &P::enabled), json::F("http_port", &P::http_port),
                        json::F("socks5_port", &P::socks5_port), json::F("homepage_port", &P::homepage_port),
                        json::F("allow_external", &P::allow_external), json::F("bind_address", &P::bind_address));
  }
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

struct MoneroConfig {
  bool enabled = false;
  std::string rpc_host;
  int64_t rpc_port = 18082;
  std::string rpc_user;
  std::string rpc_password;
  std::string wallet_file;
  std::string network = "mainnet";

  static constexpr auto JsonFields() {
    using M = MoneroConfig;
    return json::Fields(json::F("enabled", &M::enabled), json::F("rpc_host", &M::rpc_host),
                        json::F("rpc_port", &M::rpc_port), json::F("rpc_user", &M::rpc_user),
                        json::F("rpc_password", &M::rpc_password), json::F("wallet_file", &M::wallet_file),
                        json::F("network", &M::network));
  }
  friend bool operator==(const MoneroConfig&, const MoneroConfig&) = default;
};

struct ZcashConfig {
  bool enabled = false;
  std::string rpc_host;
  int64_t rpc_port = 8232;
  std::string rpc_user;
  std::string rpc_password;
  std::string network = "mainnet";

  static constexpr auto JsonFields() {
    using Z = ZcashConfig;
    return json::Fields(json::F("enabled", &Z::enabled), json::F("rpc_host", &Z::rpc_host),
                        json::F("rpc_port", &Z::rpc_port), json::F("rpc_user", &Z::rpc_user),
                        json::F("rpc_password", &Z::rpc_password), json::F("network", &Z::network));
  }
  friend bool operator==(const ZcashConfig&, const ZcashConfig&) = default;
};

struct CryptoConfig {
  MoneroConfig monero;
  ZcashConfig zcash;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("monero", &CryptoConfig::monero), json::F("zcash", &CryptoConfig::zcash));
  }
  friend bool operator==(const CryptoConfig&, const CryptoConfig&) = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string file;
  int64_t max_size_mb = 100;
  int64_t max_backups = 3;
  int64_t max_age_days = 30;
  bool compress = true;

  static constexpr auto JsonFields() {
    using L = LoggingConfig;
    return json::Fields(json::F("level", &L::level), json::F("file", &L::file),
                        json::F("max_size_mb", &L::max_size_mb), json::F("max_backups", &L::max_backups),
                        json::F("max_age_days", &L::max_age_days), json::F("compress", &L::compress));
  }
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

struct Config {
  NodeConfig node;
  DHTConfig dht;
  PubSubConfig pubsub;
  TransportConfig transport;
  SecurityConfig security;
  ProxyConfig proxy;
  CryptoConfig crypto;
  LoggingConfig logging;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("node", &Config::node), json::F("dht", &Config::dht),
                        json::F("pubsub", &Config::pubsub), json::F("transport", &Config::transport),
                        json::F("security", &Config::security), json::F("proxy", &Config::proxy),
                        json::F("crypto", &Config::crypto), json::F("logging", &Config::logging));
  }
  friend bool operator==(const Config&, const Config&) = default;
};

Config Default();

// Overlays the file on Default(): keys present replace defaults, absent keys
// keep them, unknown keys are ignored. Read and JSON errors come back as they are.
Result<Config> Load(const std::string& path);

// Writes the whole record as two-space JSON, mode 0600 (it may hold wallet
// RPC passwords), creating the directory with mode 0700.
Status Save(const Config& cfg, const std::string& path);

// The record the node runs with: the -config file (then -data-dir has no
// effect), or the defaults with the data directory and identity file taken
// from -data-dir; then the bootstrap list from -bootstrap, split at commas,
// each piece trimmed, an empty flag giving an empty list.
Result<Config> Effective(const std::string& config_flag, const std::string& data_dir_flag,
                         const std::string& bootstrap_flag);

// The six settings handed to the wallet RPC client. A host is "host:port",
// or empty unless that currency is enabled and has a host.
struct WalletSettings {
  std::string monero_host, monero_user, monero_password;
  std::string zcash_host, zcash_user, zcash_password;

  friend bool operator==(const WalletSettings&, const WalletSettings&) = default;
};

WalletSettings DeriveWalletSettings(const Config& cfg);
// "XMR" when the Monero host is set, "ZEC" when the Zcash host is set, in that order.
std::vector<std::string> EnabledCurrencies(const WalletSettings& w);

}  // namespace vlm::config
