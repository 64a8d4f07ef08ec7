#include "provision/ssh/keys.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace kpz::provision::ssh {
namespace {

// The key size ssh-keygen reports for an authorized_keys line.
int Bits(const std::string& pub) {
  char tmpl[] = "/tmp/kpz-pub-XXXXXX";
  int fd = mkstemp(tmpl);
  std::string line = pub + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
  FILE* p = popen((std::string("ssh-keygen -l -f ") + tmpl).c_str(), "r");
  int bits = -1;
  if (p) {
    if (fscanf(p, "%d", &bits) != 1) bits = -1;
    pclose(p);
  }
  unlink(tmpl);
  return bits;
}

TEST(GenerateKey, TypesAndSizes) {
  struct Case {
    const char* type;
    int64_t bits;
    const char* want_type;
    int want_bits;
  };
  const Case cases[] = {
      {"", 0, "ed25519", 256},
      {"ed25519", 4096, "ed25519", 256},
      {" RSA ", 0, "rsa", 4096},
      {"rsa", 3072, "rsa", 3072},
  };
  for (const Case& c : cases) {
    auto kp = GenerateKey(c.type, c.bits, "tolmere-kpz:a@b.c:tx");
    ASSERT_TRUE(kp.has_value()) << c.type << ": " << kp.error().Text();
    EXPECT_EQ(kp->Type, c.want_type);
    EXPECT_EQ(kp->Comment, "tolmere-kpz:a@b.c:tx");
    EXPECT_EQ(kp->AuthorizedKeyLine, kp->PublicKey + " tolmere-kpz:a@b.c:tx");
    EXPECT_EQ(kp->PublicKey.find('\n'), std::string::npos);
    EXPECT_TRUE(kp->PrivateKeyPEM.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(Bits(kp->PublicKey), c.want_bits) << c.type;
  }
}

TEST(GenerateKey, Refusals) {
  struct Case {
    const char* type;
    int64_t bits;
    const char* comment;
    const char* want;
  };
  const Case cases[] = {
      {"rsa", 1024, "c", "rsa key size 1024 is too small (minimum 2048)"},
      {"rsa", 16385, "c", "rsa key size 16385 is too large (maximum 16384)"},
      {"dsa", 0, "c", "unsupported key type \"dsa\" (want ed25519 or rsa)"},
      {" dsa", 0, "c", "unsupported key type \" dsa\" (want ed25519 or rsa)"},
      {"", 0, "a b", "key comment \"a b\" must not contain whitespace"},
      {"", 0, "a\rb", "key comment \"a\\rb\" must not contain whitespace"},
  };
  for (const Case& c : cases) {
    auto kp = GenerateKey(c.type, c.bits, c.comment);
    ASSERT_FALSE(kp.has_value()) << c.want;
    EXPECT_EQ(kp.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace kpz::provision::ssh
