/*
 * Table tests for the security validators: MessageValidator's checks on sender ID, public key
 * size, signature size and payload size, ValidateAddress's host:port shape and length,
 * ValidateName's length, UTF-8 and character rules, and ValidateNodeID's messages. Several rows
 * carry more than one fault to pin down which check fires first. Error texts are compared exactly.
 */
#include "security/validator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vlm::security {
namespace {

// Turns a Status into its error, or nullopt on success, so each row compares one optional value.
std::optional<Error> ErrorOf(const Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

TEST(MessageValidatorTest, ChecksInOrder) {
  // The rows treat MaxMessageSize as 32768 bytes: a payload of that size passes and one byte more
  // fails.
  const MessageValidator v(MaxMessageSize);
  const std::string id(64, 'a');
  const Bytes key(32, 1), sig(64, 2), payload(100, 3);
  struct Case {
    const char* name;
    std::string from;
    size_t keySize, sigSize, payloadSize;
    std::optional<Error> want;
  };
  // The rows with several faults fix the order of checks: node ID first, then a 32-byte public
  // key, then a 64-byte signature, then payload size. An ID of 128 upper-case hex digits with an
  // empty payload is accepted, while 129 digits is rejected.
  const Case cases[] = {
      {"valid", id, 32, 64, 100, std::nullopt},
      {"upper-case hex, 128 digits", std::string(128, 'F'), 32, 64, 0, std::nullopt},
      {"129 digits", std::string(129, 'a'), 32, 64, 100, ErrInvalidNodeID},
      {"empty from", "", 32, 64, 100, ErrInvalidNodeID},
      {"not hex", std::string(63, 'a') + "g", 32, 64, 100, ErrInvalidNodeID},
      {"bad from before bad key", "", 31, 63, 40000, ErrInvalidNodeID},
      {"31-byte key with bad signature", id, 31, 10, 100, ErrInvalidPublicKey},
      {"33-byte key", id, 33, 64, 100, ErrInvalidPublicKey},
      {"63-byte signature", id, 32, 63, 100, ErrInvalidSigSize},
      {"65-byte signature, big payload", id, 32, 65, 40000, ErrInvalidSigSize},
      {"payload at limit", id, 32, 64, 32768, std::nullopt},
      {"payload over limit", id, 32, 64, 32769, ErrPayloadTooLarge},
  };
  for (const auto& c : cases) {
    const Bytes k(c.keySize, 1), s(c.sigSize, 2), p(c.payloadSize, 3);
    // Fresh buffers of each row's sizes are built, so only their lengths vary. The first argument,
    // 8, is the same in every row.
    EXPECT_EQ(ErrorOf(v.Validate(8, c.from, k, p, s)), c.want) << c.name;
  }
  EXPECT_EQ(v.Validate(1, "", key, payload, sig).error().text(), "invalid node ID format");
  EXPECT_EQ(v.Validate(1, id, Bytes(31), payload, Bytes(1)).error().text(), "invalid public key size");
  EXPECT_EQ(v.Validate(1, id, key, Bytes(32769), sig).error().text(), "payload exceeds size limit");
}

TEST(ValidateAddressTest, HostColonPort) {
  struct Case {
    std::string addr;
    bool ok;
  };
  // An accepted address is a bracketed IPv6 host (a zone is allowed) or a colon-free name or IPv4
  // host, then exactly one colon and a non-empty port. Length is counted in characters, not bytes:
  // 251 letters plus ":4242" make 256 and pass, and the 200 two-byte characters plus ":1" make 202
  // characters (402 bytes) and also pass.
  const Case cases[] = {
      {"127.0.0.1:4242", true},
      {"[::1]:80", true},
      {"[fe80::1%eth0]:4242", true},
      {"bootstrap.example:4242", true},
      {"host:http", true},  // the port is not examined
      {"::1", false},
      {"[::1]", false},
      {"[::1]80", false},
      {"[::1]:80:90", false},
      {"::1:80", false},
      {"a:b:c", false},
      {"host", false},
      {"host:", false},
      {":4242", false},
      {"[]:80", false},
      {"[host]x:80", false},
      {"ho[st:80", false},
      {"host]:80", false},
      {"", false},
      {std::string(251, 'h') + ":4242", true},   // 256 characters
      {std::string(252, 'h') + ":4242", false},  // 257
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // 200 characters, 400 bytes
         return s + ":1";
       }(),
       true},
  };
  // Every rejected address must report ErrInvalidAddress specifically, not some other error.
  for (const auto& c : cases) {
    auto st = ValidateAddress(c.addr);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.addr;
    if (!st) {
      EXPECT_EQ(st.error(), ErrInvalidAddress);
    }
  }
}

TEST(ValidateNameTest, LengthThenUtf8ThenCharacters) {
  struct Case {
    std::string name;
    std::optional<Error> want;
  };
  // Length is checked before encoding: 65 bytes of 0xff give ErrInvalidName, not ErrInvalidUTF8.
  // Names of 1 to 64 characters made of letters, digits, '_' and '-' pass, while a space, '.' or a
  // valid é is rejected.
  const Case cases[] = {
      {"alice_01-X", std::nullopt},
      {std::string(64, 'n'), std::nullopt},
      {"", ErrInvalidName},
      {std::string(65, 'n'), ErrInvalidName},
      {"bad name", ErrInvalidName},
      {"dot.vlm", ErrInvalidName},
      {"caf\xc3\xa9", ErrInvalidName},  // valid UTF-8, not an allowed character
      {"bad\xff", ErrInvalidUTF8},
      {"\xc0\xaf", ErrInvalidUTF8},      // overlong
      {"\xed\xa0\x80", ErrInvalidUTF8},  // surrogate
      {"\xe2\x82", ErrInvalidUTF8},      // truncated
      {std::string(65, '\xff'), ErrInvalidName},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ValidateName(c.name)), c.want) << c.name;
  EXPECT_EQ(ValidateName("\xff").error().text(), "invalid UTF-8 encoding");
  EXPECT_EQ(ValidateName("").error().text(), "invalid name format");
}

TEST(ValidateNodeIDTest, Errors) {
  // Mixed-case hex passes, and this 22-digit ID shows ValidateNodeID alone requires no fixed
  // length.
  EXPECT_TRUE(ValidateNodeID("0123456789abcdefABCDEF"));
  EXPECT_EQ(ValidateNodeID("xyz").error().text(), "invalid node ID format");
}

}  // namespace
}  // namespace vlm::security
