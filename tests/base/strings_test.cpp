/*
 * Checks the text helpers: trimming also removes Unicode spaces, splitting keeps an empty final
 * field, lowercasing leaves invalid bytes unchanged, and TerminalSafe writes escape and C1 control
 * bytes as \x escapes while keeping tab and newline.
 */
#include <gtest/gtest.h>

#include "base/strings.h"

namespace vlm {
namespace {

TEST(StringsTest, TrimAndSplit) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(SplitAndTrim(" a:1 , b:2 ,", ','), (std::vector<std::string>{"a:1", "b:2", ""}));
  EXPECT_TRUE(SplitAndTrim("", ',').empty());
}

TEST(StringsTest, UnicodeLowerCase) {
  EXPECT_EQ(ToLowerUnicode("ÄBC Δ ЖЁ"), "äbc δ жё");
  EXPECT_EQ(ToLowerUnicode("A\xff"), "a\xff");
}

TEST(StringsTest, TerminalSafeDefusesControlSequences) {
  EXPECT_EQ(TerminalSafe("esc \x1b]0;TITLE\x07\x1b[31mred"), "esc \\x1b]0;TITLE\\x07\\x1b[31mred");
  EXPECT_EQ(TerminalSafe("a\tb\nc\rd\x7f"), "a\tb\nc\\x0dd\\x7f");
  EXPECT_EQ(TerminalSafe("\xC2\x9B" "csi \xff \xE6\x97\xA5"), "\\x9bcsi \xEF\xBF\xBD \xE6\x97\xA5");
}

}  // namespace
}  // namespace vlm
