/*
 * Gets an Ed25519 public key from a hardware device, by running an external tool or, for TPM, by
 * reading a file, and parses the result. Detection runs one info command and builds a
 * HardwareKeyInfo from its lines. Initialize dispatches on the device type to a reader and stores
 * the key only on success. Key text may be raw, hex or PEM, and the TPM file is opened with checks
 * against links, special files and oversized content. Sign always fails.
 */
#include "security/hwkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "security/tool_runner.h"

namespace vlm::security {
namespace {

constexpr size_t kEd25519KeySize = 32;
// Key files share the tool-output size cap.
constexpr size_t kMaxKeyFileSize = kMaxToolOutput;
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";
// DER SubjectPublicKeyInfo header of an Ed25519 key (RFC 8410); the key follows.
constexpr std::array<uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Accepts only text that begins with the BEGIN line, and ignores whatever follows END. The base64
// between them must decode to exactly the 12-byte prefix plus 32 key bytes, 44 in all, and only
// the last 32 are returned.
std::optional<Bytes> ParsePem(std::string_view text) {
  if (!StartsWith(text, kPemBegin)) return std::nullopt;
  const size_t end = text.find(kPemEnd);
  if (end == std::string_view::npos) return std::nullopt;
  auto der = Base64Decode(TrimSpace(text.substr(kPemBegin.size(), end - kPemBegin.size())));
  if (!der || der->size() != kEd25519SpkiPrefix.size() + kEd25519KeySize ||
      !std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der->begin())) {
    return std::nullopt;
  }
  return Bytes(der->begin() + kEd25519SpkiPrefix.size(), der->end());
}

// The file may have been put there by anyone who can write to the temporary
// directory: no links, no devices or pipes, bounded size, and its bytes are
// only ever parsed as a key.
Result<std::string> ReadUntrustedFile(const std::string& path) {
  // O_NOFOLLOW makes open fail on a symbolic link, and O_NONBLOCK keeps a pipe from blocking the
  // open. The checks below run fstat on the opened descriptor, so they judge the same object that
  // is then read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New("open " + path + ": " + std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::New("stat " + path + ": " + std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(path + " is not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileSize) return Fail(Error::New(path + " is too large"));
  // Reading stops at the size fstat reported, so a file that grows meanwhile stays bounded. A file
  // that shrinks ends at end of file, and the string is cut to what was read.
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("read " + path + ": " + std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<Bytes> ReadYubiKey() {
  // Slot 9a's public key is exported to standard output and parsed. Nothing is generated on the
  // device.
  auto out = RunTool("ykman", {"piv", "keys", "export", "9a", "-"});
  if (!out) return Fail("failed to export YubiKey public key from PIV slot 9a", out.error());
  return ParsePublicKey(*out);
}

Result<Bytes> ReadTrezor(const std::string& keyPath) {
  auto out = RunTool("trezorctl", {"get-public-node", "-n", keyPath});
  if (!out) return Fail("trezorctl failed", out.error());
  return ParsePublicKey(*out);
}

Result<Bytes> ReadTPM() {
  const std::string path = TPMKeyFilePath();
  // Generation runs only when no file exists at the path. An existing file, whoever wrote it, is
  // read as it is.
  if (!PathExists(path)) {
    auto out = RunTool("tpm2_createprimary", {"-C", "o", "-g", "sha256", "-G", "ecc", "-c", path});
    if (!out) return Fail("TPM key generation failed", out.error());
  }
  auto text = ReadUntrustedFile(path);
  if (!text) return Fail(text.error());
  return ParsePublicKey(*text);
}

}  // namespace

std::string_view HardwareKeyTypeName(HardwareKeyType type) {
  switch (type) {
    case HWKeyYubiKey: return "YubiKey";
    case HWKeyLedger: return "Ledger";
    case HWKeyTrezor: return "Trezor";
    case HWKeyTPM: return "TPM";
    case HWKeyPKCS11: return "PKCS#11";
    default: return "None";
  }
}

Result<Bytes> ParsePublicKey(std::string_view output) {
  // Order matters here. Output of exactly 32 bytes is taken raw before any trimming, so a
  // 32-character line is never read as hex. Next, 64 hex digits, with or without surrounding white
  // space, decode to 32 bytes.
  if (output.size() == kEd25519KeySize) return Bytes(output.begin(), output.end());
  const std::string_view trimmed = TrimSpace(output);
  if (auto hex = HexDecode(trimmed); hex && hex->size() == kEd25519KeySize) return std::move(*hex);
  if (auto pem = ParsePem(trimmed)) return std::move(*pem);
  return Fail(ErrUnparsablePublicKey);
}

HardwareKeyInfo ParseYubiKeyInfo(std::string_view output) {
  HardwareKeyInfo info;
  info.Type = HWKeyYubiKey;
  info.Name = "YubiKey";
  info.Capabilities = {"PIV", "FIDO2", "OTP"};
  info.NeedsPIN = true;
  info.NeedsTouch = true;
  // Each line's value is the trimmed text between its first and second colon, and labels are
  // matched anywhere in the line. For example, "Firmware version: 5.4.3" gives 5.4.3. A later
  // matching line overwrites an earlier one, and lines without a colon are skipped.
  while (!output.empty()) {
    const size_t eol = output.find('\n');
    const std::string_view line = output.substr(0, eol);
    output = eol == std::string_view::npos ? std::string_view() : output.substr(eol + 1);
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    const std::string value(TrimSpace(line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                               : second - first - 1)));
    if (Contains(line, "Serial number:")) info.Serial = value;
    if (Contains(line, "Device type:")) info.Name = value;
    if (Contains(line, "Firmware version:")) info.Version = value;
  }
  return info;
}

std::string TPMKeyFilePath() {
  const char* tmp = std::getenv("TMPDIR");
  return JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", std::string(kTPMKeyFileName));
}

void HardwareKeyManager::SetKeyPath(std::string path) {
  std::unique_lock lock(mu_);
  keyPath_ = std::move(path);
}

std::vector<HardwareKeyInfo> HardwareKeyManager::DetectHardwareKeys() {
  auto out = RunTool("ykman", {"info"});
  // Any failure from RunTool yields an empty list.
  if (!out) return {};
  return {ParseYubiKeyInfo(*out)};
}

Result<Bytes> HardwareKeyManager::ReadPublicKey(const HardwareKeyInfo& keyInfo, const std::string& keyPath) const {
  switch (keyInfo.Type) {
    case HWKeyYubiKey: return ReadYubiKey();
    // HWKeyLedger always fails here. HWKeyPKCS11, HWKeyNone and unknown values fall to the default
    // error.
    case HWKeyLedger: return Fail(ErrLedgerAppRequired);
    case HWKeyTrezor: return ReadTrezor(keyPath);
    case HWKeyTPM: return ReadTPM();
    default: return Fail(ErrUnsupportedDevice);
  }
}

Status HardwareKeyManager::Initialize(const HardwareKeyInfo& keyInfo) {
  // initMu_ spans the whole call so that two initialisations cannot interleave their stores. The
  // old key is cleared first, so IsInitialized is false while the tool runs. If reading fails, the
  // new device stays recorded with no key.
  std::lock_guard init(initMu_);
  std::string keyPath;
  {
    std::unique_lock lock(mu_);
    detected_ = keyInfo;
    publicKey_.clear();
    initialized_ = false;
    keyPath = keyPath_;
  }
  auto key = ReadPublicKey(keyInfo, keyPath);
  if (!key) return Fail(key.error());
  std::unique_lock lock(mu_);
  publicKey_ = std::move(*key);
  initialized_ = true;
  return {};
}

bool HardwareKeyManager::IsInitialized() const {
  std::shared_lock lock(mu_);
  return initialized_;
}

std::optional<HardwareKeyInfo> HardwareKeyManager::Detected() const {
  std::shared_lock lock(mu_);
  return detected_;
}

Bytes HardwareKeyManager::PublicKey() const {
  std::shared_lock lock(mu_);
  return publicKey_;
}

Result<Bytes> HardwareKeyManager::Sign(ByteView /*data*/) const {
  // The check only picks which error is returned; both paths fail.
  if (!IsInitialized()) return Fail(ErrHardwareKeyNotInitialized);
  return Fail(ErrHardwareSigningUnsupported);
}

void HardwareKeyManager::SetTouchCallback(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  onTouchRequest_ = std::move(callback);
}

}  // namespace vlm::security
