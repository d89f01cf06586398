// The chat API over a real server: inputs, answer forms, status codes and what
// is handed to the node for delivery.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <fstream>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_record.h"
#include "chat/chat_manager.h"
#include "chat/message.h"
#include "testing/temp_dir.h"
#include "web/routes.h"
#include "web/server_fixture.h"

namespace vlm::web::testing {
namespace {

using vlm::testing::TempDir;

// A remote chat identity. id is the hex of the public key, and the private key is kept so tests
// can sign as this peer. The default nick bob is what the user, search and DM answers below
// expect.
struct Peer {
  std::string id;
  Bytes public_key;
  Bytes private_key;
  std::string nick = "bob";
};

Peer MakePeer(uint8_t seedByte) {
  // The seed is kEd25519SeedSize copies of seedByte, so a seed byte always yields the same key
  // pair, and 7, 8 and 9 give three distinct peers.
  auto pair = crypto::Ed25519FromSeed(Bytes(crypto::kEd25519SeedSize, seedByte)).value();
  return Peer{HexEncode(pair.public_key), pair.public_key, pair.private_key};
}

// A message as the peer would send it; a non-empty receiver makes it direct.
chat::Message Signed(const Peer& from, std::string id, const std::string& room, const std::string& content, Time at,
                     const std::string& receiver = "") {
  chat::Message msg;
  msg.id = std::move(id);
  msg.type = receiver.empty() ? chat::MsgTypeText : chat::MsgTypeDM;
  msg.room = room;
  msg.sender_id = from.id;
  msg.sender_key = from.public_key;
  msg.nick = from.nick;
  msg.content = content;
  msg.timestamp = at;
  msg.receiver_id = receiver;
  // The signature covers SigningRecord of every field set above. A caller that changes the type or
  // media afterwards must sign again, as RoomMessageObjectForm does.
  msg.signature = crypto::Ed25519Sign(from.private_key, AsBytes(chat::SigningRecord(msg)));
  return msg;
}

// 2027-01-15T03:00:00-05:00 plus `seconds`, with a fraction the answers drop.
Time PeerTime(int seconds = 0) { return Time::FromUnix(1'800'000'000 + seconds, 987'654'321, -5 * 3600); }

const Headers kUrlEncoded = {{"Content-Type", "application/x-www-form-urlencoded"}};
// Must match the boundary in the multipart Content-Type header of FormFieldPrecedenceOnASend, or
// the body will not parse as multipart.
constexpr std::string_view kBoundary = "XyZzy";

// Builds a multipart/form-data body with one part per field and CRLF line endings, followed by the
// closing delimiter. For {{"room","m3"}} this gives --XyZzy, the disposition line, an empty line,
// m3, and then --XyZzy--.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

class ChatRoutesTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Kept after the fixture's SetUp so expected JSON, forms and reaction lists can name the local
    // node.
    local_ = node_.NodeID();
  }

  HttpReply Call(std::string_view method, std::string_view target, std::string_view form = "") {
    // Only a non-empty form gets the url-encoded Content-Type. An empty form sends no Content-Type
    // and no body, so parameters then come from the query alone.
    auto reply = Fetch(port(), method, target, form.empty() ? Headers{} : kUrlEncoded, form);
    EXPECT_TRUE(reply) << method << " " << target;
    // A failed fetch records a non-fatal failure and yields an empty HttpReply, so table loops
    // carry on and report mismatched status and body instead of stopping.
    return reply.value_or(HttpReply{});
  }
  HttpReply PostForm(std::string_view target, std::string_view form) { return Call("POST", target, form); }

  chat::ChatManager& chat() { return node_.Chat(); }

  // ASSERT_TRUE returns only from this helper, so the calling test keeps running after a rejected
  // message.
  void Receive(const chat::Message& msg) { ASSERT_TRUE(chat().ReceiveMessage(msg)); }

  // Loads a chat file into the node's manager (records no route can make).
  void LoadChatFile(const TempDir& dir, const std::string& text) {
    // The chat subdirectory must exist before the file is written. The temporary ofstream is
    // closed at the end of its statement, so the text is on disk before SetDataDir loads it.
    ASSERT_TRUE(MakeDirs(JoinPath(dir.path(), "chat"), 0700));
    std::ofstream(JoinPath(dir.path(), "chat/chat.json")) << text;
    ASSERT_TRUE(chat().SetDataDir(dir.path()));
  }

  std::string local_;
  Peer peer_ = MakePeer(7);
};

// Most write routes answer 200 with an empty body and no Content-Type. what labels failures inside
// table loops.
void ExpectEmpty200(const HttpReply& reply, const std::string& what = "") {
  EXPECT_EQ(reply.status, 200) << what << ": " << reply.body;
  EXPECT_EQ(reply.body, "") << what;
  EXPECT_FALSE(reply.HasHeader("Content-Type")) << what;
}

TEST(ChatRouteTableTest, RegistersEveryChatPathAndNoOther) {
  Router router;
  // Registering with a null node must still add exactly the paths in kChatPaths. Sorting both
  // lists makes the comparison independent of registration order.
  RegisterChatRoutes(router, nullptr);
  std::vector<std::string> got = router.Paths();
  std::vector<std::string> want(kChatPaths.begin(), kChatPaths.end());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// ---- room messages ----

TEST_F(ChatRoutesTest, RoomReadAnswersTheLast100OfGeneralOldestFirst) {
  StartServer();
  // With 105 messages in general and a limit of 100, the oldest kept is m5 (105 - 100) and the
  // newest is m104. The help message must not appear in general.
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(chat().SendMessage("general", "m" + std::to_string(i)));
  ASSERT_TRUE(chat().SendMessage("help", "elsewhere"));

  // A missing room parameter and an empty one both fall back to general.
  for (const std::string target : {"/api/chat", "/api/chat?room=general", "/api/chat?room="}) {
    HttpReply reply = Call("GET", target);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    std::vector<chat::Message> got;
    ASSERT_TRUE(json::Unmarshal(reply.body, got)) << reply.body;
    ASSERT_EQ(got.size(), 100u) << target;
    EXPECT_EQ(got.front().content, "m5");
    EXPECT_EQ(got.back().content, "m104");
  }
  // An unknown room answers JSON null, not an empty array.
  EXPECT_EQ(Call("GET", "/api/chat?room=nowhere").body, "null\n");
}

TEST_F(ChatRoutesTest, RoomMessageObjectForm) {
  StartServer();
  chat::Message pictured = Signed(peer_, "m1", "lobby", "a<b & c", PeerTime());
  pictured.type = chat::MsgTypeImage;
  pictured.media = chat::MediaAttachment{.type = "image/png", .name = "p.png", .size = 3, .data = "QUJD"};
  pictured.signature = crypto::Ed25519Sign(peer_.private_key, AsBytes(chat::SigningRecord(pictured)));
  Receive(pictured);
  Receive(Signed(peer_, "m2", "lobby", "plain", PeerTime(1)));
  // The local node reacts, so the expected answer lists local_ under ok.
  ExpectEmpty200(PostForm("/api/chat/reaction", "room=lobby&message_id=m1&emoji=ok"));

  // Message keys are in alphabetical order, and the empty receiver_id and reply_to are left out.
  // Media keeps its own field order with empty checksum and preview. A message without reactions
  // shows reactions:null, and timestamps keep the peer's -05:00 offset.
  const std::string want =
      R"([{"content":"a\u003cb \u0026 c","id":"m1",)"
      R"("media":{"type":"image/png","name":"p.png","size":3,"data":"QUJD","checksum":"","preview":""},)"
      R"("nick":"bob","reactions":{"ok":[")" +
      local_ + R"("]},"room":"lobby","sender_id":")" + peer_.id +
      R"(","timestamp":"2027-01-15T03:00:00-05:00","type":1},)"
      R"({"content":"plain","id":"m2","nick":"bob","reactions":null,"room":"lobby","sender_id":")" +
      peer_.id +
      R"(","timestamp":"2027-01-15T03:00:01-05:00","type":0}])"
      "\n";
  EXPECT_EQ(Call("GET", "/api/chat?room=lobby").body, want);
}

TEST_F(ChatRoutesTest, PostingARoomMessageStoresAndFloodsIt) {
  StartServer();
  struct Case {
    std::string name, form;
    bool sent;
    // The unsent cases leave type and content at their defaults. The loop never checks them for
    // those cases.
    chat::MessageType type = chat::MsgTypeText;
    std::string content;
  } cases[] = {
      {"text", "room=general&message=hello", true, chat::MsgTypeText, "hello"},
      {"image only", "room=general&media_type=image%2Fpng&media_name=a.png&media_data=QUJD", true, chat::MsgTypeImage,
       ""},
      {"file only", "room=general&media_type=application%2Fpdf&media_name=a.pdf&media_data=QUJD", true,
       chat::MsgTypeFile, ""},
      {"new room", "room=fresh&message=first", true, chat::MsgTypeText, "first"},
      {"neither text nor media", "room=general&media_type=image%2Fpng&media_name=a.png", false},
      {"no room", "message=lost", false},
      {"reply_to is not read", "room=general&message=re&reply_to=abc", true, chat::MsgTypeText, "re"},
  };
  for (const auto& c : cases) {
    // The node's gossip list grows across the whole loop, so each case is judged by the change in
    // its size.
    const size_t before = node_.Gossiped().size();
    // Every case, including the ones that send nothing, answers 200 with an empty body. Only the
    // gossip count tells them apart.
    ExpectEmpty200(PostForm("/api/chat", c.form), c.name);
    const auto gossip = node_.Gossiped();
    if (!c.sent) {
      EXPECT_EQ(gossip.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(gossip.size(), before + 1) << c.name;
    // Only the new room case posts outside general. GetMessages(room, 1) gives the most recent
    // message there.
    const std::string room = c.name == "new room" ? "fresh" : "general";
    const chat::Message stored = chat().GetMessages(room, 1).at(0);
    EXPECT_EQ(stored.type, c.type) << c.name;
    EXPECT_EQ(stored.content, c.content) << c.name;
    // The reply_to field in the form is not stored.
    EXPECT_EQ(stored.reply_to, "") << c.name;
    // Each sent message is flooded exactly once as gossip of type 8.
    EXPECT_EQ(gossip.back().type, 8) << c.name;
    // The flooded payload is the signed message record, as stored.
    EXPECT_EQ(gossip.back().payload, chat::Marshal(stored)) << c.name;
    auto decoded = chat::UnmarshalMessage(gossip.back().payload);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_TRUE(chat::VerifyMessage(*decoded)) << c.name;
    // Image and file cases come from media_type alone (image/png versus application/pdf), with no
    // text.
    if (c.type != chat::MsgTypeText) {
      ASSERT_TRUE(stored.media) << c.name;
      EXPECT_EQ(stored.media->data, "QUJD");
      // The form has no size field, so the stored size stays 0 even though media_data is present.
      EXPECT_EQ(stored.media->size, 0);
    }
  }
}

TEST_F(ChatRoutesTest, PrivateRoomWithoutMembershipSendsNothing) {
  StartServer();
  TempDir dir;
  // The loaded file makes vault private with one member who is not the local node.
  LoadChatFile(dir, R"({"rooms":{"vault":{"name":"vault","private":true,"members":["someone"]}}})");
  // The post is still answered 200 with an empty body. Only the absence of stored and flooded
  // messages shows the refusal.
  ExpectEmpty200(PostForm("/api/chat", "room=vault&message=secret"));
  EXPECT_TRUE(node_.Gossiped().empty());
  EXPECT_TRUE(chat().GetMessages("vault", 0).empty());
}

// Fields are looked up in the url-encoded body first, then the query string, then a multipart
// body. A body that fails to parse as multipart adds no fields, so the query supplies them.
TEST_F(ChatRoutesTest, FormFieldPrecedenceOnASend) {
  StartServer();
  const Headers multipart = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
  struct Case {
    std::string name, target;
    Headers headers;
    std::string body, room;
  } cases[] = {
      {"url-encoded body beats query", "/api/chat?room=q1", kUrlEncoded, "room=b1&message=x", "b1"},
      {"query beats multipart", "/api/chat?room=q2", multipart, Multipart({{"room", "m2"}, {"message", "x"}}), "q2"},
      {"multipart alone", "/api/chat", multipart, Multipart({{"room", "m3"}, {"message", "x"}}), "m3"},
      {"query alone", "/api/chat?room=q4&message=x", {}, "", "q4"},
      {"unparsable body reads as empty", "/api/chat?room=q5&message=x", multipart, "not multipart", "q5"},
  };
  for (const auto& c : cases) {
    auto reply = Fetch(port(), "POST", c.target, c.headers, c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    // Each case uses its own room, so exactly one stored message in that room shows which source
    // won.
    EXPECT_EQ(chat().GetMessages(c.room, 0).size(), 1u) << c.name;
  }
}

TEST_F(ChatRoutesTest, EditAndDeleteOnlyOwnMessages) {
  StartServer();
  Receive(Signed(peer_, "theirs", "general", "peer text", PeerTime()));
  // SendMessage returns the stored message, and its generated id is used in the forms below.
  const std::string mine = chat().SendMessage("general", "my text")->id;
  struct Case {
    std::string name, target, form;
    int status;
    std::string body;
  } cases[] = {
      {"edit theirs", "/api/chat/edit", "message_id=theirs&content=x", 400, "not message owner\n"},
      {"delete theirs", "/api/chat/delete", "message_id=theirs", 400, "not message owner\n"},
      {"edit unknown", "/api/chat/edit", "message_id=nope&content=x", 400, "message not found\n"},
      {"edit without id", "/api/chat/edit", "content=x", 200, ""},
      {"edit mine", "/api/chat/edit", "message_id=" + mine + "&content=changed", 200, ""},
  };
  for (const auto& c : cases) {
    HttpReply reply = PostForm(c.target, c.form);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  auto history = chat().GetMessages("general", 0);
  // history follows insertion order: index 0 is the peer's message and index 1 is the local one.
  EXPECT_EQ(history[0].content, "peer text");
  EXPECT_EQ(history[1].content, "changed");
  EXPECT_TRUE(history[1].edited);

  ExpectEmpty200(PostForm("/api/chat/delete", "message_id=" + mine));
  history = chat().GetMessages("general", 0);
  // A deletion keeps the entry in place, replacing its content with [deleted] and turning it into
  // a system message, so the indexes stay the same.
  EXPECT_EQ(history[1].content, "[deleted]");
  EXPECT_EQ(history[1].type, chat::MsgTypeSystem);
  EXPECT_EQ(node_.Gossiped().size(), 0u);  // edits and deletions stay local
}

TEST_F(ChatRoutesTest, RoomReadFollowsEveryChangeOfTheHistory) {
  StartServer();
  const std::string id = chat().SendMessage("general", "first")->id;
  auto read = [&] { return Call("GET", "/api/chat?room=general").body; };
  // Two reads with no change in between must give identical bodies.
  const std::string before = read();
  EXPECT_EQ(read(), before);  // unchanged history, same answer
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string expect;
  } steps[] = {
      {"reaction", [&] { PostForm("/api/chat/reaction", "room=general&message_id=" + id + "&emoji=ok"); },
       "\"reactions\":{\"ok\":"},
      {"edit", [&] { PostForm("/api/chat/edit", "message_id=" + id + "&content=second"); }, "\"content\":\"second\""},
      {"new message", [&] { chat().SendMessage("general", "third"); }, "\"content\":\"third\""},
      {"received message", [&] { Receive(Signed(peer_, "theirs", "general", "from the peer", PeerTime())); },
       "from the peer"},
      {"delete", [&] { PostForm("/api/chat/delete", "message_id=" + id); }, "\"content\":\"[deleted]\""},
  };
  // The steps build on each other in order. The final delete targets the message that the reaction
  // and edit steps changed.
  for (const auto& step : steps) {
    step.change();
    EXPECT_NE(read().find(step.expect), std::string::npos) << step.name;
  }
}

TEST_F(ChatRoutesTest, PostOnlyRoutesRefuseOtherMethods) {
  StartServer();
  for (const std::string path :
       {"/api/chat/reaction", "/api/chat/block", "/api/chat/edit", "/api/chat/delete", "/api/chat/pin"}) {
    for (const std::string method : {"GET", "PUT", "DELETE"}) {
      // The query carries every parameter these handlers read, so only the method can cause the
      // 405.
      HttpReply reply = Call(method, path + "?user=x&room=general&message_id=y&emoji=z");
      EXPECT_EQ(reply.status, 405) << method << " " << path;
      EXPECT_EQ(reply.body, "Method not allowed\n") << method << " " << path;
    }
  }
  // The refused block requests recorded nothing.
  EXPECT_TRUE(chat().GetLocalUser().blocked_ids.empty());
}

TEST_F(ChatRoutesTest, ReactionsPinsAndBlocks) {
  StartServer();
  Receive(Signed(peer_, "m1", "general", "hello", PeerTime()));
  struct Case {
    std::string name, target, form;
    int status;
    std::string body;
  } cases[] = {
      {"unknown room", "/api/chat/reaction", "room=nowhere&message_id=m1&emoji=ok", 400, "room not found\n"},
      {"unknown message", "/api/chat/reaction", "room=general&message_id=nope&emoji=ok", 400, "message not found\n"},
      {"missing emoji", "/api/chat/reaction", "room=nowhere&message_id=m1", 200, ""},
      {"reaction", "/api/chat/reaction", "room=general&message_id=m1&emoji=ok", 200, ""},
      {"same reaction again", "/api/chat/reaction", "room=general&message_id=m1&emoji=ok", 200, ""},
      {"pin", "/api/chat/pin", "room=general&message_id=m1", 200, ""},
      {"pin of a missing message", "/api/chat/pin", "room=general&message_id=gone", 200, ""},
      {"block", "/api/chat/block", "user=" + peer_.id, 200, ""},
      {"block nobody", "/api/chat/block", "user=", 200, ""},
  };
  // An unknown room or message gives 400. A missing emoji is answered 200 even with an unknown
  // room. Pinning a missing message and blocking an empty user are both answered 200.
  for (const auto& c : cases) {
    HttpReply reply = PostForm(c.target, c.form);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  const chat::Message stored = chat().GetMessages("general", 0).at(0);
  // Reacting twice with the same emoji leaves a single entry for local_.
  EXPECT_EQ(stored.reactions, (chat::Reactions{{"ok", {local_}}}));
  // Only the peer is blocked; the empty user added nothing.
  EXPECT_EQ(chat().GetLocalUser().blocked_ids, std::vector<std::string>{peer_.id});

  // Pinned messages are full records; an ID whose message is gone is skipped.
  EXPECT_EQ(Call("GET", "/api/chat/pinned?room=general").body, "[" + chat::Marshal(stored) + "]\n");
  // Without a room parameter the pinned list is null.
  EXPECT_EQ(Call("GET", "/api/chat/pinned").body, "null\n");
}

TEST_F(ChatRoutesTest, RoomTyping) {
  StartServer();
  Receive(Signed(peer_, "m1", "general", "hello", PeerTime()));
  HttpReply posted = PostForm("/api/chat/typing", "room=general");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "");
  // The typing POST sets the JSON content type even though its body is empty.
  EXPECT_EQ(posted.Header("Content-Type"), "application/json");

  // Only this node's own notice: not listed.
  EXPECT_EQ(Call("GET", "/api/chat/typing?room=general").body, "{\"typing\":null}\n");
  // Without a room the answer is an empty array; a room with nobody listed gives null.
  EXPECT_EQ(Call("GET", "/api/chat/typing").body, "{\"typing\":[]}\n");
  chat().SetTyping("general", peer_.id);
  EXPECT_EQ(Call("GET", "/api/chat/typing?room=general").body, "{\"typing\":[\"bob\"]}\n");
  // Moving the test clock forward by exactly TypingWindow expires the peer's notice.
  node_.clock.Advance(chat::TypingWindow);
  EXPECT_EQ(Call("GET", "/api/chat/typing?room=general").body, "{\"typing\":null}\n");
}

// ---- rooms and users ----

TEST_F(ChatRoutesTest, RoomList) {
  StartServer();
  // A fresh manager lists six default rooms by name, each with a member count of 1.
  EXPECT_EQ(
      Call("GET", "/api/chat/rooms").body,
      R"([{"description":"General discussion - welcome to Velmoran!","members":1,"name":"general","private":false},)"
      R"({"description":"Help and support for Velmoran","members":1,"name":"help","private":false},)"
      R"({"description":"Marketplace discussion and deals","members":1,"name":"market","private":false},)"
      R"({"description":"Privacy and security discussion","members":1,"name":"privacy","private":false},)"
      R"({"description":"Random chat and off-topic","members":1,"name":"random","private":false},)"
      R"({"description":"Technology and development","members":1,"name":"tech","private":false}])"
      "\n");
}

TEST_F(ChatRoutesTest, UsersAndSearches) {
  StartServer();
  Receive(Signed(peer_, "m1", "tech", "hello", PeerTime()));
  const std::string peerEntry = R"({"id":")" + peer_.id +
                                R"(","last_seen":"2027-01-15T03:00:00-05:00","messages_sent":0,"nick":"bob",)"
                                R"("status":"online","status_msg":""})";
  // The peer is listed in tech, where its message arrived, with messages_sent 0 and status online.
  // general has no listed users and gives null.
  EXPECT_EQ(Call("GET", "/api/chat/users?room=tech").body, "[" + peerEntry + "]\n");
  EXPECT_EQ(Call("GET", "/api/chat/users?room=general").body, "null\n");

  std::vector<chat::User> everyone;
  ASSERT_TRUE(json::Unmarshal(Call("GET", "/api/chat/users").body, everyone));
  // The full user list holds the local user and the peer.
  EXPECT_EQ(everyone.size(), 2u);

  // search matches the nick without regard to case (BO finds bob) and answers only id, nick and
  // status. search-users answers full user records. A missing or empty q gives null.
  EXPECT_EQ(Call("GET", "/api/chat/search?q=BO").body, R"([{"id":")" + peer_.id +
                                                           R"(","nick":"bob","status":"online"}])"
                                                           "\n");
  EXPECT_EQ(Call("GET", "/api/chat/search").body, "null\n");
  EXPECT_EQ(Call("GET", "/api/chat/search-users?q=bob").body, "[" + json::Marshal(*chat().GetUser(peer_.id)) + "]\n");
  EXPECT_EQ(Call("GET", "/api/chat/search-users?q=").body, "null\n");
}

TEST_F(ChatRoutesTest, SingleUser) {
  StartServer();
  struct Case {
    std::string target;
    int status;
  } cases[] = {{"/api/chat/user", 404}, {"/api/chat/user?id=", 404}, {"/api/chat/user?id=unknown", 404}};
  for (const auto& c : cases) {
    // A missing id, an empty id and an unknown id all give the same 404 text.
    HttpReply reply = Call("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, "User not found\n") << c.target;
  }
  // The local node's own id finds the local user.
  EXPECT_EQ(Call("GET", "/api/chat/user?id=" + local_).body, json::Marshal(chat().GetLocalUser()) + "\n");
}

TEST_F(ChatRoutesTest, ProfileReadsOnEveryMethodButPost) {
  StartServer();
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    // Methods other than POST only read the profile, and the nick in the query is ignored. The
    // starting nick is alice.
    HttpReply reply = Call(method, "/api/chat/profile?nick=ignored");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.body, json::Marshal(chat().GetLocalUser()) + "\n") << method;
  }
  EXPECT_EQ(chat().GetLocalUser().nick, "alice");

  ExpectEmpty200(PostForm("/api/chat/profile", "nick=carol&status=away&status_msg=brb&bio=hi&avatar=cat"));
  chat::User user = chat().GetLocalUser();
  EXPECT_EQ(user.nick, "carol");
  EXPECT_EQ(user.status, "away");
  EXPECT_EQ(user.status_msg, "brb");
  EXPECT_EQ(user.bio, "hi");
  EXPECT_EQ(user.avatar, "cat");
  // Messages sent from now on carry the new name.
  ExpectEmpty200(PostForm("/api/chat", "room=general&message=x"));
  EXPECT_EQ(chat().GetMessages("general", 1).at(0).nick, "carol");
}

// ---- direct conversations ----

TEST_F(ChatRoutesTest, DirectSendHandsTheStoredMessageToDelivery) {
  StartServer();
  // The + in the url-encoded message decodes to a space, giving "hi there".
  ExpectEmpty200(PostForm("/api/chat/dm", "user=" + peer_.id + "&message=hi+there"));
  auto deliveries = node_.Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].recipient, peer_.id);
  const auto stored = chat().GetDMMessages(peer_.id, 0);
  ASSERT_EQ(stored.size(), 1u);
  // The delivered message is the stored record itself, not a separate copy with other fields.
  EXPECT_EQ(deliveries[0].message, stored[0]);
  EXPECT_EQ(stored[0].content, "hi there");
  EXPECT_EQ(stored[0].type, chat::MsgTypeDM);

  // A failed delivery is not reported to the page, and the message stays.
  node_.SetDeliveryResult(Fail("peer not found and no relay available"));
  // Media with type text/plain and no text is stored as a file message, and delivery is still
  // attempted despite the failure result set above.
  ExpectEmpty200(PostForm("/api/chat/dm", "user=" + peer_.id + "&media_type=text%2Fplain&media_data=QUJD"));
  EXPECT_EQ(node_.Deliveries().size(), 2u);
  EXPECT_EQ(chat().GetDMMessages(peer_.id, 0).back().type, chat::MsgTypeFile);

  // Nothing to send.
  ExpectEmpty200(PostForm("/api/chat/dm", "user=" + peer_.id));
  // No delivery happens without text or media, and none happens without a user.
  ExpectEmpty200(PostForm("/api/chat/dm", "message=hi"));
  EXPECT_EQ(node_.Deliveries().size(), 2u);
  EXPECT_TRUE(node_.Gossiped().empty());  // direct messages are never flooded
}

TEST_F(ChatRoutesTest, DirectSendRefusals) {
  StartServer();
  TempDir dir;
  const Peer closed = MakePeer(8);
  const Peer blocker = MakePeer(9);
  // The file defines one user with allow_dms false and another whose blocked_ids contain local_.
  LoadChatFile(dir, R"({"users":{")" + closed.id + R"(":{"id":")" + closed.id + R"(","allow_dms":false},")" +
                        blocker.id + R"(":{"id":")" + blocker.id + R"(","allow_dms":true,"blocked_ids":[")" + local_ +
                        R"("]}}})");
  struct Case {
    std::string user, text;
  } cases[] = {
      {closed.id, "user has disabled direct messages\n"},
      {blocker.id, "you are blocked by this user\n"},
  };
  for (const auto& c : cases) {
    HttpReply reply = PostForm("/api/chat/dm", "user=" + c.user + "&message=hi");
    EXPECT_EQ(reply.status, 400) << c.user;
    EXPECT_EQ(reply.body, c.text) << c.user;
    // Neither refusal stores a message in the conversation.
    EXPECT_TRUE(chat().GetDMMessages(c.user, 0).empty());
  }
  EXPECT_TRUE(node_.Deliveries().empty());
}

TEST_F(ChatRoutesTest, DirectReadZeroesUnread) {
  StartServer();
  Receive(Signed(peer_, "d1", "", "one", PeerTime(), local_));
  Receive(Signed(peer_, "d2", "", "two", PeerTime(1), local_));
  const Peer other = MakePeer(8);
  Receive(Signed(other, "d3", "", "three", PeerTime(2), local_));
  // Three unread DMs from two peers give a total of 3.
  EXPECT_EQ(Call("GET", "/api/chat/dm/unread").body, "{\"unread\":3}\n");

  const std::string first = R"({"content":"one","id":"d1","nick":"bob","receiver_id":")" + local_ +
                            R"(","sender_id":")" + peer_.id + R"(","timestamp":"2027-01-15T03:00:00-05:00","type":6})";
  HttpReply reply = Call("GET", "/api/chat/dm?user=" + peer_.id);
  EXPECT_TRUE(reply.body.starts_with("[" + first + ",")) << reply.body;
  std::vector<chat::Message> got;
  ASSERT_TRUE(json::Unmarshal(reply.body, got));
  EXPECT_EQ(got.size(), 2u);
  // Reading the peer's conversation zeroes only its unread count: 3 becomes 1.
  EXPECT_EQ(Call("GET", "/api/chat/dm/unread").body, "{\"unread\":1}\n");

  // The GET read takes the user only from the query, so without one the answer is null.
  EXPECT_EQ(Call("GET", "/api/chat/dm").body, "null\n");
  // Reading a conversation takes the user from the query only; marking it
  // read falls back to the form.
  ExpectEmpty200(PostForm("/api/chat/dm/read", "user=" + other.id));
  EXPECT_EQ(Call("GET", "/api/chat/dm/unread").body, "{\"unread\":0}\n");
}

TEST_F(ChatRoutesTest, DirectMessageDeletion) {
  StartServer();
  Receive(Signed(peer_, "theirs", "", "peer text", PeerTime(), local_));
  // SendDM with no media returns the stored message; its id is deleted below.
  const std::string mine = chat().SendDM(peer_.id, "my text", std::nullopt)->id;
  struct Case {
    std::string name, form;
    int status;
    std::string body;
  } cases[] = {
      {"no user", "message_id=" + mine, 400, "user required\n"},
      {"unknown conversation", "user=stranger&message_id=x", 400, "conversation not found\n"},
      {"their message", "user=" + peer_.id + "&message_id=theirs", 400, "message not found\n"},
      {"nothing named", "user=" + peer_.id, 200, ""},
      {"my message", "user=" + peer_.id + "&message_id=" + mine, 200, ""},
  };
  for (const auto& c : cases) {
    HttpReply reply = PostForm("/api/chat/dm/delete", c.form);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  auto history = chat().GetDMMessages(peer_.id, 0);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].content, "peer text");
  // Deleting a DM replaces its content with [Message deleted] instead of removing it, so the
  // history keeps both entries.
  EXPECT_EQ(history[1].content, "[Message deleted]");

  // "all" wins over a message ID.
  ExpectEmpty200(PostForm("/api/chat/dm/delete", "user=" + peer_.id + "&message_id=theirs&all=true"));
  // Deleting everything removes the conversation itself, not just its messages.
  EXPECT_TRUE(chat().GetConversations().empty());
}

TEST_F(ChatRoutesTest, ConversationSettings) {
  StartServer();
  Receive(Signed(peer_, "d1", "", "Hello World", PeerTime(), local_));
  const std::string id = chat::GetConversationID(local_, peer_.id);
  const std::string user = "user=" + peer_.id;
  EXPECT_EQ(Call("GET", "/api/chat/conversations").body,
            R"([{"id":")" + id + R"(","last_message":"2027-01-15T10:00:00+02:00","participants":[")" + local_ +
                R"(",")" + peer_.id +
                R"("],"unread":1}])"
                "\n");

  // Search: both fields required, matching without case.
  EXPECT_EQ(Call("GET", "/api/chat/dm/search?" + user).body, "user and q required\n");
  // An empty q counts as missing and gives 400.
  EXPECT_EQ(Call("GET", "/api/chat/dm/search?" + user + "&q=").status, 400);
  // WORLD matches Hello World regardless of case. Results carry only content, id, nick, sender_id
  // and timestamp.
  EXPECT_EQ(Call("GET", "/api/chat/dm/search?" + user + "&q=WORLD").body,
            R"([{"content":"Hello World","id":"d1","nick":"bob","sender_id":")" + peer_.id +
                R"(","timestamp":"2027-01-15T03:00:00-05:00"}])"
                "\n");

  // Draft and nickname take the user from the query first, then the form.
  ExpectEmpty200(PostForm("/api/chat/dm/draft?" + user, "draft=later"));
  EXPECT_EQ(Call("GET", "/api/chat/dm/draft?" + user).body, "{\"draft\":\"later\"}\n");
  ExpectEmpty200(PostForm("/api/chat/dm/nickname", user + "&nickname=Bobby"));
  EXPECT_EQ(Call("GET", "/api/chat/dm/nickname?" + user).body, "{\"nickname\":\"Bobby\"}\n");
  // A user with no conversation gives an empty nickname, not an error.
  EXPECT_EQ(Call("GET", "/api/chat/dm/nickname?user=stranger").body, "{\"nickname\":\"\"}\n");

  // Muting takes the conversation out of the unread total.
  ExpectEmpty200(PostForm("/api/chat/dm/mute", user + "&muted=true"));
  // Once the conversation is muted, the peer's unread message no longer counts toward the total.
  EXPECT_EQ(Call("GET", "/api/chat/dm/unread").body, "{\"unread\":0}\n");
  ExpectEmpty200(PostForm("/api/chat/dm/pin", user + "&pinned=true"));
  ExpectEmpty200(PostForm("/api/chat/dm/pin", "pinned=true"));  // no user: nothing

  // Any method but GET archives; GET lists the archive with the other participant.
  EXPECT_EQ(Call("GET", "/api/chat/dm/archive").body, "null\n");
  ExpectEmpty200(PostForm("/api/chat/dm/archive", user + "&archived=true"));
  // An archived conversation leaves the main list, which becomes null. The archive listing names
  // the other participant under user instead of listing participants.
  EXPECT_EQ(Call("GET", "/api/chat/conversations").body, "null\n");
  EXPECT_EQ(Call("GET", "/api/chat/dm/archive").body,
            R"([{"id":")" + id + R"(","last_message":"2027-01-15T10:00:00+02:00","unread":1,"user":")" + peer_.id +
                R"("}])"
                "\n");
  const auto archived = chat().GetArchivedConversations();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0].pinned);
  EXPECT_TRUE(archived[0].muted);
  // Archiving keeps the pin, mute and draft set earlier.
  EXPECT_EQ(archived[0].draft, "later");

  ExpectEmpty200(PostForm("/api/chat/dm/clear", user));
  // Clearing empties the message history.
  EXPECT_TRUE(chat().GetDMMessages(peer_.id, 0).empty());
}

TEST_F(ChatRoutesTest, DirectTypingNotice) {
  StartServer();
  Receive(Signed(peer_, "d1", "", "hi", PeerTime(), local_));
  ExpectEmpty200(PostForm("/api/chat/dm/typing?user=" + peer_.id, "typing=true"));
  ExpectEmpty200(PostForm("/api/chat/dm/typing", "user=a<b&typing=true"));
  auto gossip = node_.Gossiped();
  ASSERT_EQ(gossip.size(), 2u);
  // Typing notices go out as gossip of type 8 naming from, to, the dm_typing kind and the flag.
  EXPECT_EQ(gossip[0].type, 8);
  EXPECT_EQ(gossip[0].payload,
            R"({"from":")" + local_ + R"(","to":")" + peer_.id + R"(","type":"dm_typing","typing":true})");
  EXPECT_EQ(gossip[1].payload, R"({"from":")" + local_ + R"(","to":"a\u003cb","type":"dm_typing","typing":true})");

  // The local entry is recorded but never listed; other users' are.
  auto typing = chat().GetConversations().at(0).typing_users;
  EXPECT_TRUE(typing.contains(local_));
  EXPECT_EQ(Call("GET", "/api/chat/dm/typing?user=" + peer_.id).body, "{\"typing\":null}\n");

  // typing=yes is not taken as true: no notice is gossiped, and the local entry is removed.
  ExpectEmpty200(PostForm("/api/chat/dm/typing?user=" + peer_.id, "typing=yes"));
  EXPECT_EQ(node_.Gossiped().size(), 2u);
  EXPECT_FALSE(chat().GetConversations().at(0).typing_users.contains(local_));
}

// ---- without a node ----

TEST_F(ChatRoutesTest, WithoutANode) {
  // The server starts without a node. Profile and every DM path must then answer 503, while the
  // other chat routes behave as if empty.
  StartServer({}, false);
  for (const std::string_view path : kChatPaths) {
    const bool needsNode = path == "/api/chat/profile" || path.starts_with("/api/chat/dm");
    if (!needsNode) continue;
    for (const std::string method : {"GET", "POST"}) {
      // Both the query and the form carry a user, so the 503 cannot come from a missing parameter.
      HttpReply reply = Call(method, std::string(path) + "?user=x", "user=x&message=hi&typing=true");
      EXPECT_EQ(reply.status, 503) << method << " " << path;
      EXPECT_EQ(reply.body, "Node not available\n") << method << " " << path;
    }
  }
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/chat", 200, "null\n"},
      {"POST", "/api/chat?room=general&message=hi", 200, ""},
      {"GET", "/api/chat/rooms", 200, "null\n"},
      {"GET", "/api/chat/conversations", 200, "null\n"},
      {"GET", "/api/chat/users", 200, "null\n"},
      {"GET", "/api/chat/user?id=x", 404, "User not found\n"},
      {"GET", "/api/chat/search?q=x", 200, "null\n"},
      {"GET", "/api/chat/search-users?q=x", 200, "null\n"},
      {"GET", "/api/chat/pinned?room=general", 200, "null\n"},
      {"GET", "/api/chat/typing", 200, "{\"typing\":[]}\n"},
      {"GET", "/api/chat/typing?room=general", 200, "{\"typing\":null}\n"},
      {"POST", "/api/chat/typing?room=general", 200, ""},
      {"POST", "/api/chat/reaction?room=general&message_id=x&emoji=y", 200, ""},
      {"PUT", "/api/chat/reaction", 405, "Method not allowed\n"},
      {"POST", "/api/chat/edit?message_id=x", 200, ""},
      {"POST", "/api/chat/block?user=x", 200, ""},
  };
  for (const auto& c : cases) {
    HttpReply reply = Call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  // Nothing is flooded when there is no node.
  EXPECT_TRUE(node_.Gossiped().empty());
}

}  // namespace
}  // namespace vlm::web::testing
