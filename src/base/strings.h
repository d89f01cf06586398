// Small text helpers shared by several modules.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vlm {

// ---- UTF-8 ----

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF
// are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);
bool IsValidUtf8(std::string_view s);
// Characters in `s`, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// ---- ASCII case ----

std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// ---- maps keyed by text, looked up by string_view without a copy ----

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// ---- addresses ----

struct HostPort {
  std::string host;
  std::string port;
};
// The usual host:port split: the port follows the last colon; a host holding
// colons must be in square brackets, and brackets may appear nowhere else.
// Either part may be empty; the colon must be there.
Result<HostPort> SplitHostPort(std::string_view address);

// ---- text ----

// Trims ASCII and Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at every `sep`, trimming each piece; an empty input gives no pieces.
std::vector<std::string> SplitAndTrim(std::string_view s, char sep);
// Unicode lower-case mapping of UTF-8 text (invalid bytes kept as they are).
std::string ToLowerUnicode(std::string_view s);
// Text from other nodes made safe to print on a terminal: control characters
// (C0 except tab and newline, DEL, C1) are shown as \xNN escapes so they cannot
// move the cursor, rewrite the screen or set the window title; invalid UTF-8
// bytes become U+FFFD.
std::string TerminalSafe(std::string_view s);
bool Contains(std::string_view haystack, std::string_view needle);
bool StartsWith(std::string_view s, std::string_view prefix);

}  // namespace vlm
