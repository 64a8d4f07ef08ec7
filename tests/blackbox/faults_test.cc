// Runs cut short on this host: a system tool that stalls before or after its
// work, inside a private mount namespace, while the run's --timeout passes or
// a SIGTERM arrives. Every such run is a timeout or cancellation (exit 7)
// with nothing on standard output, and the checkin that follows leaves the
// host clean.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <random>

#include "support/namespace_run.h"
#include "support/run_binary.h"
#include "support/unix_accounts.h"

namespace kpz::testing {
namespace {

using Env = std::map<std::string, std::string>;

enum class Phase { kCheckout, kCheckin };

struct Point {
  Phase phase;
  std::string tool;
  bool delete_user;  // the faulted checkin deletes (userdel) or locks (usermod -L)
};

const Point kPoints[] = {
    {Phase::kCheckout, "useradd", true}, {Phase::kCheckout, "chpasswd", true},
    {Phase::kCheckout, "usermod", true}, {Phase::kCheckout, "visudo", true},
    {Phase::kCheckin, "usermod", false}, {Phase::kCheckin, "gpasswd", true},
    {Phase::kCheckin, "userdel", true},
};

bool MemberOf(const std::string& group, const std::string& user) {
  struct group* g = getgrnam(group.c_str());
  if (!g) return false;
  for (char** m = g->gr_mem; m && *m; ++m) {
    if (user == *m) return true;
  }
  return false;
}

class FaultTest : public ::testing::TestWithParam<std::tuple<Point, Stall, Cut>> {
 protected:
  void SetUp() override {
    KPZ_REQUIRE_ROOT();
    if (!std::filesystem::is_directory("/etc/sudoers.d")) {
      if (std::getenv("KPZ_TEST_REQUIRE_PEERS")) FAIL() << "/etc/sudoers.d is missing (scripts/deps)";
      GTEST_SKIP() << "/etc/sudoers.d is missing (sudo is not installed)";
    }
    homes_ = std::make_unique<AccountHomes>();
    name_ = UniqueAccountName();
    group_ = "kpzg" + name_.substr(4);
    ASSERT_EQ(RunProgram("/usr/sbin/groupadd", {group_}).exit_code, 0);
  }
  void TearDown() override {
    if (!group_.empty()) RunProgram("/usr/sbin/groupdel", {group_});
    std::filesystem::remove("/etc/sudoers.d/" + name_);
  }
  const Point& P() const { return std::get<0>(GetParam()); }

  Env MakeEnv(bool delete_user) const {
    Env env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
               {"KPZ_CONFIG", EmptyConfigFile()},
               {"KPZ_USER_EMAIL", "carol@example.com"},
               {"KPZ_USERNAME", name_},
               {"KPZ_HOME_ROOT", homes_->path()},
               {"KPZ_SUDO", "true"},
               {"KPZ_GROUPS", group_}};
    if (delete_user) {
      env["KPZ_DELETE_USER"] = "true";
      env["KPZ_REMOVE_HOME"] = "true";
    }
    return env;
  }
  std::vector<std::string> Args(const std::string& action) const {
    return {action, "ssh", "--method", "ephemeral-password", "--transport", "local"};
  }

  std::unique_ptr<AccountHomes> homes_;
  std::string name_, group_;
  ScratchDir scratch_;
};

TEST_P(FaultTest, CutShortRunIsATimeoutAndTheCheckinCleansUp) {
  auto [point, when, how] = GetParam();
  if (point.phase == Phase::kCheckin) {
    RunResult out = RunKpz(Args("checkout"), MakeEnv(point.delete_user));
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  ToolStandIn standin(scratch_.path(), point.tool, when, how);
  std::vector<std::string> args =
      Args(point.phase == Phase::kCheckout ? "checkout" : "checkin");
  if (how == Cut::kTimeout) {
    args.push_back("--timeout");
    args.push_back("1500ms");
  }
  RunResult cut = RunKpzInNamespace(standin.Binds(), args, MakeEnv(point.delete_user));
  EXPECT_EQ(cut.exit_code, 7) << cut.err;
  EXPECT_EQ(cut.out, "") << "a cut-short run printed a payload";
  EXPECT_TRUE(cut.HasErrLine(how == Cut::kTimeout ? "KPZ-TMO-0001" : "KPZ-TMO-0002")) << cut.err;

  RunResult in = RunKpz(Args("checkin"), MakeEnv(true));
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out, "");
  EXPECT_FALSE(AccountExists(name_));
  EXPECT_FALSE(std::filesystem::exists(homes_->path() + "/" + name_));
  EXPECT_FALSE(std::filesystem::exists("/etc/sudoers.d/" + name_));
  EXPECT_FALSE(MemberOf(group_, name_));
  for (const auto& e : std::filesystem::directory_iterator("/etc/sudoers.d")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kpz-")) << e.path();
  }
}

std::string Name(const ::testing::TestParamInfo<std::tuple<Point, Stall, Cut>>& info) {
  auto [point, when, how] = info.param;
  return std::string(point.phase == Phase::kCheckout ? "checkout_" : "checkin_") + point.tool +
         (point.phase == Phase::kCheckin ? (point.delete_user ? "_delete" : "_lock") : "") +
         (when == Stall::kBefore ? "_before" : "_after") +
         (how == Cut::kTimeout ? "_timeout" : "_sigterm");
}

INSTANTIATE_TEST_SUITE_P(Points, FaultTest,
                         ::testing::Combine(::testing::ValuesIn(kPoints),
                                            ::testing::Values(Stall::kBefore, Stall::kAfter),
                                            ::testing::Values(Cut::kTimeout, Cut::kSigterm)),
                         Name);

}  // namespace
}  // namespace kpz::testing
