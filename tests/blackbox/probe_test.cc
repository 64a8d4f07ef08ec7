// `kpz probe` through the built binary: the listing of what is registered,
// one protocol's methods, and the checks for one method, which decide from
// the registry and the configuration alone and touch nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/run_binary.h"

namespace kpz::testing {
namespace {

using Env = std::map<std::string, std::string>;

const char kFailDash[] = "FAIL \xE2\x80\x94 ";


Env BaseEnv() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"KPZ_USER_EMAIL", "alice.smith@example.com"},
          {"KPZ_CONFIG", EmptyConfigFile()}};
}

Env With(Env env, const Env& extra) {
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

bool HasLine(const RunResult& r, const std::string& fragment) { return r.HasErrLine(fragment); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(ProbeTest, ListsEveryProvisionerWithoutAProtocol) {
  // KPZ_PROTOCOL from the environment does not turn the listing into a check.
  for (const Env& env : {BaseEnv(), With(BaseEnv(), {{"KPZ_PROTOCOL", "ssh"}, {"KPZ_METHOD", "x"}})}) {
    RunResult r = RunKpz({"probe"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = "registered protocols and methods:\n";
    const std::string tail =
        "\nRESTCONF and vendor network devices are deliberately unbuilt; ARCHITECTURE.md says "
        "why.\n";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    ASSERT_GE(r.out.size(), head.size() + tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    std::string rows = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    // Columns of 10, 16 and 16 characters, one blank apart, sorted by protocol
    // then method.
    std::regex row(R"(  ([a-z0-9-]+) +([a-z0-9-]+) +([a-z,]+) (.+))");
    std::string previous;
    int count = 0;
    for (const std::string& line : Lines(rows)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, row)) << line;
      std::string key = m[1].str() + " " + m[2].str();
      EXPECT_LT(previous, key);
      previous = key;
      ++count;
    }
    EXPECT_GE(count, 10);
    EXPECT_NE(rows.find("  ssh        ephemeral-key    local,ssh        create a local account on "
                        "the target and install a generated key for it\n"),
              std::string::npos)
        << rows;
    // A method name longer than its column pushes the rest right by the overflow.
    EXPECT_NE(rows.find("  ssh        existing-user-key local,ssh        "), std::string::npos);
    EXPECT_NE(rows.find("  vnc        rotate-password  local,ssh        "), std::string::npos);
  }
}

TEST(ProbeTest, ListsTheMethodsOfOneProtocol) {
  // The protocol as argument or as flag, matched after trimming and lower-casing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"probe", "vnc"}, {"probe", "--protocol", "vnc"},
        {"probe", "-protocol=VNC"}}) {
    RunResult r = RunKpz(args, BaseEnv());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string protocol = args.back() == "-protocol=VNC" ? "VNC" : "vnc";
    EXPECT_EQ(r.out, "protocol " + protocol +
                         " methods:\n"
                         "  rotate-password  set the VNC server's password for the checkout and "
                         "rotate it again at checkin\n");
  }
}

TEST(ProbeTest, UnknownProtocolOrMethodExits2) {
  // Unknown protocol and no method: the none-registered line with every protocol.
  RunResult r = RunKpz({"probe", "nosuch"}, BaseEnv());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("protocol nosuch methods:\n"
                        "  \\(none registered; available protocols: ([a-z0-9-]+, )*ssh(, [a-z0-9-]+)*\\)\n")))
      << r.out;
  EXPECT_NE(r.out.find("ovrane, "), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string code;
  } cases[] = {
      {{"probe", "ssh", "--method", "nosuch"}, "code=KPZ-USE-0003"},
      {{"probe", "nosuch", "--method", "ephemeral-key"}, "code=KPZ-USE-0002"},
  };
  for (const auto& c : cases) {
    RunResult r = RunKpz(c.args, BaseEnv());
    EXPECT_EQ(r.exit_code, 2) << c.code << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.code;
    EXPECT_TRUE(HasLine(r, c.code)) << r.err;
  }
}

TEST(ProbeTest, CommandLineErrors) {
  RunResult r = RunKpz({"probe", "ssh", "--method", "ephemeral-key", "extra"}, BaseEnv());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.ErrLines().at(0), "unexpected arguments: extra");

  r = RunKpz({"probe", "ssh", "--db-name"}, BaseEnv());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(HasLine(r, "code=KPZ-USE-0004")) << r.err;

  // A configuration that cannot be resolved ends probe with its category's code.
  r = RunKpz({"probe", "ssh", "--config", "/nonexistent/kpz.yml"}, BaseEnv());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(HasLine(r, "code=KPZ-CFG-0003")) << r.err;
}

TEST(ProbeTest, ChecksOneMethod) {
  RunResult r = RunKpz({"probe", "ssh", "--method", "ephemeral-key"}, BaseEnv());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ssh ephemeral-key\n"
            "  description:      create a local account on the target and install a generated key "
            "for it\n"
            "  transports:       local,ssh\n"
            "  configured:       local\n"
            "  transport check:  ok\n"
            "  configuration:    ok\n"
            "  target account:   alicesmith (derived from alice.smith@example.com)\n"
            "  mode:             standard\n"
            "\n"
            "no side effects were performed.\n");
}

TEST(ProbeTest, TargetAccountSources) {
  struct Case {
    Env extra;
    std::string line;
  } cases[] = {
      {{{"KPZ_USERNAME", "Deploy.Bot_With_A_Name_Longer_Than_32"}},
       "  target account:   Deploy.Bot_With_A_Name_Longer_Than_32 (explicit)"},
      {{{"KPZ_USERNAME", "ops-{{ local_part }}"}},
       "  target account:   ops-alice.smith (from ops-{{ local_part }})"},
      {{{"KPZ_USERNAME_PREFIX", "x"}}, "  target account:   xalicesmith (derived from alice.smith@example.com)"},
  };
  for (const auto& c : cases) {
    RunResult r = RunKpz({"probe", "ssh", "--method", "ephemeral-key"}, With(BaseEnv(), c.extra));
    EXPECT_EQ(r.exit_code, 0) << c.line << "\n" << r.err;
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
  }
}

TEST(ProbeTest, FailedChecksExit3WithoutTheNoSideEffectsLine) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> lines;  // expected, in order
  } cases[] = {
      {"transport not accepted",
       {"probe", "ssh", "--method", "ephemeral-key", "--transport", "winrm"},
       With(BaseEnv(), {{"KPZ_TARGET_HOST", "win.example.test"},
                        {"KPZ_TRANSPORT_USER", "admin"},
                        {"KPZ_TRANSPORT_PASSWORD", "winrm-pw-123"}}),
       {"  configured:       winrm",
        std::string("  transport check:  ") + kFailDash +
            "KPZ-CFG-0004: ssh method \"ephemeral-key\" cannot run over the winrm transport",
        "  configuration:    ok"}},
      {"configuration incomplete",
       {"probe", "ssh", "--method", "ephemeral-key", "--transport", "ssh"},
       BaseEnv(),
       {"  transport check:  ok", "  configuration:    FAIL",
        "    - KPZ-CFG-0001: the configuration is incomplete: ssh transport requires a target host "
        "(KPZ_TARGET_HOST or --target-host)",
        "  mode:             standard"}},
      {"no account name",
       {"probe", "ssh", "--method", "ephemeral-key"},
       With(BaseEnv(), {{"KPZ_USER_EMAIL", "@example.com"}}),
       {"  configuration:    ok",
        std::string("  target account:   ") + kFailDash +
            "KPZ-CFG-0005: no target account name can be derived from this identity"}},
  };
  for (const auto& c : cases) {
    RunResult r = RunKpz(c.args, c.env);
    EXPECT_EQ(r.exit_code, 3) << c.label << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("no side effects were performed."), std::string::npos) << c.label;
    std::vector<std::string> got = Lines(r.out);
    size_t at = 0;
    for (const std::string& want : c.lines) {
      bool found = false;
      for (; at < got.size() && !found; ++at) found = got[at].rfind(want, 0) == 0;
      EXPECT_TRUE(found) << c.label << ": wanted a line starting " << want << "\n" << r.out;
    }
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST(ProbeTest, GatewayModeChecks) {
  Env gateway = With(BaseEnv(), {{"KPZ_OVRANE_BROKER_API_URL", "https://gw.example.test"},
                                 {"KPZ_OVRANE_BROKER_API_TOKEN", "broker-token-0123456789"},
                                 {"KPZ_OVRANE_URL", "https://gw.example.test"},
                                 {"KPZ_TRANSACTION_ID", "tx-1"},
                                 {"KPZ_SESSION_DURATION", "90m"}});
  RunResult r = RunKpz({"probe", "ssh", "--method", "ephemeral-key", "--mode", "ovrane"}, gateway);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string tail =
      "  mode:             ovrane\n"
      "  ovrane:           https://gw.example.test\n"
      "  ovrane identity:  alice.smith@example.com\n"
      "  session expiry:   1h30m0s from checkout\n"
      "\n"
      "no side effects were performed.\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  EXPECT_EQ(r.out.find("broker-token-0123456789"), std::string::npos);

  // ssh accepts LDAP pass-through; vnc does not.
  Env passthrough = With(gateway, {{"KPZ_LDAP_AUTH_PASSTHROUGH", "true"}});
  r = RunKpz({"probe", "ssh", "--method", "ephemeral-key", "--mode", "ovrane"}, passthrough);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  r = RunKpz({"probe", "vnc", "--method", "rotate-password", "--mode", "ovrane"}, passthrough);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  const std::string fail = std::string("  session expiry:   1h30m0s from checkout\n") +
                           "  passthrough:      " + kFailDash +
                           "Ovrane does not support ldap_auth_passthrough for vnc\n";
  ASSERT_GE(r.out.size(), fail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - fail.size()), fail) << r.out;
}

TEST(ProbeTest, SessionOnlyMethodImpliesTheGatewayMode) {
  RunResult r = RunKpz({"probe", "ovrane", "--method", "admin-session"}, BaseEnv());
  // Without the gateway's settings the configuration is incomplete.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.out.find("  mode:             ovrane\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  configuration:    FAIL\n    - KPZ-CFG-0001: "), std::string::npos);
}

// A session-only method in another mode fails the probe as its checkout
// would, with the same message.
TEST(ProbeTest, SessionOnlyMethodInTheStandardModeFails) {
  std::vector<std::string> args = {"ovrane", "--method", "admin-session", "--mode", "standard"};
  std::vector<std::string> probe = {"probe"}, checkout = {"checkout"};
  probe.insert(probe.end(), args.begin(), args.end());
  checkout.insert(checkout.end(), args.begin(), args.end());
  RunResult r = RunKpz(probe, BaseEnv());
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  const std::string message =
      "KPZ-CFG-0002: ovrane admin-session issues a Ovrane session and cannot run in standard mode";
  EXPECT_NE(r.out.find("  mode:             standard\n  mode check:       " +
                       std::string(kFailDash) + message + " \xE2\x80\x94 run it with --mode "
                       "ovrane, or leave the mode unset and it is chosen\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("no side effects were performed."), std::string::npos) << r.out;

  RunResult c = RunKpz(checkout, BaseEnv());
  EXPECT_EQ(c.exit_code, 3) << c.err;
  EXPECT_NE(c.err.find(message.substr(std::string("KPZ-CFG-0002: ").size())), std::string::npos)
      << c.err;
}

// A listening socket on the loopback that nothing should connect to.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ProbeTest, NoSideEffects) {
  Listener target;
  std::string name = "kpzt" + std::to_string(getpid()) + "probe";
  Env env = With(BaseEnv(), {{"KPZ_TARGET_HOST", "127.0.0.1"},
                             {"KPZ_TRANSPORT_PORT", std::to_string(target.port())},
                             {"KPZ_TRANSPORT_USER", "root"},
                             {"KPZ_TRANSPORT_PASSWORD", "never-sent-123"},
                             {"KPZ_INSECURE_IGNORE_HOST_KEY", "true"},
                             {"KPZ_USERNAME", name}});
  for (std::string transport : {"ssh", "local"}) {
    RunResult r =
        RunKpz({"probe", "ssh", "--method", "ephemeral-key", "--transport", transport}, env);
    EXPECT_EQ(r.exit_code, 0) << transport << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("  target account:   " + name + " (explicit)\n"), std::string::npos);
    EXPECT_EQ(r.err.find("never-sent-123"), std::string::npos);
  }
  EXPECT_FALSE(target.Connected()) << "probe connected to the target";
  EXPECT_EQ(getpwnam(name.c_str()), nullptr) << "probe created an account";
}

}  // namespace
}  // namespace kpz::testing
