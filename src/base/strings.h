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
bool Contains(std::string_view haystack, std::string_view needle);
bool StartsWith(std::string_view s, std::string_view prefix);

}  // namespace vlm
