#include "security/validator.h"

#include <cstdint>

namespace vlm::security {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Length in bytes of the valid UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Characters of UTF-8 text; each byte that starts no valid sequence counts as one.
size_t CharacterCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = Utf8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

struct HostPort {
  std::string_view host, port;
};

// The usual host:port split: the port follows the last colon; a host holding
// colons must be in square brackets, and brackets may appear nowhere else.
bool SplitHostPort(std::string_view hostport, HostPort& out) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    out.host = hostport.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    out.host = hostport.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return false;
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos) return false;
  if (hostport.find(']', noCloseFrom) != std::string_view::npos) return false;
  out.port = hostport.substr(colon + 1);
  return true;
}

}  // namespace

Status ValidateNodeID(std::string_view nodeID) {
  if (nodeID.empty() || nodeID.size() > MaxNodeIDLength) return Fail(ErrInvalidNodeID);
  for (char c : nodeID) {
    if (!IsHexDigit(c)) return Fail(ErrInvalidNodeID);
  }
  return {};
}

Status ValidateAddress(std::string_view addr) {
  if (addr.empty() || CharacterCount(addr) > MaxAddressLength) return Fail(ErrInvalidAddress);
  HostPort hp;
  if (!SplitHostPort(addr, hp) || hp.host.empty() || hp.port.empty()) return Fail(ErrInvalidAddress);
  return {};
}

Status ValidateName(std::string_view name) {
  if (name.empty() || name.size() > MaxNameLength) return Fail(ErrInvalidName);
  if (!IsValidUtf8(name)) return Fail(ErrInvalidUTF8);
  for (char c : name) {
    if (!IsNameChar(c)) return Fail(ErrInvalidName);
  }
  return {};
}

Status MessageValidator::Validate(int /*msgType*/, std::string_view from, ByteView fromKey, ByteView payload,
                                  ByteView signature) const {
  if (auto st = ValidateNodeID(from); !st) return st;
  if (fromKey.size() < MinPublicKeySize || fromKey.size() > MaxPublicKeySize) return Fail(ErrInvalidPublicKey);
  if (signature.size() < MinSignatureSize || signature.size() > MaxSignatureSize) return Fail(ErrInvalidSigSize);
  if (payload.size() > MaxPayloadSize) return Fail(ErrPayloadTooLarge);
  return {};
}

}  // namespace vlm::security
