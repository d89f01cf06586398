// The node's DHT: settings, the routing table, and a reference to the peer
// store. It has no record store, lookups or refresh task; it answers which
// known nodes are closest to an ID for find-node requests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/json_record.h"
#include "base/time.h"
#include "dht/routing_table.h"

namespace vlm::peer {
class Store;
}  // namespace vlm::peer

namespace vlm::dht {

inline constexpr int kDefaultK = 20;
inline constexpr int kDefaultAlpha = 3;
inline constexpr Duration kDefaultRecordTTL = std::chrono::hours(24);

// Only LocalID and K change behaviour; the rest is carried for the node.
struct Config {
  Bytes LocalID;      // 20 bytes
  Bytes LocalPubKey;  // 32 bytes
  SignFunc Signer;
  int K = 0;                 // zero (or less) takes kDefaultK
  int Alpha = 0;             // zero (or less) takes kDefaultAlpha
  Duration RecordTTL{0};     // zero (or less) takes kDefaultRecordTTL
  Duration RefreshInterval{0};
  std::vector<std::string> BootstrapNodes;
};

// The DHT record form. Declared for peers that speak it; the node keeps none.
struct Record {
  Bytes key;
  Bytes value;
  std::string type;
  Bytes owner;
  Bytes sig;
  Time ts;
  Time expires;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("key", &Record::key), json::F("value", &Record::value),
                        json::F("type", &Record::type), json::F("owner", &Record::owner),
                        json::F("sig", &Record::sig), json::F("ts", &Record::ts),
                        json::F("expires", &Record::expires));
  }
};

class DHT {
 public:
  // `peerStore` may be null; the DHT only keeps the reference.
  DHT(Config cfg, peer::Store* peerStore, const Clock& clock = SystemClock::Instance());

  // Records a node heard from. IDs that are not 20 bytes and keys that are
  // not 32 bytes are ignored, as is the local ID.
  void AddNode(ByteView nodeID, ByteView pubKey);
  // Up to `k` known nodes closest to `targetID` (any length), closest first.
  std::vector<NodeInfo> FindClosestNodes(ByteView targetID, size_t k) const;
  size_t NodeCount() const;
  // Forgets nodes not heard from within `maxAge`.
  void CleanExpired(Duration maxAge);

  const RoutingTable& routingTable() const { return table_; }
  const Config& config() const { return cfg_; }
  int K() const { return cfg_.K; }
  peer::Store* peerStore() const { return peerStore_; }

 private:
  // Everything here is fixed after construction; the routing table guards
  // its own buckets, so the DHT needs no lock of its own.
  const Config cfg_;
  const Clock& clock_;
  RoutingTable table_;
  peer::Store* const peerStore_;
};

}  // namespace vlm::dht
