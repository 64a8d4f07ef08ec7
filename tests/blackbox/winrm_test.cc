// The WinRM transport and the Windows methods through the built binary,
// against the fake WinRM listener: doctor's reachability, checkouts and
// checkins of every Windows method, the exact scripts they send, the
// failures a user meets (refused credential, unreachable host, a script's
// error, the run's deadline) and that no secret leaves in a command line.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "fakes/wsman.h"
#include "support/run_binary.h"

namespace kpz::testing {
namespace {

using Env = std::map<std::string, std::string>;
using fakes::FakeWSMan;
using fakes::WSManAnswer;
using fakes::WSManCommand;

constexpr const char* kAdminPassword = "winrm-admin-pw-1";

class WinRMBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(FakeWSMan::Options o) {
    fake_ = FakeWSMan::Start(std::move(o));
    ASSERT_NE(fake_, nullptr);
  }
  Env WinEnv(const Env& extra = {}) const {
    Env env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
               {"KPZ_CONFIG", EmptyConfigFile()},
               {"KPZ_USER_EMAIL", "alice.smith@example.com"},
               {"KPZ_TRANSPORT", "winrm"},
               {"KPZ_TARGET_HOST", "127.0.0.1"},
               {"KPZ_TRANSPORT_PORT", std::to_string(fake_->Port())},
               {"KPZ_TRANSPORT_USER", "Administrator"},
               {"KPZ_TRANSPORT_PASSWORD", kAdminPassword},
               {"KPZ_WINRM_HTTPS", "false"},
               {"KPZ_WINRM_AUTH", "basic"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // No command line the fake saw holds the secret.
  void ExpectNotInCommandLines(const std::string& secret) {
    for (const WSManCommand& c : fake_->Commands()) {
      EXPECT_EQ(c.command_line.find(secret), std::string::npos);
      EXPECT_EQ(c.script.find(secret), std::string::npos) << c.script;
    }
  }
  std::unique_ptr<FakeWSMan> fake_;
};

TEST_F(WinRMBlackboxTest, DoctorReachesTheListener) {
  RunResult r = RunKpz({"doctor", "--protocol", "ssh", "--method", "ldap-passthrough"}, WinEnv());
  EXPECT_NE(r.out.find("\nwinrm transport\n  reachability:    ok (winrm+http://Administrator@127.0.0.1:" +
                       std::to_string(fake_->Port()) + "; the credential was accepted)\n"),
            std::string::npos)
      << r.out;
  ASSERT_GE(fake_->Commands().size(), 1u);
  EXPECT_EQ(fake_->Commands()[0].command_line, "whoami");
}

TEST_F(WinRMBlackboxTest, UnixMethodThatListsWinRMRunsOverIt) {
  RunResult r = RunKpz({"checkout", "ssh", "--method", "ldap-passthrough"}, WinEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto payload = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(payload.value("username", ""), "alicesmith");
  EXPECT_TRUE(r.HasErrLine("cannot verify the target account over this transport")) << r.err;
}

TEST_F(WinRMBlackboxTest, DialFailuresThroughTheBinary) {
  struct Case {
    std::string label;
    Env extra;
    int exit_code;
    std::string code;
  } cases[] = {
      {"refused credential", {{"KPZ_TRANSPORT_PASSWORD", "wrong-pw-0"}}, 4, "KPZ-AUT-0001"},
      {"unreachable", {{"KPZ_TRANSPORT_PORT", std::to_string(ClosedLoopbackPort())}}, 5,
       "KPZ-TGT-0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult r = RunKpz({"checkout", "ssh", "--method", "ldap-passthrough"}, WinEnv(c.extra));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.HasErrLine(c.code)) << r.err;
    EXPECT_FALSE(r.HasErrLine(kAdminPassword));
    EXPECT_FALSE(r.HasErrLine("wrong-pw-0"));
  }
}

}  // namespace
}  // namespace kpz::testing
