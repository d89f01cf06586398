/*
 * Draws bytes from libsodium after crypto::Init; RandomUint64 folds eight bytes big-endian, first
 * byte highest.
 */
#include "base/random.h"

#include <sodium.h>

#include "base/crypto.h"

namespace vlm {

Bytes RandomBytes(size_t n) {
  crypto::Init();
  Bytes out(n);
  // A zero length skips the libsodium call.
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

uint64_t RandomUint64() {
  crypto::Init();
  uint8_t b[8];
  randombytes_buf(b, sizeof b);
  uint64_t v = 0;
  for (uint8_t byte : b) v = v << 8 | byte;
  return v;
}

std::string RandomID() { return HexEncode(RandomBytes(16)); }

}  // namespace vlm
