// Type 8: a room message, a sealed direct message, or the older room-message
// record. The chat manager checks the message's own signature.
#include "base/json_record.h"
#include "base/log.h"
#include "chat/chat_manager.h"
#include "node/node.h"

namespace vlm::node {

namespace {

// Just enough of a sealed envelope to recognise one: a version and ciphertext.
struct SealedProbe {
  int64_t v = 0;
  Bytes ct;
  static constexpr auto JsonFields() {
    using json::F;
    return json::Fields(F("v", &SealedProbe::v), F("ct", &SealedProbe::ct));
  }
};

bool IsSealedEnvelope(std::string_view payload) {
  SealedProbe probe;
  return json::Unmarshal(payload, probe) && probe.v != 0 && !probe.ct.empty();
}

}  // namespace

void Node::HandleChat(const Inbound& in) {
  const P2PMessage& msg = in.msg;
  log::Printf("[CHAT] Received chat from {} (TTL: {}, MsgID: {})", Shorten(msg.from, 8), msg.ttl,
              Shorten(msg.msg_id, 8));
  if (IsSealedEnvelope(msg.payload.text)) {
    // This node holds no key to open sealed messages with yet.
    log::Line("[CHAT] E2E decryption failed (not for us)");
    return;
  }
  auto decoded = chat::UnmarshalMessage(msg.payload.text);
  if (!decoded) {
    LegacyChatRecord legacy;
    if (!json::Unmarshal(msg.payload.text, legacy)) return;
    chat::Message built;
    built.room = legacy.room;
    built.content = legacy.message;
    built.nick = legacy.nick;
    built.sender_id = msg.from;
    built.sender_key = msg.from_key;
    built.timestamp = clock_->Now();
    decoded = std::move(built);
  }
  (void)chatMgr_->ReceiveMessage(*decoded);
}

}  // namespace vlm::node
