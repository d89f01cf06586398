/*
 * Converts bytes to and from lower-case hex and padded standard base64. The encoders index fixed
 * alphabets by 4-bit or 6-bit groups. The decoders map characters back through HexValue or a
 * 256-entry table built at compile time, and fail with a shared error on bad input.
 */
#include "base/bytes.h"

#include <array>

namespace vlm {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the digit's value, or -1 for any non-hex character, which HexDecode turns into an error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte maps to -1 except the 64 alphabet characters, which map to their index; '=' stays -1
// and the decoder handles it separately.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kBase64Table = MakeBase64Table();

}  // namespace

std::string HexEncode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // High nibble first, so 0xA7 becomes "a7".
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  static const Error kOdd = Error::New("odd length hex string");
  static const Error kBad = Error::New("invalid hex digit");
  if (text.size() % 2 != 0) return Fail(kOdd);
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(kBad);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool IsLowerHexOf(std::string_view text, ByteView data) {
  if (text.size() != data.size() * 2) return false;
  for (size_t i = 0; i < data.size(); ++i) {
    if (text[2 * i] != kHexDigits[data[i] >> 4] || text[2 * i + 1] != kHexDigits[data[i] & 0x0f]) return false;
  }
  return true;
}

std::string Base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each group of three bytes packs into 24 bits and comes out as four 6-bit indices.
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // One or two trailing bytes get padding: "Ma" gives v = 0x4D6100, indices 19, 22 and 4, so
  // "TWE="; a single byte gives two characters plus "==".
  if (const size_t rest = data.size() - i; rest > 0) {
    const uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  static const Error kBad = Error::New("illegal base64 data");
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Line breaks are dropped before the length check, so wrapped input still decodes.
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return Fail(kBad);
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      // Padding counts only in the last group at its third or fourth position, and shifts in empty
      // bits so v stays aligned.
      if (c == '=' && last && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const int8_t d = kBase64Table[static_cast<uint8_t>(c)];
      // Once padding has begun, any later real character fails, so "TW=E" is rejected.
      if (d < 0 || pad > 0) return Fail(kBad);
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    // Two pad characters keep one byte, one keeps two, and none keeps all three.
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace vlm
