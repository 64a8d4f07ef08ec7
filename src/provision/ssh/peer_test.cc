// The key methods against real accounts on this host: the issued key logs in
// to the loopback sshd, and after checkin it no longer does.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "provision/ssh/methods.h"
#include "provision/unixhost/peer_support.h"
#include "provision/unixhost/toolkit.h"
#include "transport/local.h"
#include "transport/ssh.h"

namespace kpz::provision::ssh {
namespace {

namespace peer = unixhost::peer;

::testing::Environment* const sweep =
    ::testing::AddGlobalTestEnvironment(new peer::SweepEnvironment);

class KeyPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KPZ_NEED(kpz::testing::IsRoot(), "creating Unix accounts needs root");
    KPZ_NEED(peer::HaveSSHD(), "no loopback sshd (KPZ_TEST_SSHD_PORT)");
    unixhost::ResetToolCacheForTest();
    log = audit::Logger::New(peer::Getenv("KPZ_TEST_DEBUG") == "1"
                                 ? static_cast<base::Writer*>(&err)
                                 : &out,
                             audit::Level::kDebug, "text", nullptr);
  }
  Request Req(const std::string& user, config::Env env, std::string session = "tx-1") {
    env["KPZ_HOME_ROOT"] = peer::RunRoot();
    Request r;
    r.UserEmail = user + "@example.com";
    r.Username = user;
    r.SessionID = std::move(session);
    r.TargetHost = "127.0.0.1";
    r.Params = config::NewParams(std::move(env));
    r.Log = log;
    return r;
  }
  std::string KeyFile(const Credential& c) {
    return scratch.Write("key-" + std::to_string(++keys), c.PrivateKey, 0600);
  }
  base::Result<std::unique_ptr<transport::SSH>> DialLoopback() {
    transport::SSHConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::stoi(peer::Getenv("KPZ_TEST_SSHD_PORT"));
    cfg.User = "root";
    cfg.PrivateKeyPath = peer::Getenv("KPZ_TEST_SSH_KEY");
    cfg.KnownHostsPath = peer::Getenv("KPZ_TEST_SSH_KNOWN_HOSTS");
    return transport::DialSSH(ctx, log, cfg);
  }

  base::Context ctx = base::Context::Background();
  std::unique_ptr<transport::Local> local = transport::NewLocal();
  kpz::testing::ScratchDir scratch;
  int keys = 0;
  base::StringWriter out;
  base::FdWriter err{2};
  audit::Logger log;
};

TEST_F(KeyPeerTest, EphemeralKeyLogsInUntilCheckin) {
  for (const char* type : {"ed25519", "rsa"}) {
    peer::TestAccount acct;
    EphemeralKey m;
    config::Env env = {{"KPZ_SSH_KEY_TYPE", type}, {"KPZ_SSH_RSA_BITS", "2048"}};
    auto c = m.Provision(ctx, *local, Req(acct.name(), env));
    ASSERT_TRUE(c.has_value()) << c.error().Text() << out.str();
    std::string key = KeyFile(*c);

    // ssh-keygen reads the private key back to the public half we installed.
    auto derived = kpz::testing::RunProgram("/usr/bin/ssh-keygen", {"-y", "-f", key});
    ASSERT_EQ(derived.exit_code, 0) << derived.err;
    EXPECT_TRUE(c->PublicKey.starts_with(std::string(base::TrimSpace(derived.out)))) << type;

    struct stat st;
    ASSERT_EQ(stat((acct.home() + "/.ssh/authorized_keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(peer::ShadowEntry(acct.name())[1], "*");

    auto login = peer::SSHLogin(acct.name(), key);
    EXPECT_EQ(login.exit_code, 0) << type << ": " << login.err;

    ASSERT_FALSE(m.Revoke(ctx, *local, Req(acct.name(), {})));
    EXPECT_TRUE(kpz::testing::AccountExists(acct.name()));
    EXPECT_FALSE(std::filesystem::exists(acct.home() + "/.ssh/authorized_keys"));
    EXPECT_NE(peer::SSHLogin(acct.name(), key).exit_code, 0) << type;
    EXPECT_EQ(out.str().find(c->PrivateKey.substr(36, 70)), std::string::npos);
  }
}

TEST_F(KeyPeerTest, CheckinRemovesBothCheckoutsAndCanDeleteTheAccount) {
  peer::TestAccount acct;
  EphemeralKey m;
  auto a = m.Provision(ctx, *local, Req(acct.name(), {}, "tx-a"));
  auto b = m.Provision(ctx, *local, Req(acct.name(), {}, "tx-b"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::string ka = KeyFile(*a), kb = KeyFile(*b);
  EXPECT_EQ(peer::SSHLogin(acct.name(), ka).exit_code, 0);
  EXPECT_EQ(peer::SSHLogin(acct.name(), kb).exit_code, 0);
  ASSERT_FALSE(m.Revoke(ctx, *local,
                        Req(acct.name(), {{"KPZ_DELETE_USER", "1"}, {"KPZ_REMOVE_HOME", "1"}})));
  EXPECT_FALSE(kpz::testing::AccountExists(acct.name()));
  EXPECT_FALSE(std::filesystem::exists(acct.home()));
  EXPECT_NE(peer::SSHLogin(acct.name(), kb).exit_code, 0);
}

TEST_F(KeyPeerTest, CheckinOfAnAbsentAccountSucceeds) {
  peer::TestAccount acct;
  EXPECT_FALSE(EphemeralKey().Revoke(ctx, *local, Req(acct.name(), {{"KPZ_DELETE_USER", "1"}})));
  EXPECT_FALSE(ExistingUserKey().Revoke(ctx, *local, Req(acct.name(), {})));
}

TEST_F(KeyPeerTest, ExistingUserKeyLeavesTheAccountAlone) {
  peer::TestAccount acct;
  ExistingUserKey m;
  auto missing = m.Provision(ctx, *local, Req(acct.name(), {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(kpz::testing::AccountExists(acct.name()));

  ASSERT_TRUE(acct.Create());
  ASSERT_EQ(kpz::testing::RunProgram("/usr/sbin/usermod", {"-p", "*", acct.name()}).exit_code, 0);
  auto c = m.Provision(ctx, *local, Req(acct.name(), {{"KPZ_SUDO", "true"}}));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_FALSE(std::filesystem::exists("/etc/sudoers.d/" + acct.name()));
  std::string key = KeyFile(*c);
  EXPECT_EQ(peer::SSHLogin(acct.name(), key).exit_code, 0);
  ASSERT_FALSE(m.Revoke(ctx, *local, Req(acct.name(), {})));
  EXPECT_TRUE(kpz::testing::AccountExists(acct.name()));
  EXPECT_NE(peer::SSHLogin(acct.name(), key).exit_code, 0);
}

// Through the local transport and through the SSH transport's link check:
// a link the account planted, at the file or at its directory, is refused
// and left as it is, and nothing is written where it points.
TEST_F(KeyPeerTest, PlantedLinkIsNotFollowed) {
  auto ssh = DialLoopback();
  ASSERT_TRUE(ssh.has_value()) << ssh.error().Text();
  std::string elsewhere = scratch.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  struct Case {
    const char* plant;  // run as the account in its home
    const char* link;   // the path refused, below the home
  };
  const Case cases[] = {
      {"mkdir -m 700 .ssh && ln -s /etc/shadow .ssh/authorized_keys", "/.ssh/authorized_keys"},
      {"ln -s \"$0\" .ssh", "/.ssh"},
  };
  for (transport::ShellTransport* shell : {static_cast<transport::ShellTransport*>(local.get()),
                                           static_cast<transport::ShellTransport*>(ssh->get())}) {
    for (const Case& c : cases) {
      peer::TestAccount acct;
      ASSERT_TRUE(acct.Create());
      ASSERT_EQ(kpz::testing::RunProgram("/usr/sbin/runuser",
                                         {"-u", acct.name(), "--", "/bin/sh", "-c",
                                          std::string("cd \"$1\" && ") + c.plant, elsewhere,
                                          acct.home()})
                    .exit_code,
                0);
      ExistingUserKey existing;
      EphemeralKey ephemeral;
      for (Provisioner* m : std::initializer_list<Provisioner*>{&existing, &ephemeral}) {
        auto r = m->Provision(ctx, *shell, Req(acct.name(), {}));
        ASSERT_FALSE(r.has_value()) << shell->Describe() << " " << c.plant;
        EXPECT_EQ(r.error().Text().substr(r.error().Text().find(": ") + 2),
                  acct.home() + c.link + " is a symbolic link")
            << r.error().Text();
      }
      EXPECT_TRUE(std::filesystem::is_symlink(acct.home() + c.link)) << c.plant;
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.plant;
    }
  }
  EXPECT_FALSE((*ssh)->Close());
}

TEST_F(KeyPeerTest, LDAPPassthroughChecksTheAccount) {
  peer::TestAccount acct;
  LDAPPassthrough m;
  EXPECT_FALSE(m.Provision(ctx, *local, Req(acct.name(), {})).has_value());
  ASSERT_TRUE(acct.Create());
  auto c = m.Provision(ctx, *local, Req(acct.name(), {}));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Primary, "");
}

TEST_F(KeyPeerTest, EphemeralKeyOverSSH) {
  auto ssh = DialLoopback();
  ASSERT_TRUE(ssh.has_value()) << ssh.error().Text();
  peer::TestAccount acct;
  EphemeralKey m;
  auto c = m.Provision(ctx, **ssh, Req(acct.name(), {}));
  ASSERT_TRUE(c.has_value()) << c.error().Text() << out.str();
  std::string key = KeyFile(*c);
  EXPECT_EQ(peer::SSHLogin(acct.name(), key).exit_code, 0);
  ASSERT_FALSE(m.Revoke(ctx, **ssh, Req(acct.name(), {{"KPZ_DELETE_USER", "1"}, {"KPZ_REMOVE_HOME", "1"}})));
  EXPECT_FALSE(kpz::testing::AccountExists(acct.name()));
  EXPECT_NE(peer::SSHLogin(acct.name(), key).exit_code, 0);
  EXPECT_FALSE((*ssh)->Close());
}

}  // namespace
}  // namespace kpz::provision::ssh
