// k8s serviceaccount-token through the built binary against a fake API
// server: the exact request sequence and bodies, the payload, the checkin,
// a failed step rolled back, and the coded failures of the dial.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "fakes/kube_api.h"
#include "support/run_binary.h"

namespace kpz::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using fakes::FakeKubeAPI;
using fakes::KubeStep;
using fakes::Reply;

constexpr const char* kToken = "kube-admin-token-7f3e9a";
constexpr const char* kMinted = "eyJhbGciOiJSUzI1NiJ9.minted.sig";
constexpr const char* kSA = "/api/v1/namespaces/team/serviceaccounts";
constexpr const char* kRB = "/apis/rbac.authorization.k8s.io/v1/namespaces/team/rolebindings";
constexpr const char* kSABody =
    R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"tolmere-alicesmith","namespace":"team","labels":{"app.kubernetes.io/managed-by":"tolmere-quarnel"},"annotations":{"kpz.tolmere.io/user":"alice.smith@example.com"}}})";
constexpr const char* kRBBody =
    R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":"tolmere-alicesmith-binding","labels":{"app.kubernetes.io/managed-by":"tolmere-quarnel"},"namespace":"team"},"subjects":[{"kind":"ServiceAccount","name":"tolmere-alicesmith","namespace":"team"}],"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"reader"}})";

Reply R(int status, std::string body = "", std::chrono::milliseconds delay = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

class KubeBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    api = FakeKubeAPI::Start();
    ASSERT_NE(api, nullptr);
  }
  Env KubeEnv() {
    return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
            {"KPZ_USER_EMAIL", "alice.smith@example.com"},
            {"KPZ_CONFIG", EmptyConfigFile()},
            {"KPZ_TRANSACTION_ID", "txn-k8s-1"},
            {"KPZ_KUBE_API_SERVER", api->URL()},
            {"KPZ_KUBE_TOKEN", kToken},
            {"KPZ_KUBE_NAMESPACE", "team"},
            {"KPZ_KUBE_ROLE", "reader"},
            {"KPZ_KUBE_SERVICE_ACCOUNT_DIR", dir.path() + "/none"}};
  }
  RunResult Run(const std::string& action, const Env& env) {
    return RunKpz({action, "k8s", "--method", "serviceaccount-token"}, env);
  }
  void ExpectNoSecretInLogs(const RunResult& r) {
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kMinted), std::string::npos) << r.err;
  }
  ScratchDir dir;
  std::unique_ptr<FakeKubeAPI> api;
};

TEST_F(KubeBlackbox, CheckoutThenCheckin) {
  api->Script({
      {"POST", kSA, kSABody, R(201)},
      {"GET", "/apis/rbac.authorization.k8s.io/v1/namespaces/team/roles/reader", std::nullopt, R(200)},
      {"POST", kRB, kRBBody, R(201)},
      {"POST", std::string(kSA) + "/tolmere-alicesmith/token",
       R"({"apiVersion":"authentication.k8s.io/v1","kind":"TokenRequest","spec":{"expirationSeconds":3600}})",
       R(201, std::string(R"({"status":{"token":")") + kMinted +
                  R"(","expirationTimestamp":"2099-01-01T00:00:00Z"}})")},
  });
  RunResult r = Run("checkout", KubeEnv());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(api->Mismatches(), "");
  EXPECT_TRUE(api->Done());
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["bearer_token"], kMinted);
  EXPECT_EQ(j["username"], "tolmere-alicesmith");
  EXPECT_EQ(j["api_server"], api->URL());
  EXPECT_EQ(j["namespace"], "team");
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
  for (const auto& req : api->Requests()) {
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(req.Header("Accept"), "application/json");
  }
  ExpectNoSecretInLogs(r);

  api->Script({
      {"DELETE", std::string(kRB) + "/tolmere-alicesmith-binding", std::nullopt, R(200)},
      {"DELETE", std::string(kSA) + "/tolmere-alicesmith", std::nullopt, R(404)},
  });
  RunResult in = Run("checkin", KubeEnv());
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out, "");
  EXPECT_EQ(api->Mismatches(), "");
  EXPECT_TRUE(api->Done());
}

TEST_F(KubeBlackbox, DoctorReachesTheAPIServer) {
  api->Script({});
  RunResult r = RunKpz({"doctor", "--protocol", "k8s", "--method", "serviceaccount-token"}, KubeEnv());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("reachability:    ok (" + api->URL() + "; the credential was accepted)"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(api->Requests().size(), 1u);
  EXPECT_EQ(api->Requests()[0].target, "/version");
}

TEST_F(KubeBlackbox, FailedMintIsRolledBack) {
  api->Script({
      {"POST", kSA, std::nullopt, R(201)},
      {"GET", "/apis/rbac.authorization.k8s.io/v1/namespaces/team/roles/reader", std::nullopt, R(200)},
      {"POST", kRB, std::nullopt, R(201)},
      {"POST", std::string(kSA) + "/tolmere-alicesmith/token", std::nullopt,
       R(500, R"({"message":"etcd is down"})")},
      {"DELETE", std::string(kRB) + "/tolmere-alicesmith-binding", std::nullopt, R(200)},
      {"DELETE", std::string(kSA) + "/tolmere-alicesmith", std::nullopt, R(200)},
  });
  RunResult r = Run("checkout", KubeEnv());
  EXPECT_EQ(r.exit_code, 6) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.HasErrLine("etcd is down")) << r.err;
  EXPECT_TRUE(r.HasErrLine("removed partially provisioned service account")) << r.err;
  EXPECT_EQ(api->Mismatches(), "");
  EXPECT_TRUE(api->Done());
}

TEST_F(KubeBlackbox, DialFailuresAreCoded) {
  // 401 on the probe.
  api->Script({}, /*expect_probe=*/false);
  api->Fallback(R(401, R"({"message":"Unauthorized"})"));
  RunResult denied = Run("checkout", KubeEnv());
  EXPECT_EQ(denied.exit_code, 4) << denied.err;
  EXPECT_TRUE(denied.HasErrLine("KPZ-AUT-0001")) << denied.err;
  EXPECT_EQ(denied.out, "");

  // An untrusted certificate.
  ScratchDir pki_dir;
  fakes::TestPKI pki = fakes::MakeTestPKI(pki_dir.path());
  auto tls = FakeKubeAPI::StartTLS(pki.server_cert, pki.server_key);
  ASSERT_NE(tls, nullptr);
  Env env = KubeEnv();
  env["KPZ_KUBE_API_SERVER"] = tls->URL();
  RunResult untrusted = Run("checkout", env);
  EXPECT_EQ(untrusted.exit_code, 4) << untrusted.err;
  EXPECT_TRUE(untrusted.HasErrLine("KPZ-AUT-0004")) << untrusted.err;

  // A server that does not answer within the run's timeout: the dial is
  // cut off as an unanswering target, as over SSH.
  api->Fallback(R(200, "{}", 10s));
  env = KubeEnv();
  env["KPZ_TIMEOUT"] = "1s";
  RunResult slow = Run("checkout", env);
  EXPECT_EQ(slow.exit_code, 5) << slow.err;
  EXPECT_TRUE(slow.HasErrLine("code=KPZ-TGT-0001")) << slow.err;
  EXPECT_TRUE(slow.HasErrLine("calling kubernetes GET /version: context deadline exceeded")) << slow.err;
  EXPECT_EQ(slow.out, "");

  // Plain HTTP to a host other than the loopback one never carries the token.
  env = KubeEnv();
  env["KPZ_KUBE_API_SERVER"] = "http://127.0.0.1@kube.invalid:" + std::to_string(api->Port());
  RunResult plain = Run("checkout", env);
  EXPECT_NE(plain.exit_code, 0);
  EXPECT_TRUE(plain.HasErrLine("kubernetes API server must be https")) << plain.err;
  ExpectNoSecretInLogs(plain);
}

}  // namespace
}  // namespace kpz::testing
