// Hardware security devices. At start the node looks for a YubiKey through
// the vendor's `ykman` tool and, when one is present, reads its Ed25519
// public key. The device never signs what the node sends; finding one only
// shows in the log. The other device kinds have key-reading routines that
// detection never selects.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vlm::security {

enum HardwareKeyType : int {
  HWKeyNone = 0,
  HWKeyYubiKey = 1,
  HWKeyLedger = 2,
  HWKeyTrezor = 3,
  HWKeyTPM = 4,
  HWKeyPKCS11 = 5,
};

// "None", "YubiKey", "Ledger", "Trezor", "TPM", "PKCS#11"; "None" for any other value.
std::string_view HardwareKeyTypeName(HardwareKeyType type);

struct HardwareKeyInfo {
  HardwareKeyType Type = HWKeyNone;
  std::string Name;
  std::string Serial;
  std::string Manufacturer;
  std::string Version;
  std::vector<std::string> Capabilities;
  bool IsLocked = false;
  bool NeedsPIN = false;
  bool NeedsTouch = false;
};

inline const Error ErrUnsupportedDevice = Error::New("unsupported hardware device");
inline const Error ErrUnparsablePublicKey = Error::New("unable to parse public key");
inline const Error ErrLedgerAppRequired = Error::New("Ledger Ed25519 app required - install via Ledger Live");
inline const Error ErrHardwareKeyNotInitialized = Error::New("hardware key not initialized");
inline const Error ErrHardwareSigningUnsupported = Error::New("signing with a hardware key is not supported");

// The derivation path the node reads a Trezor key from.
inline constexpr std::string_view kDefaultHardwareKeyPath = "m/44'/607'/0'/0'/0'";
// Read from the system's temporary directory ($TMPDIR, else /tmp).
inline constexpr std::string_view kTPMKeyFileName = "velmoran-tpm-key.pub";

// A public key from tool output: exactly 32 bytes as they stand; or, after
// trimming white space, 64 hexadecimal digits; or a PEM "PUBLIC KEY" block
// holding an Ed25519 key. Anything else is ErrUnparsablePublicKey.
Result<Bytes> ParsePublicKey(std::string_view output);

// The record detection returns for the output of `ykman info`.
HardwareKeyInfo ParseYubiKeyInfo(std::string_view output);

// The TPM key file's full path.
std::string TPMKeyFilePath();

class HardwareKeyManager {
 public:
  HardwareKeyManager() = default;

  void SetKeyPath(std::string path);
  // Runs `ykman info`; one YubiKey record when it succeeds, none otherwise.
  std::vector<HardwareKeyInfo> DetectHardwareKeys();
  // Reads the device's public key; on success the manager is initialised with
  // it. A YubiKey whose slot 9a holds no exportable key is an error: no key
  // is ever generated on the device, since that would replace one the user
  // may rely on.
  Status Initialize(const HardwareKeyInfo& keyInfo);
  bool IsInitialized() const;
  std::optional<HardwareKeyInfo> Detected() const;
  Bytes PublicKey() const;

  // Signing through a device is not available: envelopes and records are
  // signed with the node's own identity.
  Result<Bytes> Sign(ByteView data) const;
  void SetTouchCallback(std::function<void()> callback);

 private:
  Result<Bytes> ReadPublicKey(const HardwareKeyInfo& keyInfo, const std::string& keyPath) const;

  // Serialises Initialize calls so a device and its key are stored together;
  // taken before mu_, and held while the vendor tool runs (mu_ is not).
  std::mutex initMu_;
  mutable std::shared_mutex mu_;
  std::optional<HardwareKeyInfo> detected_;  // guarded by mu_
  Bytes publicKey_;                          // guarded by mu_
  std::string keyPath_;                      // guarded by mu_
  bool initialized_ = false;                 // guarded by mu_
  std::function<void()> onTouchRequest_;     // guarded by mu_
};

}  // namespace vlm::security
