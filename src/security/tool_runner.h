// Runs a device vendor's command-line tool and captures what it prints. No
// shell is involved: the program is looked up on PATH and gets exactly the
// given arguments. Its standard input and standard error are /dev/null, so a
// tool can never sit waiting for a PIN typed at the daemon's terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace vlm::security {

inline constexpr std::chrono::milliseconds kToolTimeLimit = std::chrono::seconds(10);
inline constexpr size_t kMaxToolOutput = size_t{1} << 20;

// The tool's standard output when it exits with status 0. Errors: the program
// cannot be started, exits non-zero ("exit status N") or by a signal, prints
// more than `maxOutput` bytes, or runs longer than `timeLimit` (then it and
// everything it started are killed).
Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeLimit = kToolTimeLimit,
                            size_t maxOutput = kMaxToolOutput);

}  // namespace vlm::security
