// The release this daemon was built from; the updater compares release tags
// with it and the status pages show it.
#pragma once

#include <string_view>

namespace vlm {
inline constexpr std::string_view kVersion = "v0.1.26";
}  // namespace vlm
