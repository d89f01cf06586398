// Capability tokens: an issuer's signed grant of permissions on a service to
// one grantee key, until an expiry, optionally with a quota.
//
// The signature covers every field except the signature and the quota's
// usage counters, so usage can be accounted without re-signing. A token is
// only as good as its issuer: Verify checks the signature against the
// issuer key the token carries and that this key is the one the caller
// trusts. The store holds tokens in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"

namespace vlm::cap {

inline constexpr size_t kMaxPermissions = 64;
inline constexpr size_t kMaxTextSize = 256;  // service IDs and permission names
inline constexpr size_t kMaxCapabilityJsonSize = 16 * 1024;

inline const Error ErrInvalidCapability = Error::New("invalid capability");
inline const Error ErrInvalidSignature = Error::New("invalid capability signature");
inline const Error ErrUntrustedIssuer = Error::New("capability issuer not trusted");
inline const Error ErrCapabilityNotFound = Error::New("capability not found");
inline const Error ErrExpired = Error::New("capability expired");
inline const Error ErrRevoked = Error::New("capability revoked");
inline const Error ErrWrongGrantee = Error::New("capability granted to another key");
inline const Error ErrPermissionDenied = Error::New("permission not granted");
inline const Error ErrQuotaExceeded = Error::New("quota exceeded");

// Limits of zero mean unlimited.
struct Quota {
  int64_t max_requests = 0;
  int64_t max_bandwidth = 0;
  int64_t max_storage = 0;
  int64_t used_requests = 0;
  int64_t used_bandwidth = 0;
  int64_t used_storage = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("max_requests", &Quota::max_requests, json::kOmitEmpty),
                        json::F("max_bandwidth", &Quota::max_bandwidth, json::kOmitEmpty),
                        json::F("max_storage", &Quota::max_storage, json::kOmitEmpty),
                        json::F("used_requests", &Quota::used_requests, json::kOmitEmpty),
                        json::F("used_bandwidth", &Quota::used_bandwidth, json::kOmitEmpty),
                        json::F("used_storage", &Quota::used_storage, json::kOmitEmpty));
  }
  friend bool operator==(const Quota&, const Quota&) = default;
};

// One charge against a quota.
struct Usage {
  int64_t requests = 0;
  int64_t bandwidth = 0;
  int64_t storage = 0;
};

struct Capability {
  std::string cap_id;
  std::string service_id;
  Bytes grantee;  // the grantee's public key
  std::vector<std::string> permissions;
  std::optional<Quota> quota;
  Time expires_at;
  Time issued_at;
  Bytes issuer_key;
  Bytes signature;

  static constexpr auto JsonFields() {
    using C = Capability;
    return json::Fields(json::F("cap_id", &C::cap_id), json::F("service_id", &C::service_id),
                        json::F("grantee", &C::grantee), json::F("permissions", &C::permissions),
                        json::F("quota", &C::quota, json::kOmitEmpty), json::F("expires_at", &C::expires_at),
                        json::F("issued_at", &C::issued_at), json::F("issuer_key", &C::issuer_key),
                        json::F("signature", &C::signature));
  }
  friend bool operator==(const Capability&, const Capability&) = default;

  bool IsExpired(Time now) const { return now.After(expires_at); }
  bool HasPermission(std::string_view permission) const;
  // True while every limited quota dimension has room for one more unit.
  bool CheckQuota() const;
  // Field sizes, then the signature over SignedData with issuer_key. Does not
  // say whether the issuer is trusted: that is Store::Verify's job.
  Status Verify() const;
  std::string Marshal() const;
};

// The exact bytes an issuer signs.
std::string SignedData(const Capability& c);
Result<Capability> ParseCapability(std::string_view json);

// What an issuer grants.
struct Grant {
  std::string ServiceID;
  Bytes Grantee;  // 32-byte public key
  std::vector<std::string> Permissions;
  std::optional<Quota> Limits;  // used_* values are ignored
  Duration Validity{0};         // must be positive
};

class Store {
 public:
  explicit Store(const Clock& clock = SystemClock::Instance());

  // Creates, signs and keeps a capability. `signer` must sign with the
  // private key of `issuerKey`; a signature that does not verify is refused.
  Result<Capability> Issue(const Grant& grant, ByteView issuerKey, const SignFunc& signer);
  // Keeps a capability issued elsewhere once Verify accepts it.
  Status Add(const Capability& c, ByteView trustedIssuer);

  // Signature, issuer == trustedIssuer, not expired, not revoked.
  Status Verify(const Capability& c, ByteView trustedIssuer) const;
  // A held capability allows `grantee` to use `permission` now.
  Status Authorize(const std::string& capID, ByteView grantee, std::string_view permission) const;
  // Charges usage to a held capability's quota, all or nothing.
  Status UseQuota(const std::string& capID, const Usage& usage);

  std::optional<Capability> Get(const std::string& capID) const;
  size_t Count() const;

  // Revocation is remembered even for IDs the store does not hold, so a
  // token issued elsewhere cannot be added later.
  void Revoke(const std::string& capID);
  bool IsRevoked(const std::string& capID) const;

  // Drops every capability whose expiry has passed (and its revocation mark).
  void CleanExpired();

 private:
  Status checkUsableLocked(const Capability& c, Time now) const;

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Capability> capabilities_;  // guarded by mu_
  std::map<std::string, Time> revoked_;             // guarded by mu_; capability ID -> revocation time
};

}  // namespace vlm::cap
