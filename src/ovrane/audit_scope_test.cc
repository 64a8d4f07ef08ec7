#include <gtest/gtest.h>

#include "config/params.h"
#include "ovrane/build.h"

namespace kpz::ovrane {
namespace {

std::optional<AuditScope> Parse(config::Env env, base::Error* err) {
  config::Params p = config::NewParams(std::move(env));
  config::Reader reader(p);
  auto scope = ParseAuditScope(p, reader);
  *err = reader.Err();
  return scope;
}

TEST(ParseAuditScopeTest, NothingSetGivesNoScope) {
  base::Error err;
  EXPECT_FALSE(Parse({{"KPZ_AUDIT_USERS", ""}}, &err).has_value());
  EXPECT_FALSE(err);
}

TEST(ParseAuditScopeTest, OneListFillsTheOthers) {
  base::Error err;
  auto s = Parse({{"KPZ_AUDIT_USERS", "a@x.org, b@x.org"}, {"KPZ_AUDIT_CONTROLS", "pause"}}, &err);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(err);
  EXPECT_EQ(s->Users, (std::vector<std::string>{"a@x.org", "b@x.org"}));
  for (const auto* list : {&s->Protocols, &s->Targets, &s->TargetUsernames, &s->TransactionIDs,
                           &s->SessionIDs, &s->Artifacts}) {
    EXPECT_EQ(*list, std::vector<std::string>{"*"});
  }
  EXPECT_EQ(s->Controls, std::vector<std::string>{"pause"});
  EXPECT_FALSE(s->AllowLiveView);
}

TEST(ParseAuditScopeTest, LiveViewAloneIsAnEmptyScope) {
  base::Error err;
  auto s = Parse({{"KPZ_AUDIT_LIVE_VIEW", "yes"}}, &err);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->AllowLiveView);
  EXPECT_TRUE(s->Empty());
  EXPECT_TRUE(s->Users.empty());
}

TEST(ParseAuditScopeTest, MalformedLiveViewGoesToTheReader) {
  base::Error err;
  auto s = Parse({{"KPZ_AUDIT_LIVE_VIEW", "maybe"}, {"KPZ_AUDIT_TARGETS", "db1"}}, &err);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->AllowLiveView);
  ASSERT_TRUE(err);
}

}  // namespace
}  // namespace kpz::ovrane
