/*
 * Loads the golden signing vectors once from the source tree and looks up string fields by key
 * path. A missing file, a parse failure or a missing key aborts the test binary. GoldenHex and the
 * key helpers decode hex strings from the same document.
 */
#include "testing/golden.h"

#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace vlm::testing {

const json::Document& Golden() {
  // The function-local static parses the file on first use only, and C++ makes that initialisation
  // thread-safe.
  static const json::Document doc = [] {
    auto text = ReadFile(std::string(VLM_SOURCE_DIR) + "/tests/golden/signing.json");
    if (!text) {
      std::fprintf(stderr, "golden vectors: %s\n", text.error().text().c_str());
      std::abort();
    }
    auto parsed = json::Document::Parse(*text);
    if (!parsed) std::abort();
    return std::move(*parsed);
  }();
  return doc;
}

std::string GoldenString(std::initializer_list<std::string_view> path) {
  // Each key in the path descends one level, so {"identity", "public_key_hex"} reads
  // root.identity.public_key_hex.
  json::Value v = Golden().root();
  for (std::string_view key : path) {
    auto next = v.Find(key);
    if (!next) {
      std::fprintf(stderr, "golden vectors: no key %.*s\n", static_cast<int>(key.size()), key.data());
      std::abort();
    }
    v = *next;
  }
  return std::string(v.GetString());
}

Bytes GoldenHex(std::initializer_list<std::string_view> path) {
  return HexDecode(GoldenString(path)).value();
}

Bytes GoldenPrivateKey() { return GoldenHex({"identity", "private_key_hex"}); }
Bytes GoldenPublicKey() { return GoldenHex({"identity", "public_key_hex"}); }

}  // namespace vlm::testing
