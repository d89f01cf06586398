// Proof-of-work admission: a peer that pings without a fresh proof gets a
// challenge (64), answers with a proof (65) and is told it was accepted (66).
// Solving burns CPU for up to minutes, so it runs on the compute pool, never
// on the threads that take in datagrams.
#include "base/json_record.h"
#include "base/log.h"
#include "node/node.h"
#include "node/runtime.h"
#include "security/peer_scorer.h"

namespace vlm::node {

namespace {
// Challenges are solved one or two at a time (kComputeThreads): a peer may
// send many, and each solve can take minutes of CPU.
constexpr int kMaxConcurrentSolves = kComputeThreads;
}  // namespace

void Node::IssueChallenge(const Inbound& in) {
  const security::Challenge challenge = powManager_->GenerateChallenge(in.msg.from);
  (void)SendDirectTo(in.src, MsgTypePoWChallenge, json::Marshal(challenge));
  log::Printf("[POW] Sent challenge to {} (difficulty {})", Shorten(in.msg.from, 16), challenge.difficulty);
}

void Node::HandlePoWChallenge(const Inbound& in) {
  security::Challenge challenge;
  if (!json::Unmarshal(in.msg.payload.text, challenge)) return;
  log::Printf("[POW] Received challenge from network (difficulty {})", challenge.difficulty);
  if (activeSolves_.fetch_add(1) >= kMaxConcurrentSolves) {
    activeSolves_.fetch_sub(1);
    return;  // busy: the peer challenges again on our next ping
  }
  runtime_->Compute().Post([this, challenge = std::move(challenge), src = in.src] {
    const auto start = std::chrono::steady_clock::now();
    auto proof = security::SolveChallenge(challenge, NodeID(), *clock_, runtime_->CancelFlag());
    activeSolves_.fetch_sub(1);
    if (!proof) {
      log::Printf("[POW] Failed to solve challenge: {}", proof.error().text());
      return;
    }
    log::Printf("[POW] Solved challenge in {} (nonce: {})",
                FormatDuration(std::chrono::steady_clock::now() - start), proof->nonce);
    proof->signature = identity_.Sign(AsBytes(json::Marshal(*proof)));  // signed with `signature` null
    {
      std::unique_lock lock(mu_);
      localPoW_ = *proof;
    }
    (void)SendDirectTo(src, MsgTypePoWResponse, json::Marshal(*proof));
  });
}

void Node::HandlePoWResponse(const Inbound& in) {
  security::ProofOfWork proof;
  if (!json::Unmarshal(in.msg.payload.text, proof)) return;
  const Status result =
      proof.node_id != in.msg.from ? Status(Fail(security::ErrInvalidProof)) : powManager_->VerifyProof(proof);
  if (!result) {
    log::Printf("[POW] Invalid proof from {}: {}", in.msg.from, result.error().text());
    peerScorer_->RecordBad(in.msg.from, in.srcAddr, "invalid PoW");
    return;
  }
  log::Printf("[POW] Verified proof from {}", Shorten(in.msg.from, 16));
  (void)SendDirectTo(in.src, MsgTypePoWVerified, json::Marshal(VerifiedAck{in.msg.from, true}));
  peerScorer_->RecordGood(in.msg.from);
}

void Node::HandlePoWVerified(const Inbound& in) {
  VerifiedAck ack;
  if (!json::Unmarshal(in.msg.payload.text, ack)) return;
  if (ack.verified && ack.node_id == NodeID()) {
    log::Printf("[POW] Our proof verified by {}", Shorten(in.msg.from, 16));
  }
}

}  // namespace vlm::node
