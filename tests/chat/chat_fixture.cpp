/*
 * Provides chat test helpers: a local identity from the golden key pair, repeatable peer
 * identities built from a repeated seed byte, signed messages, and a way to write the chat store
 * file. SignedMessage fills every field before signing, because the signature covers SigningRecord
 * of the finished message and any later change would break it.
 */
#include "chat/chat_fixture.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/golden.h"

namespace vlm::chat::testing {

Identity LocalIdentity() {
  Identity identity;
  identity.public_key = vlm::testing::GoldenPublicKey();
  identity.private_key = vlm::testing::GoldenPrivateKey();
  identity.id = HexEncode(identity.public_key);
  return identity;
}

Identity PeerIdentity(uint8_t seedByte) {
  // Every seed byte has the same value, so a given seedByte always yields the same peer key and
  // id.
  const Bytes seed(crypto::kEd25519SeedSize, seedByte);
  auto pair = crypto::Ed25519FromSeed(seed).value();
  return Identity{HexEncode(pair.public_key), pair.public_key, pair.private_key};
}

Message SignedMessage(const Identity& from, const std::string& room, const std::string& content, Time at,
                      const std::string& receiver, std::string id) {
  Message msg;
  // An empty id asks for a fresh one, and a non-empty receiver makes the message a DM instead of
  // room text.
  msg.id = id.empty() ? GenerateMsgID() : std::move(id);
  msg.type = receiver.empty() ? MsgTypeText : MsgTypeDM;
  msg.room = room;
  msg.sender_id = from.id;
  msg.sender_key = from.public_key;
  // The nick uses the first four hex characters of the sender id.
  msg.nick = "peer-" + from.id.substr(0, 4);
  msg.content = content;
  msg.timestamp = at;
  msg.receiver_id = receiver;
  msg.signature = crypto::Ed25519Sign(from.private_key, AsBytes(SigningRecord(msg)));
  return msg;
}

void WriteChatFile(const std::string& dataDir, const std::string& text) {
  // The chat subdirectory is created first because AtomicFile fails when the target directory is
  // missing.
  ASSERT_TRUE(MakeDirs(JoinPath(dataDir, "chat"), 0700));
  AtomicFile file;
  ASSERT_TRUE(file.Write(JoinPath(dataDir, "chat/chat.json"), text, 0600));
}

}  // namespace vlm::chat::testing
