#include "provision/unixhost/paths.h"

#include <gtest/gtest.h>

namespace kpz::provision::unixhost {
namespace {

TEST(CleanPath, GoSemantics) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"/a/../b", "/b"},   {"/../a", "/a"},      {"../a", "../a"},    {"a/../..", ".."},
      {"a/b/../../c", "c"}, {"/a/b/../../..", "/"}, {"./", "."},       {"a/..", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathsFor, HomeRoots) {
  struct Case {
    const char* root;
    const char* home;
  };
  const Case cases[] = {
      {"", "/home/alice"},       {"home", "/home/alice"}, {"/srv/users/", "/srv/users/alice"},
      {"//srv//x//", "/srv/x/alice"}, {"/", "/home/alice"},
  };
  for (const Case& c : cases) {
    AccountPaths p = PathsFor("alice", c.root);
    EXPECT_EQ(p.Home, c.home) << c.root;
    EXPECT_EQ(p.SSHDir, std::string(c.home) + "/.ssh");
    EXPECT_EQ(p.AuthorizedKeys, std::string(c.home) + "/.ssh/authorized_keys");
    EXPECT_EQ(p.SudoersFile, "/etc/sudoers.d/alice");
  }
}

TEST(DirName, Parents) {
  EXPECT_EQ(DirName("/home/vnc/.vnc/passwd"), "/home/vnc/.vnc");
  EXPECT_EQ(DirName("/passwd"), "/");
  EXPECT_EQ(DirName("passwd"), ".");
}

TEST(PathPrefixes, EachComponentInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PathPrefixes("/home/a/.ssh"), (V{"/home", "/home/a", "/home/a/.ssh"}));
  EXPECT_EQ(PathPrefixes("/etc"), V{"/etc"});
  EXPECT_EQ(PathPrefixes("/"), V{});
}

}  // namespace
}  // namespace kpz::provision::unixhost
