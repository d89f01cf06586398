/*
 * Applies defaults to unset K, Alpha and RecordTTL, then passes adds, lookups and expiry to the
 * routing table, stamping times from the injected clock.
 */
#include "dht/dht.h"

namespace vlm::dht {
namespace {

Config WithDefaults(Config cfg) {
  if (cfg.K <= 0) cfg.K = kDefaultK;
  if (cfg.Alpha <= 0) cfg.Alpha = kDefaultAlpha;
  if (cfg.RecordTTL <= Duration::zero()) cfg.RecordTTL = kDefaultRecordTTL;
  return cfg;
}

}  // namespace

// cfg_ is declared before table_, so the table is built with the already defaulted K rather than
// zero or a negative value.
DHT::DHT(Config cfg, peer::Store* peerStore, const Clock& clock)
    : cfg_(WithDefaults(std::move(cfg))), clock_(clock), table_(cfg_.LocalID, cfg_.K), peerStore_(peerStore) {}

void DHT::AddNode(ByteView nodeID, ByteView pubKey) {
  if (nodeID.size() != kIDSize || pubKey.size() != crypto::kEd25519PublicKeySize) return;
  table_.Add(nodeID, pubKey, clock_.Now());
}

std::vector<NodeInfo> DHT::FindClosestNodes(ByteView targetID, size_t k) const {
  return table_.Closest(targetID, k);
}

size_t DHT::NodeCount() const { return table_.Count(); }

void DHT::CleanExpired(Duration maxAge) { table_.RemoveSeenBefore(clock_.Now().Add(-maxAge)); }

}  // namespace vlm::dht
