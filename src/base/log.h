// The process logger: one line per call, written to standard error in one
// write, prefixed with the local date and time ("2006/01/02 15:04:05 ").
// Callers start the message with their component tag ("[NODE] ...").
//
// Never log a secret (private key, wallet password, PIN) and never log per
// datagram what a remote peer can trigger without bound.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vlm::log {

void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Tests may observe log lines; the sink sees the message without the prefix.
// Passing an empty function removes the sink. Lines still go to standard error.
using Sink = std::function<void(std::string_view)>;
void SetSink(Sink sink);

}  // namespace vlm::log

namespace vlm {
// "abcdef..." style shortening used in log lines and displays: at most `n`
// leading characters of an identifier.
inline std::string_view Shorten(std::string_view id, size_t n) { return id.substr(0, n); }
}  // namespace vlm
