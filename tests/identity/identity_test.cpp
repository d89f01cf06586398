/*
 * Tests for Identity: creating, saving and loading a node's Ed25519 key pair stored as JSON, and
 * signing with it. Files are written through AtomicFile and read back, so the tests see the exact
 * bytes and permission bits on disk. A manual clock fixes created_at so the stored time can be
 * compared exactly. Failed loads are checked by the prefix of their error text, and each failing
 * case also checks that the file on disk is unchanged. Golden keys and vectors tie the node ID and
 * signatures to fixed expected values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_value.h"
#include "identity/identity.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace vlm::identity {
namespace {

// Only the permission bits; a failed stat is reported as a test failure at the call site.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Parses the saved file and returns one string field by key.
std::string StoredField(const std::string& path, std::string_view key) {
  auto doc = json::Document::Parse(ReadFile(path).value()).value();
  return std::string(doc.root().Find(key)->GetString());
}

void WriteText(const std::string& path, std::string_view text) {
  AtomicFile file;
  ASSERT_TRUE(file.Write(path, text, 0600));
}

// Builds an identity file with a fixed created_at that carries nanoseconds and a non-UTC offset.
std::string IdentityJson(std::string_view pub, std::string_view priv) {
  return fmt::format(R"({{"public_key": "{}", "private_key": "{}", "created_at": "{}"}})", pub, priv,
                     "2025-01-02T03:04:05.123456789+02:00");
}

// Carries nanoseconds, so the stored time must keep sub-second precision to compare equal after
// reload.
const Time kCreated = Time::FromUnix(1765861675, 123456789, 3600);

TEST(IdentityTest, FirstStartCreatesPrivateFileAndSecondStartLoadsIt) {
  testing::TempDir dir;
  const ::mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  const std::string path = dir.File("data/sub/identity.json");
  ManualClock clock(kCreated);
  auto first = Identity::LoadOrCreate(path, clock);
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().text();

  EXPECT_EQ(ModeOf(path), 0600u);
  // Missing parent directories are created, with owner-only access.
  EXPECT_EQ(ModeOf(dir.File("data/sub")), 0700u);
  const std::string pub = StoredField(path, "public_key");
  const std::string priv = StoredField(path, "private_key");
  // 64 hex characters for the 32-byte public key and 128 for the 64-byte private key.
  ASSERT_EQ(pub.size(), 64u);
  ASSERT_EQ(priv.size(), 128u);
  // The private key's second half is the public key, so its last 64 hex characters equal pub.
  EXPECT_EQ(priv.substr(64), pub);
  EXPECT_EQ(pub, first->NodeID());
  EXPECT_EQ(StoredField(path, "created_at"), kCreated.Format());
  // Saved pretty-printed with two-space indent and public_key as the first field.
  EXPECT_TRUE(ReadFile(path).value().starts_with("{\n  \"public_key\": "));

  auto second = Identity::LoadOrCreate(path, clock);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->NodeID(), first->NodeID());
  EXPECT_EQ(second->PrivateKey(), first->PrivateKey());
  EXPECT_EQ(second->CreatedAt(), kCreated);
}

TEST(IdentityTest, UpperCaseHexLoadsAndNodeIdIsLowerCase) {
  testing::TempDir dir;
  std::string pub = testing::GoldenString({"identity", "public_key_hex"});
  std::string priv = testing::GoldenString({"identity", "private_key_hex"});
  // Uppercase hex must load as well; NodeID still comes out lowercase, matching the golden value.
  std::ranges::transform(pub, pub.begin(), [](unsigned char c) { return std::toupper(c); });
  std::ranges::transform(priv, priv.begin(), [](unsigned char c) { return std::toupper(c); });
  WriteText(dir.File("identity.json"), IdentityJson(pub, priv));
  auto id = Identity::Load(dir.File("identity.json"));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->NodeID(), testing::GoldenString({"identity", "node_id"}));
  EXPECT_EQ(id->PublicKeyHex(), id->NodeID());
  // created_at is parsed and formatted back unchanged, offset and nanoseconds included.
  EXPECT_EQ(id->CreatedAt().Format(), "2025-01-02T03:04:05.123456789+02:00");
}

TEST(IdentityTest, BadFilesAreRefusedWithTheirReason) {
  const std::string pub = testing::GoldenString({"identity", "public_key_hex"});
  const std::string priv = testing::GoldenString({"identity", "private_key_hex"});
  const std::string other_priv = HexEncode(crypto::GenerateEd25519().private_key);
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;
  } cases[] = {
      {"not json", "{\"public_key\": ", "failed to parse identity file: "},
      {"wrong type", R"({"public_key": 5})", "failed to parse identity file: "},
      {"bad time", R"({"created_at": "yesterday"})", "failed to parse identity file: "},
      {"public not hex", IdentityJson("zz", priv), "invalid public key: "},
      {"private not hex", IdentityJson(pub, "xyz"), "invalid private key: "},
      {"short public key", IdentityJson(pub.substr(0, 62), priv), "invalid public key: got 31 bytes, want 32"},
      {"empty keys", "{}", "invalid public key: got 0 bytes, want 32"},
      {"seed-only private key", IdentityJson(pub, priv.substr(0, 64)), "invalid private key: got 32 bytes, want 64"},
      {"key of another node", IdentityJson(pub, other_priv), "invalid private key: " + ErrKeyMismatch.text()},
      {"tail differs from public key", IdentityJson(pub, priv.substr(0, 64) + std::string(64, '0')),
       "invalid private key: " + ErrKeyMismatch.text()},
  };
  testing::TempDir dir;
  const std::string path = dir.File("identity.json");
  for (const auto& c : cases) {
    WriteText(path, c.text);
    // LoadOrCreate is used so each case also proves a bad existing file is not replaced by a fresh
    // identity.
    auto loaded = Identity::LoadOrCreate(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(loaded.error().text().starts_with(c.prefix)) << c.name << ": " << loaded.error().text();
    EXPECT_EQ(ReadFile(path).value(), c.text) << c.name << ": a damaged identity must never be replaced";
  }
  // The file now holds the last case, whose key tail differs, and Load's error matches
  // ErrKeyMismatch through Is.
  auto mismatch = Identity::Load(path);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(ErrKeyMismatch));
}

TEST(IdentityTest, UnreadablePathsFailToRead) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.File("identity.json"), 0700));
  // A directory at the identity path is a read failure, not a missing file, so nothing is created.
  auto is_dir = Identity::LoadOrCreate(dir.File("identity.json"));
  ASSERT_FALSE(is_dir);
  EXPECT_TRUE(is_dir.error().text().starts_with("failed to read identity file: ")) << is_dir.error().text();

  ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("dangling.json").c_str()), 0);
  auto dangling = Identity::LoadOrCreate(dir.File("dangling.json"));
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().text().starts_with("failed to read identity file: "));
  // A dangling symlink is not treated as absent: the load fails and its target is not created.
  EXPECT_FALSE(PathExists(dir.File("nowhere")));

  // One byte over kMaxIdentityFileSize is enough to be refused while reading.
  WriteText(dir.File("huge.json"), std::string(kMaxIdentityFileSize + 1, ' '));
  auto huge = Identity::Load(dir.File("huge.json"));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().text().starts_with("failed to read identity file: "));
}

TEST(IdentityTest, SaveFailuresAreWrapped) {
  testing::TempDir dir;
  WriteText(dir.File("file"), "x");
  // A regular file in the parent path makes directory creation fail, and that error is wrapped
  // twice.
  auto created = Identity::LoadOrCreate(dir.File("file/identity.json"));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().text().starts_with("failed to save new identity: failed to create directory: "))
      << created.error().text();

  auto id = Identity::New().value();
  // A directory at the path plus ".tmp" blocks Save's write, which fails with the write error
  // prefix.
  ASSERT_TRUE(MakeDirs(dir.File("taken.json.tmp"), 0700));
  auto saved = id.Save(dir.File("taken.json"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("failed to write identity file: "));
}

TEST(IdentityTest, GoldenSeedSignsLikeTheVectors) {
  // A default Time is enough here, since only the keys take part in signing.
  auto id = Identity::FromKeyPair({testing::GoldenPublicKey(), testing::GoldenPrivateKey()}, Time());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->NodeID(), testing::GoldenString({"identity", "node_id"}));
  struct Case {
    const char* vector;
    const char* text_key;
  } cases[] = {
      {"envelope_ping", "signed_text"},
      {"chat_message", "signing_text"},
      {"registration", "signing_text"},
  };
  for (const auto& c : cases) {
    const std::string text = testing::GoldenString({c.vector, c.text_key});
    const std::string want = testing::GoldenString({c.vector, "signature_b64"});
    EXPECT_EQ(Base64Encode(id->Sign(AsBytes(text))), want) << c.vector;
    // The SignFunc from Signer must give the same signature as Sign.
    EXPECT_EQ(Base64Encode(id->Signer()(AsBytes(text))), want) << c.vector;
  }
}

TEST(IdentityTest, SigningIsDeterministicAndVerifies) {
  auto id = Identity::New().value();
  const Bytes message = ToBytes("the same message");
  const Bytes sig = id.Sign(message);
  ASSERT_EQ(sig.size(), crypto::kEd25519SignatureSize);
  // Ed25519 signatures are deterministic, so signing the same message twice gives identical bytes.
  EXPECT_EQ(id.Sign(message), sig);
  EXPECT_TRUE(crypto::Ed25519Verify(id.PublicKey(), message, sig));
  EXPECT_EQ(id.PublicKey().size(), 32u);
  EXPECT_EQ(id.PrivateKey().size(), 64u);

  // The signing function outlives the identity it came from.
  SignFunc signer;
  {
    auto temporary = Identity::New().value();
    signer = temporary.Signer();
  }
  EXPECT_EQ(signer(message).size(), crypto::kEd25519SignatureSize);
}

TEST(IdentityTest, KeyPairRoutineGivesMatchingDistinctPairs) {
  auto a = GenerateKeyPair().value();
  auto b = GenerateKeyPair().value();
  EXPECT_TRUE(crypto::Ed25519KeyMatches(a.public_key, a.private_key));
  // Two calls give different public keys, so each pair is freshly generated.
  EXPECT_NE(a.public_key, b.public_key);
}

}  // namespace
}  // namespace vlm::identity
