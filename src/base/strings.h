// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlm {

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
