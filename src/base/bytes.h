// Byte strings and their text forms (lower-case hex, standard base64 with padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vlm {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string HexEncode(ByteView data);
// Accepts upper- and lower-case digits; odd lengths and other characters fail.
Result<Bytes> HexDecode(std::string_view text);
// True when `text` is exactly the lower-case hex form of `data`.
bool IsLowerHexOf(std::string_view text, ByteView data);

std::string Base64Encode(ByteView data);
// Standard alphabet with padding; CR and LF are ignored as most decoders do.
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace vlm
