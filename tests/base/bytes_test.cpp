/*
 * Checks the byte helpers. Hex encoding writes lowercase, while decoding accepts either case.
 * Base64 round-trips random inputs of every length from 0 to 39 and refuses malformed text. Random
 * identifiers are 32 lowercase hex characters.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/random.h"

namespace vlm {
namespace {

TEST(BytesTest, HexForms) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value(), (Bytes{0x00, 0xab, 0xff}));
  // An odd number of digits cannot form whole bytes, so decoding fails; "zz" fails because it has
  // no hex digits.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_TRUE(IsLowerHexOf("00abff", Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(IsLowerHexOf("00ABFF", Bytes{0x00, 0xab, 0xff}));
}

TEST(BytesTest, Base64RoundTripsAndRefusesGarbage) {
  for (size_t n = 0; n < 40; ++n) {
    const Bytes data = RandomBytes(n);
    EXPECT_EQ(Base64Decode(Base64Encode(data)).value(), data);
  }
  // Four input bytes are one full three-byte group plus one leftover byte, so the output is 8
  // characters ending in two '=' pads; the six-byte quoted form fills two groups exactly and needs
  // none.
  EXPECT_EQ(Base64Encode(ToBytes("ping")), "cGluZw==");
  EXPECT_EQ(Base64Encode(ToBytes("\"ping\"")), "InBpbmci");
  for (const char* bad : {"a", "abc", "ab=c", "a===", "@@@@", "cGluZw=", "cG==Zw=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(RandomTest, IdentifierForm) {
  for (int i = 0; i < 100; ++i) {
    const std::string id = RandomID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(RandomUint64(), RandomUint64());
}

}  // namespace
}  // namespace vlm
