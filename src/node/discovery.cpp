// Peer discovery: ping/pong keep connections alive, find-node returns the
// connected nodes closest to a target, and a nodes reply makes this node ping
// each listed peer, which becomes a connection once it answers.
#include <thread>

#include "base/json_record.h"
#include "base/log.h"
#include "dht/dht.h"
#include "node/node.h"
#include "node/runtime.h"
#include "security/validator.h"

namespace vlm::node {

namespace {

constexpr auto kBootstrapStartDelay = std::chrono::seconds(1);
constexpr auto kBootstrapFindNodeDelay = std::chrono::milliseconds(500);
constexpr size_t kFindNodeResults = 20;
// A nodes reply longer than this is cut: answering a single datagram with
// hundreds of pings to addresses a peer chose would make this node a reflector.
constexpr size_t kMaxNodesPerReply = 100;
constexpr std::string_view kPingPayload = "\"ping\"";

void SleepUnlessCancelled(const Runtime& rt, Duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!rt.Cancelled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

Status Node::SendPing(const UdpEndpoint& to) { return SendDirectTo(to, MsgTypePing, std::string(kPingPayload)); }

void Node::HandlePing(const Inbound& in) {
  (void)SendDirectTo(in.src, MsgTypePong, in.msg.payload.text);
  if (powManager_->RequireProof(in.msg.from)) IssueChallenge(in);
}

void Node::HandlePong(const Inbound& in) {
  std::unique_lock lock(mu_);
  if (auto it = connections_.find(in.msg.from); it != connections_.end()) it->second.LastSeen = clock_->Now();
}

void Node::HandleFindNode(const Inbound& in) {
  Bytes target;
  if (!json::Unmarshal(in.msg.payload.text, target)) target.clear();
  const auto closest = dht_->FindClosestNodes(target, kFindNodeResults);
  std::vector<NodeInfoRecord> records;
  {
    std::shared_lock lock(mu_);
    for (const auto& entry : closest) {
      if (records.size() >= kFindNodeResults) break;
      const std::string id = HexEncode(entry.PubKey);
      if (auto it = connections_.find(id); it != connections_.end()) {
        records.push_back(NodeInfoRecord{id, it->second.Address, entry.PubKey});
      }
    }
  }
  (void)SendDirectTo(in.src, MsgTypeNodes, json::Marshal(records));
}

void Node::HandleNodes(const Inbound& in) {
  std::vector<NodeInfoRecord> records;
  if (!json::Unmarshal(in.msg.payload.text, records)) return;
  if (records.size() > kMaxNodesPerReply) records.resize(kMaxNodesPerReply);
  const std::string self = NodeID();
  for (const NodeInfoRecord& rec : records) {
    if (rec.id == self || !security::ValidateAddress(rec.addr)) continue;
    if (rec.key.size() == crypto::kEd25519PublicKeySize && !IsLowerHexOf(rec.id, rec.key)) continue;
    auto to = ParseUdpAddress(rec.addr);
    if (to) (void)SendPing(*to);
  }
}

void Node::RunBootstrap() {
  SleepUnlessCancelled(*runtime_, kBootstrapStartDelay);
  const Bytes& key = identity_.PublicKey();
  const std::string target = json::Marshal(Bytes(key.begin(), key.begin() + dht::kIDSize));
  for (const std::string& address : config_.dht.bootstrap_nodes) {
    if (runtime_->Cancelled()) return;
    if (!security::ValidateAddress(address)) continue;
    auto to = ResolveUdpAddress(address);
    if (!to) continue;
    log::Printf("[LINK] Connecting to bootstrap: {}", address);
    (void)SendPing(*to);
    SleepUnlessCancelled(*runtime_, kBootstrapFindNodeDelay);
    (void)SendDirectTo(*to, MsgTypeFindNode, target);
  }
}

}  // namespace vlm::node
