/*
 * Tests the capability store. An issuer signs a Grant into a Capability carrying a service, a
 * grantee key, permissions, an optional quota and a validity window. The fixture fixes time with a
 * ManualClock and creates an issuer and a grantee key pair whose signers hold the private keys.
 * The tests cover verification and JSON round trips, which edits break the signature, and how
 * Store checks the issuer, the grant, the grantee, permissions, expiry, quota and revocation. They
 * also cover the cleanup of expired entries.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cap/capability.h"

namespace vlm::cap {
namespace {

struct Keys {
  crypto::Ed25519KeyPair pair = crypto::GenerateEd25519();
  // pair is declared first, so it is initialized before signer copies its private key into the
  // lambda.
  SignFunc signer = [priv = pair.private_key](ByteView m) { return crypto::Ed25519Sign(priv, m); };
};

class CapabilityTest : public ::testing::Test {
 protected:
  Grant MakeGrant() {
    // The grant is valid for one hour, allows 3 requests and 1000 bandwidth units, and sets no
    // storage limit; later tests count against these numbers.
    return Grant{.ServiceID = "storage",
                 .Grantee = grantee_.pair.public_key,
                 .Permissions = {"read", "write"},
                 .Limits = Quota{.max_requests = 3, .max_bandwidth = 1000},
                 .Validity = std::chrono::hours(1)};
  }
  Capability IssueOne(Store& store) {
    auto c = store.Issue(MakeGrant(), issuer_.pair.public_key, issuer_.signer);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }

  // The clock starts at a fixed instant and moves only when a test advances it.
  ManualClock clock_{Time::FromUnix(1765861675, 0, 3600)};
  Keys issuer_;
  Keys grantee_;
};

TEST_F(CapabilityTest, IssuedCapabilityVerifiesAndSurvivesJson) {
  Store store(clock_);
  const Capability c = IssueOne(store);
  EXPECT_EQ(c.cap_id.size(), 32u);
  EXPECT_EQ(c.issued_at, clock_.Now());
  EXPECT_EQ(c.expires_at, clock_.Now().Add(std::chrono::hours(1)));
  EXPECT_TRUE(c.Verify());
  EXPECT_TRUE(store.Verify(c, issuer_.pair.public_key));
  EXPECT_EQ(store.Get(c.cap_id), c);

  const std::string text = c.Marshal();
  EXPECT_TRUE(text.starts_with(R"({"cap_id":")"));
  // Marshal writes cap_id first and the quota's limits before expires_at; limits that were not
  // set, such as storage, are left out of the quota object.
  EXPECT_NE(text.find(R"("quota":{"max_requests":3,"max_bandwidth":1000},"expires_at":)"), std::string::npos);
  auto parsed = ParseCapability(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, c);
  EXPECT_TRUE(parsed->Verify());
  // An input one byte over kMaxCapabilityJsonSize is refused.
  EXPECT_FALSE(ParseCapability(std::string(kMaxCapabilityJsonSize + 1, ' ')));
}

TEST_F(CapabilityTest, TamperingBreaksTheSignature) {
  Store store(clock_);
  const Capability good = IssueOne(store);
  // Changing the service, permissions, expiry, grantee or quota limits, removing the quota, or
  // shortening the signature must fail with ErrInvalidSignature. Malformed values such as a short
  // grantee key or a negative counter fail with ErrInvalidCapability instead.
  struct Case {
    const char* name;
    std::function<void(Capability&)> change;
    const Error* want;
  } cases[] = {
      {"added permission", [](Capability& c) { c.permissions.push_back("admin"); }, &ErrInvalidSignature},
      {"other service", [](Capability& c) { c.service_id = "billing"; }, &ErrInvalidSignature},
      {"later expiry", [](Capability& c) { c.expires_at = c.expires_at.Add(std::chrono::hours(1)); },
       &ErrInvalidSignature},
      {"raised quota", [](Capability& c) { c.quota->max_requests = 1000; }, &ErrInvalidSignature},
      {"quota removed", [](Capability& c) { c.quota.reset(); }, &ErrInvalidSignature},
      {"other grantee", [](Capability& c) { c.grantee = crypto::GenerateEd25519().public_key; },
       &ErrInvalidSignature},
      {"short signature", [](Capability& c) { c.signature.pop_back(); }, &ErrInvalidSignature},
      {"short grantee key", [](Capability& c) { c.grantee.pop_back(); }, &ErrInvalidCapability},
      {"negative quota", [](Capability& c) { c.quota->used_storage = -1; }, &ErrInvalidCapability},
      // Usage is accounted by the holder and is not part of what was signed.
      {"usage counters", [](Capability& c) { c.quota->used_requests = 2; }, nullptr},
  };
  for (const auto& c : cases) {
    Capability cap = good;
    c.change(cap);
    const Status st = cap.Verify();
    // A null expected error means Verify must succeed.
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().text();
    }
  }
}

TEST_F(CapabilityTest, IssuerMustBeTrustedAndMatchTheSigner) {
  Store store(clock_);
  const Capability c = IssueOne(store);
  Keys other;
  EXPECT_TRUE(store.Verify(c, other.pair.public_key).error().Is(ErrUntrustedIssuer));
  // An empty issuer key is refused like any other issuer the store does not trust.
  EXPECT_TRUE(store.Verify(c, {}).error().Is(ErrUntrustedIssuer));

  // A token re-signed by someone else under the same issuer key is refused.
  Capability forged = c;
  // SignedData gives the bytes that the signature covers, so this is a valid signature by the
  // other key over unchanged content.
  forged.signature = other.signer(AsBytes(SignedData(forged)));
  EXPECT_TRUE(store.Verify(forged, issuer_.pair.public_key).error().Is(ErrInvalidSignature));

  // Issuing with a signer that does not own the issuer key fails.
  auto mismatched = store.Issue(MakeGrant(), issuer_.pair.public_key, other.signer);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().Is(ErrInvalidSignature));
  // The failed issue stored nothing, so only the capability from IssueOne remains.
  EXPECT_EQ(store.Count(), 1u);
}

TEST_F(CapabilityTest, BadGrantsAreRefused) {
  Store store(clock_);
  // Each case changes one field of an otherwise good grant, and every one must be refused with
  // ErrInvalidCapability, leaving the store empty.
  struct Case {
    const char* name;
    std::function<void(Grant&)> change;
  } cases[] = {
      {"no service", [](Grant& g) { g.ServiceID.clear(); }},
      {"grantee not a key", [](Grant& g) { g.Grantee.resize(20); }},
      {"empty permission", [](Grant& g) { g.Permissions.push_back(""); }},
      {"too many permissions", [](Grant& g) { g.Permissions.assign(kMaxPermissions + 1, "p"); }},
      {"no validity", [](Grant& g) { g.Validity = Duration::zero(); }},
      {"negative limit", [](Grant& g) { g.Limits->max_storage = -5; }},
  };
  for (const auto& c : cases) {
    Grant g = MakeGrant();
    c.change(g);
    auto issued = store.Issue(g, issuer_.pair.public_key, issuer_.signer);
    ASSERT_FALSE(issued) << c.name;
    EXPECT_TRUE(issued.error().Is(ErrInvalidCapability)) << c.name;
  }
  EXPECT_EQ(store.Count(), 0u);
}

TEST_F(CapabilityTest, AuthorizeChecksGranteePermissionAndState) {
  Store store(clock_);
  const Capability c = IssueOne(store);
  const Bytes& who = grantee_.pair.public_key;
  EXPECT_TRUE(store.Authorize(c.cap_id, who, "read"));
  EXPECT_TRUE(c.HasPermission("write"));
  EXPECT_TRUE(store.Authorize(c.cap_id, who, "admin").error().Is(ErrPermissionDenied));
  EXPECT_TRUE(store.Authorize(c.cap_id, issuer_.pair.public_key, "read").error().Is(ErrWrongGrantee));
  EXPECT_TRUE(store.Authorize("unknown", who, "read").error().Is(ErrCapabilityNotFound));

  // Exactly one hour later is the expiry instant itself.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_TRUE(store.Authorize(c.cap_id, who, "read"));  // valid through its expiry instant
  // One nanosecond past expiry, both the token and the store refuse it.
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(c.IsExpired(clock_.Now()));
  EXPECT_TRUE(store.Authorize(c.cap_id, who, "read").error().Is(ErrExpired));
  EXPECT_TRUE(store.Verify(c, issuer_.pair.public_key).error().Is(ErrExpired));
}

TEST_F(CapabilityTest, QuotaIsChargedAllOrNothing) {
  Store store(clock_);
  const Capability c = IssueOne(store);
  // This leaves 1 of 3 requests and 600 of 1000 bandwidth units used, so the next charge of 401
  // would reach 1001.
  ASSERT_TRUE(store.UseQuota(c.cap_id, {.requests = 1, .bandwidth = 600}));
  // Bandwidth would overflow: nothing of this charge is taken.
  EXPECT_TRUE(store.UseQuota(c.cap_id, {.requests = 1, .bandwidth = 401}).error().Is(ErrQuotaExceeded));
  // The request in the refused charge was not counted either, so used_requests is still 1.
  Quota q = *store.Get(c.cap_id)->quota;
  EXPECT_EQ(q.used_requests, 1);
  EXPECT_EQ(q.used_bandwidth, 600);
  // This charge brings requests to 3 of 3 and bandwidth to 1000 of 1000, exactly at both limits,
  // and it is accepted; from then on CheckQuota, Authorize and further charges refuse.
  ASSERT_TRUE(store.UseQuota(c.cap_id, {.requests = 2, .bandwidth = 400, .storage = 1 << 30}));  // storage unlimited
  EXPECT_FALSE(store.Get(c.cap_id)->CheckQuota());
  EXPECT_TRUE(store.Authorize(c.cap_id, grantee_.pair.public_key, "read").error().Is(ErrQuotaExceeded));
  EXPECT_TRUE(store.UseQuota(c.cap_id, {.requests = 1}).error().Is(ErrQuotaExceeded));
  // A negative amount is rejected as invalid instead of being used to lower the counters.
  EXPECT_TRUE(store.UseQuota(c.cap_id, {.requests = -1}).error().Is(ErrInvalidCapability));

  // Presenting the token again with its counters reset does not reset them.
  Capability fresh = c;
  // Add still succeeds for a token the store already holds.
  ASSERT_TRUE(store.Add(fresh, issuer_.pair.public_key));
  EXPECT_EQ(store.Get(c.cap_id)->quota->used_requests, 3);
}

TEST_F(CapabilityTest, RevocationSticks) {
  Store store(clock_);
  const Capability c = IssueOne(store);
  store.Revoke(c.cap_id);
  EXPECT_TRUE(store.IsRevoked(c.cap_id));
  EXPECT_TRUE(store.Verify(c, issuer_.pair.public_key).error().Is(ErrRevoked));
  EXPECT_TRUE(store.Authorize(c.cap_id, grantee_.pair.public_key, "read").error().Is(ErrRevoked));
  EXPECT_TRUE(store.UseQuota(c.cap_id, {.requests = 1}).error().Is(ErrRevoked));

  // A token revoked before this store ever held it cannot be added.
  Store other(clock_);
  // Revoke accepts an ID that the store does not hold and records it.
  other.Revoke(c.cap_id);
  EXPECT_TRUE(other.Add(c, issuer_.pair.public_key).error().Is(ErrRevoked));
  EXPECT_EQ(other.Count(), 0u);
}

TEST_F(CapabilityTest, CleanExpiredDropsOnlyExpired) {
  Store store(clock_);
  const Capability short_lived = IssueOne(store);
  clock_.Advance(std::chrono::minutes(30));
  const Capability later = IssueOne(store);
  store.Revoke(short_lived.cap_id);
  clock_.Advance(std::chrono::minutes(30) + std::chrono::seconds(1));  // first expired one second ago
  // CleanExpired drops the expired capability and its revocation record, while the one issued
  // thirty minutes later still has 29 minutes 59 seconds left.
  store.CleanExpired();
  EXPECT_FALSE(store.Get(short_lived.cap_id));
  EXPECT_FALSE(store.IsRevoked(short_lived.cap_id));
  EXPECT_TRUE(store.Get(later.cap_id));
  EXPECT_EQ(store.Count(), 1u);
}

}  // namespace
}  // namespace vlm::cap
