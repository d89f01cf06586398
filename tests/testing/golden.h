// Access to the byte-exact golden vectors (fixed-seed identity, signing texts,
// float and time forms, proof-of-work targets) shared by every module's tests.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json_value.h"

namespace vlm::testing {

// The parsed golden vector file; aborts the test binary if it is missing.
const json::Document& Golden();
// golden["a"]["b"]... ; strings only.
std::string GoldenString(std::initializer_list<std::string_view> path);
Bytes GoldenHex(std::initializer_list<std::string_view> path);
// The fixed-seed private key (64 bytes) and public key (32 bytes).
Bytes GoldenPrivateKey();
Bytes GoldenPublicKey();

}  // namespace vlm::testing
