// Shared helpers of the chat tests: fixed identities, signed messages from
// peers, and a manager on a manual clock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/executor.h"
#include "chat/chat_manager.h"
#include "chat/message.h"

namespace vlm::chat::testing {

struct Identity {
  std::string id;
  Bytes public_key;
  Bytes private_key;

  SignFunc Signer() const {
    return [key = private_key](ByteView data) { return crypto::Ed25519Sign(key, data); };
  }
};

// The golden-vector identity (the local node in most tests).
Identity LocalIdentity();
// A peer with a key made from a fixed seed byte.
Identity PeerIdentity(uint8_t seedByte);

// A signed message as a peer sends it; `receiver` non-empty makes it a DM.
Message SignedMessage(const Identity& from, const std::string& room, const std::string& content, Time at,
                      const std::string& receiver = "", std::string id = "");

// Writes `text` as dataDir/chat/chat.json.
void WriteChatFile(const std::string& dataDir, const std::string& text);

inline Time StartTime() { return Time::FromUnix(1'800'000'000, 0); }

// A manager for the golden identity on a manual clock, saving inline.
struct ManagerFixture {
  ManualClock clock{StartTime()};
  Identity local = LocalIdentity();
  std::unique_ptr<ChatManager> manager = Make();

  std::unique_ptr<ChatManager> Make(Executor& background = InlineExecutor::Instance()) {
    return std::make_unique<ChatManager>(local.id, local.public_key, "alice", local.Signer(), background, clock);
  }
};

}  // namespace vlm::chat::testing
