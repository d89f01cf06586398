/*
 * UTF-8 and ASCII text helpers built on Utf8SequenceLength, which validates one sequence at a
 * given offset. DecodeRune and ForEachRune use it to walk code points, handing each invalid byte
 * to a separate path. TrimSpace, ToLowerUnicode and TerminalSafe build on that walk, and
 * validation, counting, comparison and splitting helpers sit alongside. Invalid bytes are handled
 * one at a time, each being copied, counted or replaced.
 */
#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

namespace vlm {
namespace {

// Decodes one UTF-8 code point; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  // Utf8SequenceLength has already checked every continuation byte, so bits(k) reads only inside
  // s; on n == 0, cp is left as it was.
  const size_t n = Utf8SequenceLength(s, i);
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  switch (n) {
    case 1: cp = b0; break;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1); break;
    case 3: cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2); break;
    case 4: cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3); break;
    default: break;
  }
  return n;
}

// Picks the one- to four-byte form from the size of the value.
void EncodeRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

locale_t Utf8Locale() {
  static const locale_t loc = [] {
    // Falls back to the plain C locale when C.UTF-8 is unavailable; the locale is created once and
    // kept for the process.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// Calls valid(cp, bytes) for each code point and invalid(byte) for each byte
// that does not start a valid UTF-8 sequence.
template <class Valid, class Invalid>
void ForEachRune(std::string_view s, Valid valid, Invalid invalid) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      invalid(s[i++]);
      continue;
    }
    valid(cp, s.substr(i, n));
    i += n;
  }
}

// Covers ASCII white space, 0x85, 0xA0, the listed Unicode spaces and U+2028/U+2029; the default
// branch adds U+2000 to U+200A.
bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char AsciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Precondition: i < s.size(). cont bounds-checks the following bytes, so a sequence cut off at
  // the end returns 0.
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) return 1;
  // Leads C0 and C1, the continuation bytes 80 to BF and leads from F5 up all fall through to
  // return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    // Example: E0 80 80 would spell U+0000 in three bytes and is rejected here.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = Utf8SequenceLength(s, i);
    // An invalid byte counts as one rune, so "a\xFFb" counts 3.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

// Only A to Z fold, so every other byte, including all non-ASCII ones, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  }
  return true;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  static const Error kMissingPort = Error::New("missing port in address");
  static const Error kTooManyColons = Error::New("too many colons in address");
  static const Error kBadBrackets = Error::New("misplaced brackets in address");
  // The last colon splits off the port, so an IPv6 host must be bracketed.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(kMissingPort);
  size_t noOpenFrom = 0, noCloseFrom = 0;
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(kBadBrackets);
    // Examples: "[::1]:80" gives host ::1 and port 80; "[::1]" fails with missing port;
    // "[::1]x:80" fails with misplaced brackets.
    if (end + 1 != colon) return Fail(end + 1 == address.size() ? kMissingPort : kBadBrackets);
    host = address.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = address.substr(0, colon);
    // Example: "::1:80" fails here because the host part "::1" still holds a colon.
    if (host.find(':') != std::string_view::npos) return Fail(kTooManyColons);
  }
  // No bracket may appear outside the accepted pair, so an unbracketed address containing any
  // bracket fails.
  if (address.find('[', noOpenFrom) != std::string_view::npos ||
      address.find(']', noCloseFrom) != std::string_view::npos) {
    return Fail(kBadBrackets);
  }
  // The port is taken as written and may be empty, as in "host:".
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string_view TrimSpace(std::string_view s) {
  // Leading side.
  while (!s.empty()) {
    char32_t cp = 0;
    const size_t n = DecodeRune(s, 0, cp);
    if (n == 0 || !IsSpaceRune(cp)) break;
    s.remove_prefix(n);
  }
  // Trailing side: step back over continuation bytes to the start of a rune.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const size_t n = DecodeRune(s, start, cp);
    // Trimming stops at an invalid byte, or when the sequence found does not end exactly at the
    // end of s.
    if (n == 0 || start + n != s.size() || !IsSpaceRune(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> SplitAndTrim(std::string_view s, char sep) {
  std::vector<std::string> out;
  // An empty input yields no fields, while "a, b," yields "a", "b" and "", since each separator
  // starts a new field.
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    out.emplace_back(TrimSpace(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start)));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(
      s,
      [&](char32_t cp, std::string_view) {
        // Each code point is lower-cased through towlower_l in the UTF-8 locale; invalid bytes
        // pass through untouched.
        EncodeRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), Utf8Locale())));
      },
      [&](char byte) { out += byte; });
  return out;
}

std::string TerminalSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  ForEachRune(
      s,
      [&](char32_t cp, std::string_view bytes) {
        // Tab and newline stay; other C0 controls, DEL and U+0080 to U+009F become \x plus two hex
        // digits of the code point, so ESC becomes \x1b.
        const bool control = (cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        if (!control) {
          out.append(bytes);
          return;
        }
        out += "\\x";
        out += kHex[(cp >> 4) & 0xF];
        out += kHex[cp & 0xF];
      },
      [&](char) { out += "\xEF\xBF\xBD"; });
  return out;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// substr clamps to the length of s, so a prefix longer than s compares unequal without reading out
// of range.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace vlm
