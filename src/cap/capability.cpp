/*
 * Checks, signs and verifies capability tokens and keeps them in an in-memory store guarded by a
 * shared mutex. SignedData marshals a SignedRecord, which leaves out the signature and the quota's
 * usage counters. Issue signs through a caller-supplied function and verifies its own output
 * before storing it, while Add accepts tokens from elsewhere only after Store::Verify. Authorize
 * reads under a shared lock and UseQuota charges counters under an exclusive one. Revocations live
 * in their own map, and CleanExpired removes expired tokens together with their marks.
 */
#include "cap/capability.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/random.h"

namespace vlm::cap {
namespace {

// The signed part of a quota: its limits, never its usage.
struct SignedLimits {
  // Zero limits are omitted from the JSON, so an unlimited dimension adds nothing to the signed
  // bytes.
  int64_t max_requests = 0;
  int64_t max_bandwidth = 0;
  int64_t max_storage = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("max_requests", &SignedLimits::max_requests, json::kOmitEmpty),
                        json::F("max_bandwidth", &SignedLimits::max_bandwidth, json::kOmitEmpty),
                        json::F("max_storage", &SignedLimits::max_storage, json::kOmitEmpty));
  }
};

// Mirrors Capability without the signature. SignedData marshals it in this field order, so
// renaming, reordering or adding a field changes the bytes that are signed and breaks existing
// signatures.
struct SignedRecord {
  std::string cap_id;
  std::string service_id;
  Bytes grantee;
  std::vector<std::string> permissions;
  std::optional<SignedLimits> quota;
  Time expires_at;
  Time issued_at;
  Bytes issuer_key;

  static constexpr auto JsonFields() {
    using R = SignedRecord;
    return json::Fields(json::F("cap_id", &R::cap_id), json::F("service_id", &R::service_id),
                        json::F("grantee", &R::grantee), json::F("permissions", &R::permissions),
                        json::F("quota", &R::quota, json::kOmitEmpty), json::F("expires_at", &R::expires_at),
                        json::F("issued_at", &R::issued_at), json::F("issuer_key", &R::issuer_key));
  }
};

// The reason is wrapped with ErrInvalidCapability so callers can match the kind of failure.
Error Invalid(std::string_view why) { return Error::Wrap(why, ErrInvalidCapability); }

bool ValidText(const std::string& s) { return !s.empty() && s.size() <= kMaxTextSize; }

// Shared by Issue and Capability::Verify, so a token is judged by the same rules when it is made
// and when it is received. Used counters are also checked here, even though they are not signed.
Status CheckFields(const std::string& serviceID, ByteView grantee, const std::vector<std::string>& permissions,
                   const std::optional<Quota>& quota) {
  if (!ValidText(serviceID)) return Fail(Invalid("service ID must be 1 to 256 bytes"));
  if (grantee.size() != crypto::kEd25519PublicKeySize) return Fail(Invalid("grantee key must be 32 bytes"));
  if (permissions.size() > kMaxPermissions) return Fail(Invalid("too many permissions"));
  if (!std::ranges::all_of(permissions, ValidText)) return Fail(Invalid("permission must be 1 to 256 bytes"));
  if (quota) {
    const Quota& q = *quota;
    if (std::min({q.max_requests, q.max_bandwidth, q.max_storage, q.used_requests, q.used_bandwidth,
                  q.used_storage}) < 0) {
      return Fail(Invalid("negative quota value"));
    }
  }
  return {};
}

// A max of zero means unlimited. Otherwise the test is written as more <= max - used to avoid
// overflow: max 10 with used 9 allows 1 more but not 2, and used above max allows nothing.
bool HasRoom(int64_t max, int64_t used, int64_t more) { return max == 0 || (used <= max && more <= max - used); }

// Only called with b >= 0 because UseQuota rejects negative usage, so max - b cannot overflow; the
// sum pins at the int64 maximum.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

std::string SignedData(const Capability& c) {
  SignedRecord r{c.cap_id, c.service_id, c.grantee, c.permissions, std::nullopt, c.expires_at, c.issued_at,
                 c.issuer_key};
  // Only the limits are copied. Usage stays out of the signed bytes so UseQuota can change it
  // without re-signing.
  if (c.quota) r.quota = SignedLimits{c.quota->max_requests, c.quota->max_bandwidth, c.quota->max_storage};
  return json::Marshal(r);
}

bool Capability::HasPermission(std::string_view permission) const {
  return std::ranges::find(permissions, permission) != permissions.end();
}

bool Capability::CheckQuota() const {
  if (!quota) return true;
  // Asks for room for one unit in every dimension, so a fully used limit fails even if the next
  // request would charge nothing there.
  return HasRoom(quota->max_requests, quota->used_requests, 1) &&
         HasRoom(quota->max_bandwidth, quota->used_bandwidth, 1) && HasRoom(quota->max_storage, quota->used_storage, 1);
}

Status Capability::Verify() const {
  // The ID is checked only here, not in CheckFields, because Issue generates it itself. Field
  // checks run before the signature, so malformed input never reaches Ed25519Verify.
  if (cap_id.empty() || cap_id.size() > kMaxTextSize) return Fail(Invalid("capability ID must be 1 to 256 bytes"));
  if (auto st = CheckFields(service_id, grantee, permissions, quota); !st) return st;
  if (issuer_key.size() != crypto::kEd25519PublicKeySize) return Fail(Invalid("issuer key must be 32 bytes"));
  if (!crypto::Ed25519Verify(issuer_key, AsBytes(SignedData(*this)), signature)) return Fail(ErrInvalidSignature);
  return {};
}

std::string Capability::Marshal() const { return json::Marshal(*this); }

Result<Capability> ParseCapability(std::string_view text) {
  if (text.size() > kMaxCapabilityJsonSize) return Fail(Invalid("capability text too large"));
  Capability c;
  if (auto st = json::Unmarshal(text, c); !st) return Fail(st.error());
  return c;
}

Store::Store(const Clock& clock) : clock_(clock) {}

Result<Capability> Store::Issue(const Grant& grant, ByteView issuerKey, const SignFunc& signer) {
  if (auto st = CheckFields(grant.ServiceID, grant.Grantee, grant.Permissions, grant.Limits); !st) {
    return Fail(st.error());
  }
  if (issuerKey.size() != crypto::kEd25519PublicKeySize) return Fail(Invalid("issuer key must be 32 bytes"));
  if (grant.Validity <= Duration::zero()) return Fail(Invalid("validity must be positive"));
  if (!signer) return Fail(Invalid("no signing function"));
  const Time now = clock_.Now();
  Capability c{.cap_id = RandomID(),
               .service_id = grant.ServiceID,
               .grantee = grant.Grantee,
               .permissions = grant.Permissions,
               .expires_at = now.Add(grant.Validity),
               .issued_at = now,
               .issuer_key = Bytes(issuerKey.begin(), issuerKey.end())};
  if (grant.Limits) {
    c.quota = Quota{.max_requests = grant.Limits->max_requests,
                    .max_bandwidth = grant.Limits->max_bandwidth,
                    .max_storage = grant.Limits->max_storage};
  }
  // Signing happens once every signed field is set. The Verify that follows refuses the result of
  // a signer whose key is not issuerKey.
  c.signature = signer(AsBytes(SignedData(c)));
  if (auto st = c.Verify(); !st) return Fail(st.error());
  std::unique_lock lock(mu_);
  // emplace leaves an entry already held under the same ID in place, but the new token is still
  // returned.
  capabilities_.emplace(c.cap_id, c);
  return c;
}

Status Store::checkUsableLocked(const Capability& c, Time now) const {
  // The caller must hold mu_, shared or exclusive. Expiry is tested first, so a token that is both
  // expired and revoked reports ErrExpired. A token whose expiry equals now still passes, because
  // IsExpired needs now to be after expires_at.
  if (c.IsExpired(now)) return Fail(ErrExpired);
  if (revoked_.contains(c.cap_id)) return Fail(ErrRevoked);
  return {};
}

Status Store::Verify(const Capability& c, ByteView trustedIssuer) const {
  // The issuer is matched before the signature, so an untrusted token is refused without any
  // signature work. The clock is read before the lock is taken.
  if (trustedIssuer.size() != crypto::kEd25519PublicKeySize || !std::ranges::equal(trustedIssuer, c.issuer_key)) {
    return Fail(ErrUntrustedIssuer);
  }
  if (auto st = c.Verify(); !st) return st;
  const Time now = clock_.Now();
  std::shared_lock lock(mu_);
  return checkUsableLocked(c, now);
}

Status Store::Add(const Capability& c, ByteView trustedIssuer) {
  if (auto st = Verify(c, trustedIssuer); !st) return st;
  std::unique_lock lock(mu_);
  // Checked again under the exclusive lock, because Verify has released its shared lock and a
  // Revoke may have run in between.
  if (revoked_.contains(c.cap_id)) return Fail(ErrRevoked);
  // Usage counters are not signed: a copy presented again must not reset
  // the usage already charged to the one held.
  capabilities_.try_emplace(c.cap_id, c);
  return {};
}

Status Store::Authorize(const std::string& capID, ByteView grantee, std::string_view permission) const {
  const Time now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = capabilities_.find(capID);
  if (it == capabilities_.end()) return Fail(ErrCapabilityNotFound);
  const Capability& c = it->second;
  if (auto st = checkUsableLocked(c, now); !st) return st;
  // Failures are reported in this order: not found, expired, revoked, wrong grantee, missing
  // permission, no quota room.
  if (!std::ranges::equal(grantee, c.grantee)) return Fail(ErrWrongGrantee);
  if (!c.HasPermission(permission)) return Fail(ErrPermissionDenied);
  if (!c.CheckQuota()) return Fail(ErrQuotaExceeded);
  return {};
}

Status Store::UseQuota(const std::string& capID, const Usage& usage) {
  if (usage.requests < 0 || usage.bandwidth < 0 || usage.storage < 0) return Fail(Invalid("negative usage"));
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  auto it = capabilities_.find(capID);
  if (it == capabilities_.end()) return Fail(ErrCapabilityNotFound);
  Capability& c = it->second;
  if (auto st = checkUsableLocked(c, now); !st) return st;
  // A token without a quota accepts any usage and records nothing.
  if (!c.quota) return {};
  Quota& q = *c.quota;
  // All three dimensions are checked before any counter moves, so a refused charge leaves the
  // quota unchanged.
  if (!HasRoom(q.max_requests, q.used_requests, usage.requests) ||
      !HasRoom(q.max_bandwidth, q.used_bandwidth, usage.bandwidth) ||
      !HasRoom(q.max_storage, q.used_storage, usage.storage)) {
    return Fail(ErrQuotaExceeded);
  }
  q.used_requests = SaturatingAdd(q.used_requests, usage.requests);
  q.used_bandwidth = SaturatingAdd(q.used_bandwidth, usage.bandwidth);
  q.used_storage = SaturatingAdd(q.used_storage, usage.storage);
  return {};
}

std::optional<Capability> Store::Get(const std::string& capID) const {
  std::shared_lock lock(mu_);
  auto it = capabilities_.find(capID);
  if (it == capabilities_.end()) return std::nullopt;
  return it->second;
}

size_t Store::Count() const {
  std::shared_lock lock(mu_);
  return capabilities_.size();
}

void Store::Revoke(const std::string& capID) {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  // try_emplace keeps the first revocation time when an ID is revoked twice.
  revoked_.try_emplace(capID, now);
}

bool Store::IsRevoked(const std::string& capID) const {
  std::shared_lock lock(mu_);
  return revoked_.contains(capID);
}

void Store::CleanExpired() {
  const Time now = clock_.Now();
  std::unique_lock lock(mu_);
  // Revocation marks are removed along with the expired tokens they belong to. Marks for IDs the
  // store never held are not cleared here.
  std::erase_if(capabilities_, [&](const auto& entry) {
    if (!entry.second.IsExpired(now)) return false;
    revoked_.erase(entry.first);
    return true;
  });
}

}  // namespace vlm::cap
