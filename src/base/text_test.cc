#include "base/text.h"

#include <gtest/gtest.h>

namespace kpz::base {
namespace {

TEST(TextTest, ParseIntStrict) {
  EXPECT_EQ(*ParseInt("42"), 42);
  EXPECT_EQ(*ParseInt("-7"), -7);
  EXPECT_EQ(*ParseInt("+7"), 7);
  EXPECT_EQ(*ParseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", " 1", "1 ", "0x10", "1.0", "-", "1e3"}) {
    ASSERT_FALSE(ParseInt(bad)) << bad;
    EXPECT_NE(ParseInt(bad).error().Text().find("invalid syntax"), std::string::npos);
  }
  EXPECT_NE(ParseInt("9223372036854775808").error().Text().find("out of range"), std::string::npos);
  EXPECT_FALSE(ParseInt("65536", 16));
  EXPECT_FALSE(ParseInt("99999999999999999999999"));
}

TEST(TextTest, TrimFieldsSplit) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(Fields("  a  b\tc\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
}

TEST(TextTest, UTF8) {
  int n = 0;
  EXPECT_EQ(DecodeRune("\xC3\xA9", &n), U'\u00e9');
  EXPECT_EQ(n, 2);
  EXPECT_EQ(DecodeRune("\xC0\x80", &n), kRuneError);  // overlong
  EXPECT_EQ(n, 1);
  EXPECT_EQ(DecodeRune("\xED\xA0\x80", &n), kRuneError);  // surrogate
  EXPECT_EQ(n, 1);
  EXPECT_EQ(DecodeRune("\xff", &n), kRuneError);
  EXPECT_EQ(n, 1);
}

TEST(TextTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(t));
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(f));
  for (const char* bad : {"yes", "", "tRUE", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

}  // namespace
}  // namespace kpz::base
