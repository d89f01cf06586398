/*
 * Runs room sends, DM sends, signed room and DM receipts, repeated saves and a mix of reads and
 * writes on eight threads against one manager whose background saves go to a two-worker pool, then
 * checks that chat.json holds what memory holds. Every peer message is signed before any thread
 * starts. The four traffic threads are joined first; only then does the done flag stop the saver
 * and reader loops, and draining the pool lets queued saves finish before the file is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/json_record.h"
#include "chat/chat_fixture.h"
#include "chat/chat_manager.h"
#include "testing/temp_dir.h"

namespace vlm::chat {
namespace {

using testing::Identity;
using testing::SignedMessage;

// Senders, receivers, readers and savers all at once: the file written last
// must decode and hold exactly what memory holds.
TEST(ChatConcurrencyTest, ParallelTrafficAndSavesLeaveAConsistentFile) {
  constexpr int kPerThread = 250;
  vlm::testing::TempDir dir;
  testing::ManagerFixture fixture;
  std::unique_ptr<ChatManager> chat;
  WorkerPool pool(2);  // destroyed before the manager, after running its saves
  // Made after the pool exists so that this manager queues its background saves on the pool rather
  // than running them inline.
  chat = fixture.Make(pool);
  ASSERT_TRUE(chat->SetDataDir(dir.path()));
  const Identity& local = fixture.local;
  const Identity peers[] = {testing::PeerIdentity(1), testing::PeerIdentity(2)};

  // Signing is the slow part; do it before the race starts.
  std::vector<Message> incoming[2];
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerThread; ++i) {
      // Every third message (i = 0, 3, ..., 249) is a DM to the local node, 84 of 250 per peer;
      // the other 166 go to general for odd i and to tech for even i.
      const bool dm = i % 3 == 0;
      incoming[p].push_back(SignedMessage(peers[p], dm ? "" : (i % 2 ? "general" : "tech"),
                                          "m" + std::to_string(i), fixture.clock.Now(), dm ? local.id : ""));
    }
  }

  std::atomic<bool> done = false;
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread 1 sends to general and thread 0 to random; every tenth i (0, 10, ..., 240) also
        // sends a DM, 25 per peer.
        ASSERT_TRUE(chat->SendMessage(s ? "general" : "random", "s" + std::to_string(i)));
        if (i % 10 == 0) {
          ASSERT_TRUE(chat->SendDM(peers[s].id, "dm" + std::to_string(i), std::nullopt));
        }
      }
    });
  }
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      for (const auto& msg : incoming[p]) ASSERT_TRUE(chat->ReceiveMessage(msg));
    });
  }
  threads.emplace_back([&] {
    while (!done) ASSERT_TRUE(chat->Save());
  });
  threads.emplace_back([&] {
    while (!done) {
      chat->GetMessages("general", 50);
      chat->ListRooms();
      chat->GetConversations();
      chat->GetTotalUnreadDMs();
      chat->SearchUsers("peer");
      chat->GetOnlineUsers("general");
      chat->MarkDMAsRead(peers[0].id);
      chat->SetDMDraft(peers[1].id, "typing...");
      chat->UpdateProfile("", "", "status", "", "");
    }
  });
  // Indices 0 to 3 are the two sender threads and the two receiver threads.
  for (size_t i = 0; i < 4; ++i) threads[i].join();
  done = true;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  // Waits for the saves queued by the last changes, so the file read below is the final one.
  pool.Drain();

  ChatData saved;
  auto decoded = json::Unmarshal(ReadFile(JoinPath(dir.path(), "chat/chat.json")).value(), saved);
  ASSERT_TRUE(decoded) << decoded.error().text();
  size_t roomMessages = 0;
  for (const auto& room : chat->ListRooms()) {
    const auto inMemory = chat->GetMessages(room.name, 0);
    roomMessages += inMemory.size();
    const auto it = saved.rooms.find(room.name);
    ASSERT_NE(it, saved.rooms.end()) << room.name;
    EXPECT_EQ(it->second.messages, inMemory) << room.name;
  }
  // 2 x 250 sent and 2 x 166 received room messages, under 500 per room.
  EXPECT_EQ(roomMessages, 500u + 2u * 166u);
  for (const auto& peer : peers) {
    const auto& conversation = saved.conversations.at(GetConversationID(local.id, peer.id));
    EXPECT_EQ(conversation.messages, chat->GetDMMessages(peer.id, 0));
    // 25 sent DMs plus 84 received per peer.
    EXPECT_EQ(conversation.messages.size(), 25u + 84u);
  }
  // Only room sends are counted: 2 x 250.
  EXPECT_EQ(saved.users.at(local.id).messages_sent, 2 * kPerThread);
  // The local user plus the two peers.
  EXPECT_EQ(saved.users.size(), 3u);
}

}  // namespace
}  // namespace vlm::chat
