/*
 * Tests the generator in two ways: with the system's random source for lengths, alphabet and
 * distribution, and with scripted sources whose bytes fix the result exactly. Scripted sources
 * also count their calls, which makes retries visible. The statistical bounds are wide enough that
 * a chance failure is very unlikely.
 */
#include "secret/password.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace kpz::secret {
namespace {

bool InAlphabet(const std::string& s) {
  return s.find_first_not_of(kAlphabet) == std::string::npos;
}

TEST(Password, Lengths) {
  struct Case {
    int length;
    int want;  // 0: error
    std::string err;
  };
  // Only 0 selects the default of 32; -1 is treated as a length and falls below the minimum.
  const Case cases[] = {
      {0, 32, ""},
      {16, 16, ""},
      {100, 100, ""},
      {15, 0, "password length 15 is below the minimum of 16"},
      {-1, 0, "password length -1 is below the minimum of 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto pw = Password(c.length);
    if (c.want == 0) {
      ASSERT_FALSE(pw.has_value());
      EXPECT_EQ(pw.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(pw.has_value()) << pw.error().Text();
    EXPECT_EQ(pw->size(), static_cast<size_t>(c.want));
    EXPECT_TRUE(InAlphabet(*pw)) << *pw;
  }
}

TEST(Password, AlphabetIsTheUnreservedSet) {
  EXPECT_EQ(kAlphabet.size(), 66u);
  // The set drops duplicates, so a repeated character, which would be drawn twice as often, fails
  // here.
  EXPECT_EQ(std::set<char>(kAlphabet.begin(), kAlphabet.end()).size(), 66u);
}

// Every one of the 66 characters occurs, and none far more often than the
// others: a modulo bias would favour the first 58 characters by a third.
TEST(Password, EveryCharacterOccursUniformly) {
  std::map<char, int> counts;
  const int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    auto pw = Password(33);
    ASSERT_TRUE(pw.has_value());
    for (char c : *pw) counts[c]++;
  }
  ASSERT_EQ(counts.size(), 66u);
  const double expected = kDraws * 33.0 / 66.0;  // 1000 per character
  for (const auto& [c, n] : counts) {
    // Counts scatter around 1000 with a standard deviation of about 31, so the 20 percent margin
    // is more than six deviations wide.
    EXPECT_GT(n, expected * 0.8) << c;
    EXPECT_LT(n, expected * 1.2) << c;
  }
  // The first 58 characters against the last 8, as groups (tight bound).
  double head = 0, tail = 0;
  for (size_t i = 0; i < kAlphabet.size(); ++i) (i < 58 ? head : tail) += counts[kAlphabet[i]];
  // Without rejection the first 58 characters would each get 4 of the 256 byte values and the last
  // 8 only 3, a ratio of 1.33.
  EXPECT_NEAR((head / 58) / (tail / 8), 1.0, 0.08);
}

// A source that replays fixed bytes, cycling.
RandomSource Replay(std::vector<uint8_t> bytes, int* calls = nullptr) {
  // Shared because std::function may copy the lambda: every copy goes on from the same position,
  // and one call continues where the last one stopped.
  auto pos = std::make_shared<size_t>(0);
  return [bytes, pos, calls](std::span<uint8_t> buf) -> base::Error {
    if (calls) ++*calls;
    for (auto& b : buf) b = bytes[(*pos)++ % bytes.size()];
    return nullptr;
  };
}

TEST(Password, RejectsBiasedBytes) {
  // 198..255 are rejected; 0 -> 'A', 197 -> 197 % 66 = 65 -> '~'.
  auto pw = Password(16, Replay({255, 198, 0, 197}));
  ASSERT_TRUE(pw.has_value());
  // Four bytes give two characters, so the first buffer of 16 + 4 + 8 = 28 bytes gives only 14. A
  // second draw supplies the last two, which covers the refill as well.
  EXPECT_EQ(*pw, "A~A~A~A~A~A~A~A~");
}

TEST(Password, SourceFailureIsWrapped) {
  base::Error cause = base::NewError("no entropy");
  auto pw = Password(0, [&](std::span<uint8_t>) { return cause; });
  ASSERT_FALSE(pw.has_value());
  EXPECT_EQ(pw.error().Text(), "generating password: no entropy");
  // The added prefix must not hide the original error from callers that look for it.
  EXPECT_TRUE(pw.error().Is(cause));
}

TEST(PasswordWithPolicy, HoldsEveryClass) {
  for (int i = 0; i < 200; ++i) {
    // At the minimum length a class is most easily missed: about 7 percent of single draws hold no
    // digit, so 200 rounds exercise the retry.
    auto pw = PasswordWithPolicy(16);
    ASSERT_TRUE(pw.has_value());
    EXPECT_EQ(pw->size(), 16u);
    EXPECT_NE(pw->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_NE(pw->find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(pw->find_first_of("0123456789"), std::string::npos);
  }
}

TEST(PasswordWithPolicy, DrawsAgainUntilAccepted) {
  // Each call of the source is one attempt: the first gives only 'A'
  // (index 0), the second cycles 'A', 'a', '0' (indexes 0, 26, 52).
  int draws = 0;
  RandomSource src = [&](std::span<uint8_t> buf) -> base::Error {
    ++draws;
    const uint8_t cycle[] = {0, 26, 52};
    // Length 32 fills 48 bytes and all these values are accepted, so one call is enough for each
    // attempt.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = draws == 1 ? 0 : cycle[i % 3];
    return nullptr;
  };
  auto pw = PasswordWithPolicy(32, src);
  ASSERT_TRUE(pw.has_value());
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(pw->substr(0, 6), "Aa0Aa0");
}

TEST(PasswordWithPolicy, GivesUpAfterOneHundredDraws) {
  int calls = 0;
  // Byte 0 maps to 'A', so no attempt ever holds a lower-case letter or a digit, and the call
  // count equals the number of attempts.
  auto pw = PasswordWithPolicy(0, Replay({0}, &calls));
  ASSERT_FALSE(pw.has_value());
  EXPECT_EQ(pw.error().Text(),
            "could not generate a password meeting the complexity policy after 100 attempts");
  EXPECT_EQ(calls, 100);
}

TEST(PasswordWithPolicy, PasswordErrorsPassThrough) {
  auto pw = PasswordWithPolicy(8);
  ASSERT_FALSE(pw.has_value());
  // The text is that of Password itself, with no mention of attempts, so the error was not
  // retried.
  EXPECT_EQ(pw.error().Text(), "password length 8 is below the minimum of 16");
}

}  // namespace
}  // namespace kpz::secret

namespace kpz::secret {
namespace {

// A huge configured length is refused instead of exhausting memory.
TEST(PasswordLimits, HugeLengthIsRefused) {
  auto pw = Password(2000000000);
  ASSERT_FALSE(pw.has_value());
  EXPECT_EQ(pw.error().Text(), "password length 2000000000 is above the maximum of 1024");
  // The maximum itself is still allowed.
  auto ok = Password(1024);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1024u);
}

}  // namespace
}  // namespace kpz::secret
