#include "sshkey/sshkey.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace kpz::sshkey {
namespace {

// Runs a shell command line and returns its standard output.
std::string Capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

class TempKeyFile {
 public:
  explicit TempKeyFile(const std::string& data) {
    char tmpl[] = "/tmp/kpz-sshkey-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    if (fd >= 0) {
      fchmod(fd, 0600);
      (void)!write(fd, data.data(), data.size());
      close(fd);
    }
  }
  ~TempKeyFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Wire, MPIntFollowsRFC4251) {
  struct Case {
    std::string magnitude, want;
  };
  const Case cases[] = {
      {"", std::string("\0\0\0\0", 4)},
      {std::string("\0\0", 2), std::string("\0\0\0\0", 4)},
      {"\x7f", std::string("\0\0\0\1\x7f", 5)},
      {"\x80", std::string("\0\0\0\2\0\x80", 6)},
      {std::string("\0\x80\x01", 3), std::string("\0\0\0\3\0\x80\x01", 7)},
  };
  for (const Case& c : cases) {
    Wire w;
    w.MPInt(c.magnitude);
    EXPECT_EQ(w.str(), c.want);
  }
}

// ssh-keygen itself must read the private key back and derive the same
// public key, fingerprint and comment.
void CheckWithSSHKeygen(const PrivateKey& key, const std::string& comment, int bits) {
  auto blob = key.PublicBlob();
  ASSERT_TRUE(blob.has_value());
  auto pem = key.MarshalOpenSSH(comment);
  ASSERT_TRUE(pem.has_value());

  // Shape: armour lines, body lines of at most 70 columns.
  ASSERT_TRUE(pem->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(pem->ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  size_t start = pem->find('\n') + 1;
  size_t end = pem->rfind("-----END");
  size_t pos = start;
  while (pos < end) {
    size_t nl = pem->find('\n', pos);
    EXPECT_LE(nl - pos, 70u);
    pos = nl + 1;
  }

  TempKeyFile f(*pem);
  int status = -1;
  std::string pub = Capture("ssh-keygen -y -f " + f.path() + " 2>&1", &status);
  ASSERT_EQ(status, 0) << pub;
  std::string want = AuthorizedKey(*blob);
  EXPECT_TRUE(pub.starts_with(want)) << pub << " vs " << want;

  std::string fp = Capture("ssh-keygen -l -E sha256 -f " + f.path() + " 2>&1", &status);
  ASSERT_EQ(status, 0) << fp;
  EXPECT_EQ(fp.substr(0, fp.find(' ')), std::to_string(bits)) << fp;
  EXPECT_NE(fp.find(FingerprintSHA256(*blob)), std::string::npos) << fp;
  EXPECT_NE(fp.find(comment), std::string::npos) << fp;

  // A signature made with the private fields verifies against the public key.
  std::string data = f.path() + ".data";
  {
    FILE* d = fopen(data.c_str(), "w");
    fputs("kpz\n", d);
    fclose(d);
  }
  std::string sign = Capture("ssh-keygen -Y sign -f " + f.path() + " -n file " + data + " 2>&1", &status);
  EXPECT_EQ(status, 0) << sign;
  std::string check = Capture("ssh-keygen -Y check-novalidate -n file -s " + data + ".sig < " + data + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_NE(check.find(FingerprintSHA256(*blob)), std::string::npos) << check;
  unlink(data.c_str());
  unlink((data + ".sig").c_str());
}

TEST(Generate, Ed25519ReadsBackWithSSHKeygen) {
  auto key = GenerateEd25519();
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(key->AlgorithmName(), "ssh-ed25519");
  EXPECT_TRUE(AuthorizedKey(*key->PublicBlob()).starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5"));
  CheckWithSSHKeygen(*key, "tolmere-kpz:a@example.com:tx1", 256);
}

TEST(Generate, RSAReadsBackWithSSHKeygen) {
  auto key = GenerateRSA(2048);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(key->AlgorithmName(), "ssh-rsa");
  EXPECT_TRUE(AuthorizedKey(*key->PublicBlob()).starts_with("ssh-rsa AAAAB3NzaC1yc2E"));
  // Comments of every length exercise every padding length.
  for (std::string c : {"c", "cc", "ccc", "cccc", "ccccc", "cccccc", "ccccccc", "cccccccc"}) {
    CheckWithSSHKeygen(*key, c, 2048);
  }
}

TEST(Generate, EmptyCommentStillReadable) {
  auto key = GenerateEd25519();
  ASSERT_TRUE(key.has_value());
  auto pem = key->MarshalOpenSSH("");
  ASSERT_TRUE(pem.has_value());
  TempKeyFile f(*pem);
  int status = -1;
  std::string pub = Capture("ssh-keygen -y -f " + f.path() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << pub;
}

TEST(Generate, RefusesNonPositiveRSASize) { EXPECT_FALSE(GenerateRSA(0).has_value()); }

}  // namespace
}  // namespace kpz::sshkey
