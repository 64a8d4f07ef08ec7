// The file scripts of the SSH transport, run by this host's sh with a
// stand-in for one tool that plays the account swapping a symbolic link in
// at the worst moment.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "transport/local.h"
#include "transport/ssh.h"

namespace kpz::transport {
namespace {

namespace fs = std::filesystem;

class SSHScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kpz-sshscript-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/bin");
    fs::create_directory(dir_ + "/work");
    const char* path = getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VICTIM");
    fs::remove_all(dir_);
  }
  // A tool in front of the real one: runs it, then replaces the path it
  // made (the temporary file on its standard output, or its last argument)
  // with a link to $VICTIM.
  void Shim(const std::string& tool, const std::string& body) {
    std::string p = dir_ + "/bin/" + tool;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  RunOutput Sh(const std::string& script, const std::string& input = "") {
    return local_.Run(base::Context::Background(),
                      Command{.Name = "sh", .Args = {"-c", script, "sh"}, .Stdin = input});
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_, old_path_;
  Local local_{audit::Logger()};
};

TEST_F(SSHScriptsTest, WriteFollowsNoLinkSwappedInAfterTheData) {
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "host data\n";
  fs::permissions(victim, fs::perms(0644));
  setenv("VICTIM", victim.c_str(), 1);
  Shim("cat", "/bin/cat\nt=$(readlink /proc/$$/fd/1)\nrm -f \"$t\"\nln -s \"$VICTIM\" \"$t\"");
  std::string owner = std::to_string(getuid());
  std::string target = dir_ + "/work/authorized_keys";
  auto out = Sh(SSHWriteScript(dir_ + "/work/.kpz-0123456789abcdef", target, 0600, owner), "k\n");
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(Mode(victim), 0644u) << "the mode went through the link";
}

TEST_F(SSHScriptsTest, WriteCreatesWithTheModeAndNoTemporaryFile) {
  std::string target = dir_ + "/work/f";
  auto out = Sh(SSHWriteScript(dir_ + "/work/.kpz-00", target, 0640, ""), "data");
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(Mode(target), 0640u);
  out = Sh(SSHWriteScript(dir_ + "/work/.kpz-01", dir_ + "/work/x", 0750, ""), "#!/bin/sh\n");
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(Mode(dir_ + "/work/x"), 0750u);
  EXPECT_FALSE(fs::exists(dir_ + "/work/.kpz-00"));
}

TEST_F(SSHScriptsTest, MkdirFollowsNoLinkSwappedInAfterCreation) {
  std::string victim = dir_ + "/victimdir";
  fs::create_directory(victim);
  fs::permissions(victim, fs::perms(0755));
  setenv("VICTIM", victim.c_str(), 1);
  Shim("mkdir", "/bin/mkdir \"$@\"\nfor last; do :; done\nrmdir \"$last\"\nln -s \"$VICTIM\" \"$last\"");
  auto out = Sh(SSHMkdirScript(dir_ + "/work/a/.ssh", 0700, std::to_string(getuid())));
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(Mode(victim), 0755u) << "the mode went through the link";
  unlink((dir_ + "/work/a/.ssh").c_str());
  fs::remove(dir_ + "/bin/mkdir");
  out = Sh(SSHMkdirScript(dir_ + "/work/b/.ssh", 0700, ""));
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(Mode(dir_ + "/work/b/.ssh"), 0700u);
}

}  // namespace
}  // namespace kpz::transport
