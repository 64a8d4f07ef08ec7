/*
 * Pins the exact output of Sprintf, Quote and QuoteRune: verbs, then widths and flags, then tables
 * of escapes. Expected texts are C++ literals themselves, so "\\t" there means a backslash
 * followed by t.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace kpz::base {
namespace {

TEST(FormatTest, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d %v%%", "a", 42, true), "a=42 true%");
  EXPECT_EQ(Sprintf("%q", "x\"y"), "\"x\\\"y\"");
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("%x", 255), "ff");
  // 0600 is an octal literal, 384 in decimal, so "600" proves the base.
  EXPECT_EQ(Sprintf("%o", 0600), "600");
  EXPECT_EQ(Sprintf("%v %v %v", 2.5, 0.1, 1e21), "2.5 0.1 1e+21");
  EXPECT_EQ(Sprintf("%v", std::chrono::nanoseconds(std::chrono::seconds(90))), "1m30s");
}

TEST(FormatTest, WidthAndFlags) {
  EXPECT_EQ(Sprintf("%02x", 1), "01");
  EXPECT_EQ(Sprintf("%08x-%04x", 0xbeef, 0x2a), "0000beef-002a");
  EXPECT_EQ(Sprintf("PT%d.%03dS", 60, 5), "PT60.005S");
  EXPECT_EQ(Sprintf("%03d", -7), "-07");
  EXPECT_EQ(Sprintf("[%5s][%-5s]", "ab", "ab"), "[   ab][ab   ]");
  EXPECT_EQ(Sprintf("%02x", 0x1234), "1234");  // a width is a minimum
  EXPECT_EQ(Sprintf("100%% of %d", 3), "100% of 3");
}

// The last three inputs are valid UTF-8 for U+0085, U+2028 and U+E0001, which are not printable,
// so they are escaped as runes; the lone 0xff does not decode and is escaped as a byte.
TEST(FormatTest, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatTest, QuoteRuneLikeGo) {
  struct Case {
    char32_t in;
    std::string want;
  } cases[] = {
      {U'a', "'a'"},        {U'\'', "'\\''"},     {U'\\', "'\\\\'"},
      {U'"', "'\"'"},      {U'\t', "'\\t'"},     {0x01, "'\\x01'"},
      {0x7f, "'\\x7f'"},  {U'\u00e9', "'\xC3\xA9'"}, {0x85, "'\\u0085'"},
      {0xE0001, "'\\U000e0001'"},
  };
  // The cast makes a failure print the code point as a number, as C++20 deletes narrow stream
  // output of char32_t.
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << static_cast<uint32_t>(c.in);
}

}  // namespace
}  // namespace kpz::base
