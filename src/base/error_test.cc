/*
 * Checks how errors built with Errorf, Wrap and Join keep their chain, form their text and are
 * searched.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kpz::base {
namespace {

TEST(ErrorTest, WrapKeepsChainAndText) {
  Error root = NewError("root cause");
  Error wrapped = Errorf("opening %s: %w", "x", root);
  EXPECT_EQ(wrapped.Text(), "opening x: root cause");
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_EQ(Wrap("ctx", root).Text(), "ctx: root cause");
  // Wrapping success stays success, so a result can be wrapped without testing it first.
  EXPECT_FALSE(Wrap("ctx", nullptr));
  // %v formats the text but does not keep the chain.
  EXPECT_FALSE(Errorf("x: %v", root).Is(root));
}

TEST(ErrorTest, JoinTextAndSearchOrder) {
  Error a = NewError("a"), b = NewError("b");
  EXPECT_FALSE(Join({nullptr, nullptr}));
  Error j = Join({a, nullptr, Wrap("ctx", b)});
  EXPECT_EQ(j.Text(), "a\nctx: b");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(b));
  std::vector<std::string> seen;
  j.Walk([&](const Error& e) {
    seen.push_back(e.Text());
    return false;
  });
  // The join comes first, then a, then the wrap and only after it its cause b.
  EXPECT_EQ(seen, (std::vector<std::string>{"a\nctx: b", "a", "ctx: b", "b"}));
}

}  // namespace
}  // namespace kpz::base
