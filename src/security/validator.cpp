/*
 * Checks the shape of identifiers, addresses, names and signed-message fields against the size
 * limits in the header, returning the first failing error. Nothing here parses keys or signatures
 * or resolves addresses.
 */
#include "security/validator.h"

#include <cstdint>

#include "base/strings.h"

namespace vlm::security {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Length is counted in bytes; any character outside 0-9, a-f, A-F fails.
Status ValidateNodeID(std::string_view nodeID) {
  if (nodeID.empty() || nodeID.size() > MaxNodeIDLength) return Fail(ErrInvalidNodeID);
  for (char c : nodeID) {
    if (!IsHexDigit(c)) return Fail(ErrInvalidNodeID);
  }
  return {};
}

Status ValidateAddress(std::string_view addr) {
  // Unlike the other checks, the limit counts characters (runes), not bytes.
  if (addr.empty() || RuneCount(addr) > MaxAddressLength) return Fail(ErrInvalidAddress);
  auto hp = SplitHostPort(addr);
  if (!hp || hp->host.empty() || hp->port.empty()) return Fail(ErrInvalidAddress);
  return {};
}

Status ValidateName(std::string_view name) {
  if (name.empty() || name.size() > MaxNameLength) return Fail(ErrInvalidName);
  // Malformed UTF-8 reports ErrInvalidUTF8; well-formed non-ASCII such as "café" still fails below
  // with ErrInvalidName, since only ASCII name characters pass.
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
