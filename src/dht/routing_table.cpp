/*
 * Keeps nodes in 160 buckets chosen by the leading zero bits of their XOR distance to the local
 * ID, and each bucket sits behind its own shared mutex. Add and RemoveSeenBefore take one bucket's
 * exclusive lock at a time. Closest, Count and Bucket take shared locks one bucket at a time, so a
 * read across the whole table is not a single snapshot. Closest ranks every entry by its full XOR
 * distance to the target and ignores bucket order.
 */
#include "dht/routing_table.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace vlm::dht {

Bytes XorDistance(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  const size_t n = std::min(a.size(), b.size());
  // Bytes past the shorter length keep a's value, so a 20-byte ID compared with an empty target
  // has the ID itself as its distance.
  for (size_t i = 0; i < n; ++i) out[i] ^= b[i];
  return out;
}

RoutingTable::RoutingTable(Bytes localID, int k) : localID_(std::move(localID)), k_(k) {}

int RoutingTable::BucketIndex(ByteView nodeID) const {
  // The XOR distance byte by byte, without building it: this runs for every
  // accepted message.
  for (size_t i = 0; i < localID_.size() && i < kIDSize; ++i) {
    const auto d = static_cast<uint8_t>(localID_[i] ^ (i < nodeID.size() ? nodeID[i] : 0));
    // Example: if the first differing byte is index 1 and its XOR is 0x10 (three leading zero
    // bits), the bucket index is 8 + 3 = 11.
    if (d != 0) return static_cast<int>(i * 8) + std::countl_zero(d);
  }
  return static_cast<int>(kBucketCount) - 1;
}

void RoutingTable::Add(ByteView nodeID, ByteView pubKey, Time now) {
  // The comparison includes length, so only an exact match of the local ID is skipped.
  if (std::ranges::equal(nodeID, localID_)) return;
  Slot& slot = buckets_[static_cast<size_t>(BucketIndex(nodeID))];
  std::unique_lock lock(slot.mu);
  for (NodeInfo& n : slot.nodes) {
    if (std::ranges::equal(n.ID, nodeID)) {
      n.LastSeen = now;
      n.PubKey.assign(pubKey.begin(), pubKey.end());
      return;
    }
  }
  if (slot.nodes.size() >= static_cast<size_t>(k_)) return;
  slot.nodes.push_back(NodeInfo{Bytes(nodeID.begin(), nodeID.end()), Bytes(pubKey.begin(), pubKey.end()), now});
}

std::vector<NodeInfo> RoutingTable::Closest(ByteView targetID, size_t k) const {
  struct Ranked {
    Bytes distance;
    NodeInfo node;
  };
  std::vector<Ranked> all;
  for (const Slot& slot : buckets_) {
    std::shared_lock lock(slot.mu);
    for (const NodeInfo& n : slot.nodes) all.push_back(Ranked{XorDistance(n.ID, targetID), n});
  }
  const auto closer = [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; };
  const size_t keep = std::min(k, all.size());
  // Only the first keep entries end up ordered; the rest stay unsorted and are dropped below.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), closer);
  std::vector<NodeInfo> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(std::move(all[i].node));
  return out;
}

void RoutingTable::RemoveSeenBefore(Time cutoff) {
  for (Slot& slot : buckets_) {
    std::unique_lock lock(slot.mu);
    std::erase_if(slot.nodes, [&](const NodeInfo& n) { return n.LastSeen.Before(cutoff); });
  }
}

size_t RoutingTable::Count() const {
  size_t n = 0;
  for (const Slot& slot : buckets_) {
    std::shared_lock lock(slot.mu);
    n += slot.nodes.size();
  }
  return n;
}

std::vector<NodeInfo> RoutingTable::Bucket(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= kBucketCount) return {};
  const Slot& slot = buckets_[static_cast<size_t>(index)];
  std::shared_lock lock(slot.mu);
  return slot.nodes;
}

}  // namespace vlm::dht
