/*
 * Checks the registry, the transport helpers, capability detection, parameter refusal and the
 * credential's secret list. Fake supplies provisioners with chosen names and kinds, FakeSession
 * adds the optional capabilities, and Sample builds a fresh registry for the tests that need a
 * populated one. No test touches the process registry, so none depends on what another registered.
 */
#include "provision/registry.h"

#include <gtest/gtest.h>

#include "kpzerr/kpzerr.h"
#include "transport/transport.h"

namespace kpz::provision {
namespace {

// Reports whatever names and kinds it is given, empty names included, which lets the tests provoke
// registration faults. Provision and Revoke do nothing and succeed.
class Fake : public Provisioner {
 public:
  Fake(std::string protocol, std::string method, std::vector<transport::Kind> kinds = {"local"})
      : protocol_(std::move(protocol)), method_(std::move(method)), kinds_(std::move(kinds)) {}
  std::string Description() const override { return "fake"; }
  std::string Method() const override { return method_; }
  std::string Protocol() const override { return protocol_; }
  base::Result<Credential> Provision(const base::Context&, transport::Transport&,
                                     Request) override {
    return Credential{};
  }
  base::Error Revoke(const base::Context&, transport::Transport&, Request) override {
    return nullptr;
  }
  std::vector<transport::Kind> Transports() const override { return kinds_; }

 private:
  std::string protocol_, method_;
  std::vector<transport::Kind> kinds_;
};

// Inherits the three capability interfaces beside Fake, so a dynamic_cast from a Provisioner
// reference has to cross to a sibling base.
class FakeSession : public Fake, public SessionOnly, public UsernameLimiter, public EngineNamer {
 public:
  using Fake::Fake;
  int MaxUsernameLen() const override { return 20; }
  std::string Engine() const override { return "mysql"; }
};

// The six entries are deliberately usable as unsorted input: ssh comes first and its methods are
// out of order, so the listing tests would notice if insertion order leaked through.
Registry Sample() {
  Registry r;
  for (auto [p, m] : std::vector<std::pair<std::string, std::string>>{
           {"ssh", "ephemeral-password"}, {"ssh", "ephemeral-key"}, {"ssh", "existing-user-key"},
           {"rdp", "ad-group"}, {"mysql", "temp-user"}, {"k8s", "serviceaccount-token"}}) {
    // An Error converts to false when it holds no failure, so EXPECT_FALSE asserts success here
    // and throughout.
    EXPECT_FALSE(r.TryRegister(std::make_shared<Fake>(p, m)));
  }
  return r;
}

TEST(Registry, GetNormalisesNames) {
  Registry r = Sample();
  // The pairs put spaces, a tab, a newline and capitals around the same entry; each must resolve
  // to the one stored as ssh and ephemeral-key.
  for (auto [p, m] : std::vector<std::pair<std::string, std::string>>{
           {"ssh", "ephemeral-key"}, {"  SSH \t", "Ephemeral-KEY"}, {"Ssh", " ephemeral-key\n"}}) {
    auto got = r.Get(p, m);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ((*got)->Protocol(), "ssh");
    EXPECT_EQ((*got)->Method(), "ephemeral-key");
  }
}

TEST(Registry, LookupFailures) {
  Registry r = Sample();
  struct Case {
    std::string protocol, method, code, message, remediation;
  };
  // The first case fails on the protocol, so its method "x" is never looked up. The empty method
  // in the second passes normalisation unchanged and is reported as unknown rather than as
  // missing.
  const Case cases[] = {
      {" Telnet ", "x", "KPZ-USE-0002", "unknown protocol \"telnet\"",
       "available protocols: k8s, mysql, rdp, ssh"},
      {"ssh", "", "KPZ-USE-0003", "ssh has no method \"\"",
       "available methods for ssh: ephemeral-key, ephemeral-password, existing-user-key"},
      {"SSH", " Nope ", "KPZ-USE-0003", "ssh has no method \"nope\"",
       "available methods for ssh: ephemeral-key, ephemeral-password, existing-user-key"},
  };
  for (const Case& c : cases) {
    auto got = r.Get(c.protocol, c.method);
    ASSERT_FALSE(got.has_value());
    kpzerr::Record rec = kpzerr::Of(got.error());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, c.code);
    EXPECT_EQ(rec->Category, "usage");
    EXPECT_EQ(rec->Message, c.message);
    EXPECT_EQ(rec->Remediation, c.remediation);
    EXPECT_EQ(rec->ExitCode(), 2);
  }
}

TEST(Registry, ListsAreSorted) {
  Registry r = Sample();
  EXPECT_EQ(r.Protocols(), (std::vector<std::string>{"k8s", "mysql", "rdp", "ssh"}));
  EXPECT_EQ(r.Methods("SSH"),
            (std::vector<std::string>{"ephemeral-key", "ephemeral-password", "existing-user-key"}));
  EXPECT_TRUE(r.Methods(" ssh").empty());  // lower-cased, not trimmed
  EXPECT_TRUE(r.Methods("vnc").empty());
  std::vector<std::string> all;
  // The pairs are built from what each provisioner reports, so this checks the order of the
  // pointers and not just the map keys.
  for (Provisioner* p : r.All()) all.push_back(p->Protocol() + "/" + p->Method());
  EXPECT_EQ(all, (std::vector<std::string>{"k8s/serviceaccount-token", "mysql/temp-user",
                                           "rdp/ad-group", "ssh/ephemeral-key",
                                           "ssh/ephemeral-password", "ssh/existing-user-key"}));
}

TEST(Registry, RegistrationFaults) {
  Registry r = Sample();
  EXPECT_EQ(r.TryRegister(std::make_shared<Fake>("ssh", "ephemeral-key")).Text(),
            "provision: ssh method \"ephemeral-key\" registered twice");
  EXPECT_EQ(r.TryRegister(std::make_shared<Fake>("", "x")).Text(),
            "provision: provisioner must report a protocol and a method");
  EXPECT_EQ(r.TryRegister(std::make_shared<Fake>("x", "")).Text(),
            "provision: provisioner must report a protocol and a method");
  EXPECT_EQ(r.TryRegister(nullptr).Text(),
            "provision: provisioner must report a protocol and a method");
  // Still the six entries from Sample: the four refused registrations left nothing behind.
  EXPECT_EQ(r.All().size(), 6u);
}

TEST(RegistryDeathTest, RegisterStopsTheProgram) {
  // In this style the child process runs the test again from its start, so the first registration
  // below is repeated there before the fatal one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registry r;
  r.Register(std::make_shared<Fake>("ssh", "x"));
  // The exit happens in the child process. The test matches its status and what it wrote to
  // standard error.
  EXPECT_EXIT(r.Register(std::make_shared<Fake>("ssh", "x")), testing::ExitedWithCode(2),
              "provision: ssh method \"x\" registered twice");
}

TEST(Transports, SoleSupportsAndCheck) {
  Fake one("k8s", "serviceaccount-token", {"kubernetes"});
  Fake two("ssh", "ephemeral-key", {"local", "ssh"});
  EXPECT_EQ(SoleTransport(one), "kubernetes");
  // Two supported kinds leave no single answer, so the result is empty rather than the first of
  // them.
  EXPECT_EQ(SoleTransport(two), "");
  EXPECT_TRUE(SupportsTransport(two, "ssh"));
  EXPECT_FALSE(SupportsTransport(two, "SSH"));
  EXPECT_FALSE(CheckTransport(two, "local"));

  // "SSH" differs from the supported "ssh" only in case, which is enough for a refusal.
  base::Error err = CheckTransport(two, "SSH");
  kpzerr::Record rec = kpzerr::Of(err);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "KPZ-CFG-0004");
  EXPECT_EQ(rec->Category, "config");
  EXPECT_EQ(rec->Message, "ssh method \"ephemeral-key\" cannot run over the SSH transport");
  EXPECT_EQ(rec->Remediation,
            "set KPZ_TRANSPORT to one this method supports, or choose a different method");
  // The cause must stay reachable through the wrapping record, with the kind exactly as the caller
  // passed it.
  auto unsupported = err.As<transport::UnsupportedError>();
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->Protocol, "ssh");
  EXPECT_EQ(unsupported->Method, "ephemeral-key");
  EXPECT_EQ(unsupported->Have, "SSH");
  EXPECT_EQ(unsupported->Supported, (std::vector<transport::Kind>{"local", "ssh"}));
}

TEST(Capabilities, DetectedByType) {
  Fake plain("ssh", "a");
  FakeSession rich("ovrane", "admin-session");
  EXPECT_FALSE(IsSessionOnly(plain));
  EXPECT_TRUE(IsSessionOnly(rich));
  EXPECT_EQ(EngineOf(plain), "");
  EXPECT_EQ(EngineOf(rich), "mysql");
  EXPECT_EQ(MaxUsernameLenOf(plain), 0);
  EXPECT_EQ(MaxUsernameLenOf(rich), 20);
}

TEST(RefuseIgnoredParams, NamesSetParamsInOrder) {
  Fake p("mysql", "rotate-password");
  config::Params params = config::NewParams(
      {{"KPZ_DB_ROLES", "x"}, {"KPZ_EMPTY", ""}, {"KPZ_GRANT_OPTION", "yes"}});
  // One name is set but empty and the other is missing; neither is refused, so the result holds no
  // error.
  EXPECT_FALSE(RefuseIgnoredParams(p, params, {"empty", "unset"}));
  // The names are given in an order unlike that of the parameters, and the message must follow the
  // argument order while leaving out the empty one.
  base::Error err = RefuseIgnoredParams(p, params, {"grant_option", "empty", "db_roles"});
  ASSERT_TRUE(err);
  // The refusal is a plain error, so no record can be extracted from it.
  EXPECT_FALSE(kpzerr::Of(err));
  EXPECT_EQ(err.Text(),
            "mysql rotate-password does not act on KPZ_GRANT_OPTION or KPZ_DB_ROLES: unset it, or "
            "use a method that does");
}

TEST(Credential, Secrets) {
  Credential c;
  c.Password = "pw";
  EXPECT_EQ(c.Secrets(), std::vector<std::string>{"pw"});
  c.ClientKey = "ck";
  c.PrivateKey = "pk";
  c.BearerToken = "bt";
  c.PublicKey = "pub";
  c.ClientCert = "cert";
  // The public key and the client certificate are set but must not be listed. The expected order
  // is fixed and differs from the order of assignment above, where ck came before pk.
  EXPECT_EQ(Secrets(&c), (std::vector<std::string>{"pw", "pk", "bt", "ck"}));
  EXPECT_TRUE(Secrets(nullptr).empty());
}

}  // namespace
}  // namespace kpz::provision
