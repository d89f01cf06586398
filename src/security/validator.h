// Shape checks on what peers and users hand us, done before any signature
// work: identity fields, payload size, addresses and names.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vlm::security {

inline constexpr size_t MaxMessageSize = 65536;
inline constexpr size_t MaxPayloadSize = 32768;
inline constexpr size_t MaxNodeIDLength = 128;
inline constexpr size_t MaxNameLength = 64;
inline constexpr size_t MaxAddressLength = 256;
inline constexpr size_t MinPublicKeySize = 32;
inline constexpr size_t MaxPublicKeySize = 32;
inline constexpr size_t MinSignatureSize = 64;
inline constexpr size_t MaxSignatureSize = 64;
inline constexpr size_t MaxPeersPerMessage = 100;

inline const Error ErrInvalidNodeID = Error::New("invalid node ID format");
inline const Error ErrInvalidPublicKey = Error::New("invalid public key size");
inline const Error ErrInvalidSigSize = Error::New("invalid signature size");
inline const Error ErrPayloadTooLarge = Error::New("payload exceeds size limit");
inline const Error ErrInvalidAddress = Error::New("invalid network address");
inline const Error ErrInvalidName = Error::New("invalid name format");
inline const Error ErrInvalidUTF8 = Error::New("invalid UTF-8 encoding");

// 1 to 128 hexadecimal digits of either case.
Status ValidateNodeID(std::string_view nodeID);
// 1 to 256 characters forming host:port ("[v6]:port" for IPv6) with both
// parts non-empty; nothing is resolved.
Status ValidateAddress(std::string_view addr);
// 1 to 64 bytes of valid UTF-8 made only of A-Z a-z 0-9 _ -.
Status ValidateName(std::string_view name);

class MessageValidator {
 public:
  explicit MessageValidator(size_t maxSize) : maxSize_(maxSize) {}

  // The first failing check in this order: node ID, key size (32), signature
  // size (64), payload size. The message type is not examined.
  Status Validate(int msgType, std::string_view from, ByteView fromKey, ByteView payload, ByteView signature) const;
  size_t MaxSize() const { return maxSize_; }

 private:
  const size_t maxSize_;
};

}  // namespace vlm::security
