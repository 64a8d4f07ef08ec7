// The database transport through the built kpz: doctor's reachability line
// against the real PostgreSQL and MariaDB servers, its classified failures,
// and the refusal of an engine outside the protocol's SQL family.
#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/run_binary.h"

namespace kpz::testing {
namespace {

using Env = std::map<std::string, std::string>;

const char kDash[] = " \xE2\x80\x94 ";

Env DatabaseEnv(const SQLPeer& p, const std::string& engine) {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"KPZ_USER_EMAIL", "alice@example.com"},
          {"KPZ_CONFIG", EmptyConfigFile()},
          {"KPZ_TRANSPORT", "database"},
          {"KPZ_DB_ENGINE", engine},
          {"KPZ_TARGET_HOST", p.host},
          {"KPZ_TRANSPORT_PORT", std::to_string(p.port)},
          {"KPZ_DB_USER", p.user},
          {"KPZ_TRANSPORT_PASSWORD", p.password},
          {"KPZ_TARGET_DATABASE", p.database},
          {"KPZ_DB_TLS_MODE", "verify-full"},
          {"KPZ_DB_CA_CERT_PATH", p.ca}};
}

// The line of the report that begins with prefix, or "".
std::string LineWith(const std::string& out, const std::string& prefix) {
  size_t at = out.find("\n" + prefix);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at + 1);
  return out.substr(at + 1, end - at - 1);
}

struct Server {
  const char* engine;
  const char* var;
  SQLPeer (*peer)();
  const char* protocol;
};

const Server kServers[] = {
    {"postgres", "KPZ_TEST_PG_PORT", &PostgresPeer, "postgres"},
    {"mysql", "KPZ_TEST_MARIADB_PORT", &MariaDBPeer, "mysql"},
};

class DatabaseBlackbox : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override { KPZ_REQUIRE_PEER(GetParam().var); }
};

TEST_P(DatabaseBlackbox, DoctorReachesTheServer) {
  SQLPeer p = GetParam().peer();
  Env env = DatabaseEnv(p, GetParam().engine);
  RunResult r = RunKpz({"doctor", "--protocol", GetParam().protocol, "--method", "nosuch"}, env);
  std::string line = LineWith(r.out, "  reachability:");
  EXPECT_EQ(line, "  reachability:    ok (" + std::string(GetParam().engine) + "://" + p.user +
                      "@127.0.0.1:" + std::to_string(p.port) + "/" + p.database +
                      "; the credential was accepted)")
      << r.out << r.err;
  EXPECT_EQ(r.out.find(p.password), std::string::npos);
  EXPECT_EQ(r.err.find(p.password), std::string::npos);
}

TEST_P(DatabaseBlackbox, DoctorReportsClassifiedFailures) {
  SQLPeer p = GetParam().peer();
  struct Case {
    const char* what;
    Env change;
    int exit_code;
    std::string line;
  };
  std::string engine = GetParam().engine;
  const Case cases[] = {
      {"wrong password",
       {{"KPZ_TRANSPORT_PASSWORD", p.password + "-wrong"}},
       4,
       "  reachability:    FAIL KPZ-AUT-0001 (auth)" + std::string(kDash) + "the " + engine +
           " target refused kpz's credential"},
      {"unknown database",
       {{"KPZ_TARGET_DATABASE", "kpz_no_such_database"}},
       5,
       "  reachability:    FAIL KPZ-TGT-0002 (target)" + std::string(kDash) +
           "the database named in KPZ_TARGET_DATABASE does not exist on 127.0.0.1"},
      {"closed port",
       {{"KPZ_TRANSPORT_PORT", std::to_string(ClosedLoopbackPort())}},
       5,
       "  reachability:    FAIL KPZ-TGT-0001 (target)" + std::string(kDash) + "cannot reach the " +
           engine + " target at 127.0.0.1"},
  };
  for (const Case& c : cases) {
    Env env = DatabaseEnv(p, engine);
    for (const auto& [k, v] : c.change) env[k] = v;
    RunResult r = RunKpz({"doctor", "--protocol", GetParam().protocol, "--method", "nosuch"}, env);
    EXPECT_EQ(LineWith(r.out, "  reachability:"), c.line) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out.find(p.password), std::string::npos) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseBlackbox, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.engine); });

TEST(DatabaseFamily, EngineOutsideTheProtocolsFamilyIsRefused) {
  // No server is needed: the refusal comes before any dial.
  SQLPeer p;
  p.host = "127.0.0.1";
  p.port = ClosedLoopbackPort();
  p.user = "admin";
  p.password = "family-pw-1";
  Env env = DatabaseEnv(p, "postgres");
  RunResult r = RunKpz({"doctor", "--protocol", "mysql", "--method", "nosuch"}, env);
  EXPECT_EQ(LineWith(r.out, "  reachability:"),
            "  reachability:    FAIL KPZ-CFG-0002 (config)" + std::string(kDash) +
                "the database engine \"postgres\" does not speak the mysql protocol's SQL")
      << r.out;
  // The PostgreSQL family shares one dialect: a closed port, not a refusal.
  env["KPZ_DB_ENGINE"] = "cockroachdb";
  r = RunKpz({"doctor", "--protocol", "postgres", "--method", "nosuch"}, env);
  EXPECT_NE(LineWith(r.out, "  reachability:").find("KPZ-TGT-0001"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kpz::testing
