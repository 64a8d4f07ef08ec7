#include "audit/redactor.h"

#include <gtest/gtest.h>

namespace kpz::audit {
namespace {

TEST(RedactorTest, RegisterRules) {
  Redactor r;
  r.Register("  12345  ");  // 5 bytes after trimming: ignored
  EXPECT_EQ(r.Redact("x12345x"), "x12345x");
  r.Register("123456");
  r.Register("123456");
  EXPECT_EQ(r.Redact("a123456b123456"), "a[REDACTED]b[REDACTED]");
  r.Register("line-one\r\nline-two\nshort");
  EXPECT_EQ(r.Redact("x line-two y"), "x [REDACTED] y");
  EXPECT_EQ(r.Redact("short"), "short");
  EXPECT_EQ(r.Redact("line-one\r\nline-two\nshort"), "[REDACTED]");
  EXPECT_EQ(r.Redact(""), "");
}

TEST(RedactorTest, SensitiveKeys) {
  for (const char* k : {"transport_password", "api_key", "MyToken", "PRIVATEKEY", "db_passwd",
                        "x_passphrase", "credentials"}) {
    EXPECT_TRUE(IsSensitiveKey(k)) << k;
  }
  for (const char* k : {"user", "host", "pass", "key"}) EXPECT_FALSE(IsSensitiveKey(k)) << k;
}

}  // namespace
}  // namespace kpz::audit
