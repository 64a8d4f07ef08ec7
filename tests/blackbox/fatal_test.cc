// The failure report as the broker sees it: one "kpz failed" line, the padding
// notice exactly when the logged text and remediation are under 200 bytes,
// and registered secrets blanked out of the error text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/run_binary.h"

namespace kpz::testing {
namespace {

const char kNotice[] =
    "kpz exited non-zero; the error logged above is the failure. A broker truncates script "
    "stderr to its first 200 bytes when no error log URL is configured, and throws on stderr "
    "shorter than that, so this notice pads short messages.";

class FatalTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"KPZ_CONFIG", config_}, {"KPZ_USER_EMAIL", "a@example.com"}, {"KPZ_LOG_FORMAT", "json"}};
  }
  // An unknown protocol: its name is part of the logged error text.
  RunResult Unknown(const std::string& protocol,
                    std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    env.insert(extra.begin(), extra.end());
    return RunKpz({"checkout", protocol, "--method", "x"}, env);
  }
  static nlohmann::json FirstLine(const RunResult& r) {
    return nlohmann::json::parse(r.err.substr(0, r.err.find('\n')));
  }
  ScratchDir dir_;
  std::string config_ = dir_.Write("kpz.yml", "");
};

TEST_F(FatalTest, NoticeBoundaryAt200Bytes) {
  // Measure how long the logged text and remediation are for a one-letter name.
  nlohmann::json j = FirstLine(Unknown("p"));
  ASSERT_EQ(j["code"], "KPZ-USE-0002");
  size_t base = j["error"].get<std::string>().size() + j["remediation"].get<std::string>().size();
  ASSERT_LT(base, 199u);
  for (size_t total : {199u, 200u}) {
    RunResult r = Unknown(std::string(1 + total - base, 'p'));
    EXPECT_EQ(r.exit_code, 2);
    nlohmann::json line = FirstLine(r);
    EXPECT_EQ(line["error"].get<std::string>().size() + line["remediation"].get<std::string>().size(),
              total);
    bool noticed = r.err.find(kNotice) != std::string::npos;
    EXPECT_EQ(noticed, total == 199) << total;
    if (noticed) {
      EXPECT_EQ(r.err.substr(r.err.size() - sizeof(kNotice)), std::string(kNotice) + "\n");
    }
  }
}

TEST_F(FatalTest, OneLineWithFieldsInOrderAndSecretsBlanked) {
  RunResult r = Unknown("hunter2-protocol", {{"KPZ_TRANSPORT_PASSWORD", "hunter2-protocol"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("hunter2-protocol"), std::string::npos) << r.err;
  std::string line = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(line.rfind("{\"level\":\"ERROR\",\"msg\":\"kpz failed\",\"code\":\"KPZ-USE-0002\","
                       "\"category\":\"usage\",\"error\":\"unknown protocol \\\"[REDACTED]\\\"\","
                       "\"remediation\":",
                       0),
            0u)
      << line;
}

TEST_F(FatalTest, CauseTextIsLoggedNotMessage) {
  // A named configuration file that cannot be read: the record's cause is the
  // open error, and that is what the line carries.
  auto env = Env();
  env["KPZ_CONFIG"] = dir_.path() + "/missing.yml";
  RunResult r = RunKpz({"checkout", "ssh", "--method", "ephemeral-key"}, env);
  EXPECT_EQ(r.exit_code, 3);
  nlohmann::json j = FirstLine(r);
  EXPECT_EQ(j["code"], "KPZ-CFG-0003");
  EXPECT_NE(j["error"].get<std::string>().find("no such file or directory"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kpz::testing
