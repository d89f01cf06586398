// Kademlia-style routing table: 160 buckets of nodes ordered by the XOR
// distance of their 20-byte DHT IDs to the local ID. The table is an address
// book for find-node answers: a full bucket keeps the nodes it has, and
// nothing is removed except by CleanExpired.
#pragma once

#include <array>
#include <cstddef>
#include <shared_mutex>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"

namespace vlm::dht {

inline constexpr size_t kIDSize = 20;  // the first 20 bytes of an Ed25519 public key
inline constexpr size_t kBucketCount = kIDSize * 8;

struct NodeInfo {
  Bytes ID;      // DHT ID, 20 bytes
  Bytes PubKey;  // the node's full public key
  Time LastSeen;
};

// XOR(a, b): as long as `a`; where `b` is shorter, the rest of `a` is kept.
Bytes XorDistance(ByteView a, ByteView b);

class RoutingTable {
 public:
  // `k` is the bucket capacity and must be positive.
  RoutingTable(Bytes localID, int k);

  // Leading zero bits of XOR(localID, nodeID), 0..159; an ID at distance
  // zero (or sharing every one of the 160 bits) gives 159.
  int BucketIndex(ByteView nodeID) const;

  // Inserts or refreshes. A known ID keeps its place and takes the new key;
  // a new ID is appended only while its bucket has room. Ignores the local ID.
  void Add(ByteView nodeID, ByteView pubKey, Time now);
  // Up to `k` entries, closest to `targetID` first.
  std::vector<NodeInfo> Closest(ByteView targetID, size_t k) const;
  // Drops entries last seen before `cutoff`.
  void RemoveSeenBefore(Time cutoff);

  size_t Count() const;
  // A copy of one bucket, in insertion order (empty for an index out of range).
  std::vector<NodeInfo> Bucket(int index) const;
  int K() const { return k_; }
  const Bytes& LocalID() const { return localID_; }

 private:
  struct Slot {
    mutable std::shared_mutex mu;
    std::vector<NodeInfo> nodes;  // guarded by mu; insertion order, at most k_
  };

  const Bytes localID_;
  const int k_;
  // The array is fixed at construction; each bucket has its own lock, and no
  // operation holds two of them at once.
  std::array<Slot, kBucketCount> buckets_;
};

}  // namespace vlm::dht
