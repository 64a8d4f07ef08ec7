// Every Unix-host method through the built binary, over the local transport
// and over SSH to the loopback sshd: checkout succeeds with the payload the
// method promises and its effect on the host, checkin takes it away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "support/peers.h"
#include "support/run_binary.h"
#include "support/unix_accounts.h"

namespace kpz::testing {
namespace {

using Env = std::map<std::string, std::string>;

struct Pair {
  std::string protocol, method;
  bool account_exists_before;  // the method needs an existing account
  std::string payload_field;   // the field the payload must carry ("" for none)
};

const Pair kPairs[] = {
    {"ssh", "ephemeral-key", false, "private_key"},
    {"ssh", "existing-user-key", true, "private_key"},
    {"ssh", "ephemeral-password", false, "password"},
    {"telnet", "ephemeral-password", false, "password"},
    {"netconf", "ephemeral-password", false, "password"},
    {"ssh", "ldap-passthrough", true, ""},
    {"vnc", "rotate-password", true, "password"},
};

class HostMethodsTest : public ::testing::TestWithParam<std::tuple<Pair, std::string>> {
 protected:
  void SetUp() override {
    KPZ_REQUIRE_ROOT();
    if (Transport() == "ssh") KPZ_REQUIRE_PEER("KPZ_TEST_SSHD_PORT");
    homes_ = std::make_unique<AccountHomes>();
    name_ = UniqueAccountName();
    config_ = scratch_.Write("kpz.yml", "");
  }
  const Pair& P() const { return std::get<0>(GetParam()); }
  std::string Transport() const { return std::get<1>(GetParam()); }
  std::string Home() const { return homes_->path() + "/" + name_; }

  Env MakeEnv() const { return HostMethodEnv(name_, homes_->path(), config_, Transport()); }
  RunResult Kpz(const std::string& action) {
    return RunKpz({action, P().protocol, "--method", P().method, "--transport", Transport()},
                  MakeEnv());
  }

  ScratchDir scratch_;
  std::unique_ptr<AccountHomes> homes_;
  std::string name_, config_;
};

TEST_P(HostMethodsTest, CheckoutThenCheckin) {
  if (P().account_exists_before) {
    ASSERT_EQ(RunProgram("/usr/sbin/useradd", {"-m", "-d", Home(), name_}).exit_code, 0);
  }
  RunResult out = Kpz("checkout");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto j = nlohmann::json::parse(out.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out.out;
  EXPECT_EQ(j["protocol"], P().protocol);
  EXPECT_EQ(j["method"], P().method);
  std::string secret;
  if (!P().payload_field.empty()) {
    secret = j.value(P().payload_field, "");
    ASSERT_FALSE(secret.empty()) << out.out;
    EXPECT_EQ(out.err.find(secret.substr(0, 8)), std::string::npos) << "secret on stderr";
  }
  EXPECT_TRUE(AccountExists(name_));

  std::string ak = Home() + "/.ssh/authorized_keys";
  std::string vnc = Home() + "/.vnc/passwd";
  std::string vnc_before;
  if (P().payload_field == "private_key") {
    EXPECT_NE(Slurp(ak).find("tolmere-kpz:carol@example.com:tx-" + name_), std::string::npos);
  }
  if (P().protocol == "vnc") {
    struct stat st{};
    ASSERT_EQ(stat(vnc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(secret.size(), 8u);
    vnc_before = Slurp(vnc);
    EXPECT_EQ(vnc_before.size(), 8u);
  }

  RunResult in = Kpz("checkin");
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out, "");
  if (P().payload_field == "private_key") {
    EXPECT_EQ(Slurp(ak).find("tolmere-kpz:carol@example.com"), std::string::npos);
  }
  if (P().protocol == "vnc") {
    EXPECT_NE(Slurp(vnc), vnc_before) << "password not rotated";
  }
  // Methods that only install keys or verify never remove the account.
  if (P().account_exists_before) {
    EXPECT_TRUE(AccountExists(name_));
  }
}

std::string Name(const ::testing::TestParamInfo<std::tuple<Pair, std::string>>& info) {
  std::string n = std::get<0>(info.param).protocol + "_" + std::get<0>(info.param).method + "_" +
                  std::get<1>(info.param);
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(AllPairs, HostMethodsTest,
                         ::testing::Combine(::testing::ValuesIn(kPairs),
                                            ::testing::Values("local", "ssh")),
                         Name);

}  // namespace
}  // namespace kpz::testing
