#include "base/duration.h"

#include <gtest/gtest.h>

namespace kpz::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParseLikeGo) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"25s", 25s},       {"1m30s", 90s},         {"1.5h", 90min},   {"300ms", 300ms},
      {"0", 0s},          {"-2s", -2s},           {".5s", 500ms},    {"1h2m3s4ms", 3723004ms},
      {"10us", 10us},     {"10\xC2\xB5s", 10us},  {"7ns", 7ns},      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* bad : {"", "5", "s", "1.s.", "5x", " 5s", "3000000h", "9223372037s", "."}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("5").error().Text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5x").error().Text(), "time: unknown unit \"x\" in duration \"5x\"");
}

TEST(DurationTest, FormatLikeGo) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {25s, "25s"},        {90s, "1m30s"},       {90min, "1h30m0s"},
      {300ms, "300ms"},   {1500ms, "1.5s"},    {-2s, "-2s"},         {1500us, "1.5ms"},
      {7ns, "7ns"},       {2us, "2\xC2\xB5s"}, {3723004ms, "1h2m3.004s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace kpz::base
