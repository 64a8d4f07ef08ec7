#include "audit/logger.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kpz::audit {
namespace {

using namespace std::chrono_literals;

struct LoggerFixture : ::testing::Test {
  base::StringWriter w;
  Logger Make(std::string_view format, Level level = Level::kDebug) {
    return Logger::New(&w, level, format, nullptr);
  }
};

TEST_F(LoggerFixture, TextForm) {
  Logger log = Make("text");
  log.Info("starting checkout", {{"protocol", "ssh"}});
  log.Warn("x", {{"n", 3}, {"ok", true}, {"d", 1500ms}, {"q", "a=b"}, {"e", ""},
                 {"list", std::vector<std::string>{"a", "b"}}, {"u", "caf\xC3\xA9"},
                 {"back", "a\\b"}, {"time", "dropped"}});
  EXPECT_EQ(w.str(),
            "level=INFO msg=\"starting checkout\" protocol=ssh\n"
            "level=WARN msg=x n=3 ok=true d=1.5s q=\"a=b\" e=\"\" list=\"[a b]\" u=caf\xC3\xA9 "
            "back=a\\b\n");
}

TEST_F(LoggerFixture, JSONForm) {
  Logger log = Make("json");
  log.Error("failed <&>", {{"code", "KPZ-X"}, {"n", 3}, {"d", 2s},
                           {"list", std::vector<std::string>{"a"}}, {"bad", "\xff"}});
  EXPECT_EQ(w.str(),
            "{\"level\":\"ERROR\",\"msg\":\"failed <&>\",\"code\":\"KPZ-X\",\"n\":3,"
            "\"d\":2000000000,\"list\":[\"a\"],\"bad\":\"\\ufffd\"}\n");
}

TEST_F(LoggerFixture, RedactionEverywhere) {
  for (const char* format : {"text", "json"}) {
    w.clear();
    Logger log = Make(format);
    log.Register({"s3cr3t-value"});
    log.Info("msg s3cr3t-value twice s3cr3t-value",
             {{"user", "pre-s3cr3t-value-post"},
              {"transport_password", "anything"},
              {"api_key", 42},
              {"SomeToken", 5s},
              {"err", base::Errorf("failed: %s", "s3cr3t-value")},
              {"list", std::vector<std::string>{"s3cr3t-value", "ok"}}});
    EXPECT_EQ(w.str().find("s3cr3t-value"), std::string::npos) << w.str();
    EXPECT_EQ(w.str().find("anything"), std::string::npos);
    EXPECT_EQ(w.str().find("42"), std::string::npos);
    EXPECT_NE(w.str().find("pre-[REDACTED]-post"), std::string::npos);
    EXPECT_NE(w.str().find("failed: [REDACTED]"), std::string::npos);
  }
}

TEST_F(LoggerFixture, LevelsAndAbsentLogger) {
  Logger log = Make("text", Level::kInfo);
  log.Debug("hidden");
  EXPECT_EQ(w.str(), "");
  Logger absent;
  absent.Info("x", {{"a", 1}});
  absent.Register({"whatever-secret"});
  EXPECT_EQ(absent.redactor(), nullptr);
  EXPECT_FALSE(absent.With({{"a", 1}}));
  absent.writer()->Write("ignored").IgnoreError();
  Logger d = Logger::Discard();
  d.Error("nothing");
  d.Register({"accepted-secret"});
  EXPECT_EQ(d.redactor()->Redact("accepted-secret"), "[REDACTED]");
  Logger with = log.With({{"txn", "t1"}});
  with.Info("hello", {{"k", "v"}});
  EXPECT_EQ(w.str(), "level=INFO msg=hello txn=t1 k=v\n");
}

TEST(LoggerParseTest, LevelAndFormat) {
  EXPECT_EQ(ParseLevel("  Warning "), Level::kWarn);
  EXPECT_EQ(ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(ParseLevel("verbose"), Level::kInfo);
  EXPECT_EQ(ParseLevel(""), Level::kInfo);
  EXPECT_EQ(ParseFormat(" JsOn "), "json");
  EXPECT_EQ(ParseFormat("logfmt"), "text");
}

}  // namespace
}  // namespace kpz::audit
