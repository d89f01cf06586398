// The cryptographic random source.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace vlm {

Bytes RandomBytes(size_t n);
// 8 random bytes read as a big-endian unsigned integer.
uint64_t RandomUint64();
// 16 random bytes as 32 lower-case hex characters: the identifier form used
// for messages, listings, escrows and gossip message IDs.
std::string RandomID();

}  // namespace vlm
