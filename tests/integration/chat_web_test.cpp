// A room message posted to one node's web API reaches another node over the
// overlay and shows in that node's web API.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/node_web_api.h"
#include "base/json_record.h"
#include "chat/message.h"
#include "node/message.h"
#include "node_fixture.h"
#include "web/homepage.h"
#include "web/http_client.h"

namespace vlm::node {
namespace {

using namespace std::chrono_literals;
using testing::StartTestNode;
using testing::TestNode;
using testing::WaitFor;
using web::testing::Fetch;

// A node with its local web server on a free loopback port, sharing the
// node's threads as the daemon does.
struct WebNode {
  explicit WebNode(TestNode started) : node(std::move(started)), api(*node.node) {
    homepage = std::make_unique<web::Homepage>(web::HomepageOptions{}, &api, node->IoContext(),
                                               &node->BlockingExecutor());
    EXPECT_TRUE(homepage->Start(0));
  }
  ~WebNode() { homepage->Stop(); }

  uint16_t port() const { return homepage->BoundPort(); }

  std::vector<chat::Message> Room(const std::string& room) {
    std::vector<chat::Message> messages;
    auto reply = Fetch(port(), "GET", "/api/chat?room=" + room);
    if (reply && reply->status == 200) (void)json::Unmarshal(reply->body, messages);
    return messages;
  }

  TestNode node;
  app::NodeWebApi api;
  std::unique_ptr<web::Homepage> homepage;  // released first: it calls into the node
};

TEST(ChatWebTest, PostedRoomMessageShowsOnThePeersPage) {
  WebNode a(StartTestNode({.name = "alice"}));
  WebNode b(StartTestNode({.name = "bob"}));
  ASSERT_NE(a.port(), 0);
  ASSERT_NE(b.port(), 0);
  ASSERT_TRUE(a.node->SendDirect(b.node.address, MsgTypePing, "\"ping\""));
  ASSERT_TRUE(b.node->SendDirect(a.node.address, MsgTypePing, "\"ping\""));
  ASSERT_TRUE(WaitFor([&] {
    return a.node->Connection(b.node->NodeID()).has_value() && b.node->Connection(a.node->NodeID()).has_value();
  }, 20s));

  auto posted = Fetch(a.port(), "POST", "/api/chat", {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "room=general&message=hello+from+alice");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);

  std::vector<chat::Message> seen;
  ASSERT_TRUE(WaitFor([&] {
    seen = b.Room("general");
    return !seen.empty();
  }, 10s));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content, "hello from alice");
  EXPECT_EQ(seen[0].sender_id, a.node->NodeID());
  EXPECT_EQ(seen[0].nick, "alice");
  // The same message, by ID, on both pages.
  const auto own = a.Room("general");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].id, seen[0].id);
}

}  // namespace
}  // namespace vlm::node
