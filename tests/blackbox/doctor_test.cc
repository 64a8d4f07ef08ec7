// `kpz doctor` through the built binary: the report's sections on this host,
// the selected method, the transport's reachability (refused, unimplemented,
// incomplete, and a real sshd), the gateway section, and the exit codes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/peers.h"
#include "support/run_binary.h"

namespace kpz::testing {
namespace {

using Env = std::map<std::string, std::string>;

// Separates a status from its explanation in the report: a UTF-8 dash with a space on either side.
const char kDash[] = " \xE2\x80\x94 ";
// Leads the continuation lines of the report, such as hints, which carry no label of their own.
const char kIndent[] = "                   ";

// The starting environment for most tests here. Its KPZ_ names appear in the report's parameters
// line, so adding one also changes what LocalReportOnThisHost must expect. KPZ_CONFIG names a file
// explicitly, and that path is what the report shows as the config file.
Env BaseEnv() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"KPZ_USER_EMAIL", "alice@example.com"},
          {"KPZ_CONFIG", EmptyConfigFile()}};
}

// Takes env by value, so the caller's map stays as it was. Assignment lets extra win on a shared
// key, which insert would not do; RefusedCredentialExitsWithItsCode relies on this to replace the
// user "root" with "nobody".
Env With(Env env, const Env& extra) {
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// The report split into its sections: the first under "build", the others
// under their title line. Each holds its lines after the title.
struct Report {
  // In order of appearance, so titles.back() tells which section ended the report and whether an
  // optional one was printed.
  std::vector<std::string> titles;
  std::map<std::string, std::vector<std::string>> sections;
  // A missing section reads as an empty list instead of being inserted, so check the size before
  // indexing. The reference points into the Report or at the shared empty list; callers that parse
  // into a temporary must copy the result within the same statement.
  const std::vector<std::string>& operator[](const std::string& t) const {
    static const std::vector<std::string> none;
    auto it = sections.find(t);
    return it == sections.end() ? none : it->second;
  }
};

// A non-empty line that follows a blank one is taken as a title, and other lines belong to the
// current title. For example "kpz 0.2.0\n\nconfiguration\n  timeout: 25s\n" gives the titles
// "build" and "configuration", with "kpz 0.2.0" stored under the first and the timeout line under
// the second.
Report Parse(const std::string& out) {
  Report r;
  std::string title = "build";
  r.titles.push_back(title);
  bool blank = false;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // A last line without a newline is still kept: start then moves past the end and the loop
    // stops.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    start = nl + 1;
    // Only remembers that a gap was seen, so several blank lines in a row act as one.
    if (line.empty()) {
      blank = true;
      continue;
    }
    if (blank) {
      title = line;
      r.titles.push_back(title);
      r.sections[title];
      blank = false;
      continue;
    }
    r.sections[title].push_back(line);
  }
  return r;
}

// Asks the binary itself, so the doctor tests need no change when the version does. The last byte,
// the newline, is cut off; for empty output size() - 1 wraps to the largest value and substr still
// returns an empty string.
std::string Version() {
  RunResult r = RunKpz({"version"});
  return r.out.substr(0, r.out.size() - 1);
}

// A loopback port on which nothing listens.
int ClosedPort() { return ClosedLoopbackPort(); }

TEST(DoctorTest, LocalReportOnThisHost) {
  // Two variables whose names must be listed and whose values must not be. The database name is no
  // password, which shows that the rule covers ordinary parameters as well.
  Env env = With(BaseEnv(), {{"KPZ_DB_NAME", "orders"}, {"KPZ_TRANSPORT_PASSWORD", "pw-never-shown-1"}});
  RunResult r = RunKpz({"doctor"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("pw-never-shown-1"), std::string::npos);
  EXPECT_EQ(r.out.find("orders"), std::string::npos);

  Report rep = Parse(r.out);
  // Compared whole, so it also proves that the default local transport adds no transport section
  // after the provisioners.
  EXPECT_EQ(rep.titles, (std::vector<std::string>{"build", "configuration", "selected method",
                                                  "broker environment", "local tools",
                                                  "provisioners"}));

  // The build section names the version, the toolchain and who runs it.
  std::vector<std::string> build = rep["build"];
  // Stops the test here because the next lines index up to build[2].
  ASSERT_GE(build.size(), 3u) << r.out;
  EXPECT_EQ(build[0], "kpz " + Version());
  // regex_match has to cover the whole line: free toolchain text, then the platform, as in
  // "linux/amd64".
  EXPECT_TRUE(std::regex_match(build[1], std::regex("  toolchain:       .+ linux/[a-z0-9]+")))
      << build[1];
  EXPECT_EQ(build[2], "  uid/gid:         " + std::to_string(getuid()) + "/" +
                          std::to_string(getgid()));
  // Root gets three lines. Another user gets a fourth, the warning whose wording NotRootWarning
  // checks.
  EXPECT_EQ(build.size(), getuid() == 0 ? 3u : 4u);

  EXPECT_EQ(rep["configuration"],
            (std::vector<std::string>{"  config file:     " + EmptyConfigFile(),
                                      "  timeout:         25s", "  mode:            standard"}));
  EXPECT_EQ(rep["selected method"],
            (std::vector<std::string>{
                "  none             (set KPZ_PROTOCOL and KPZ_METHOD, or pass them as arguments, "
                "to check a specific permission)",
                "  transport:       local (default)"}));
  EXPECT_EQ(rep["broker environment"],
            (std::vector<std::string>{
                "  user email:      alice@example.com",
                "  parameters:      KPZ_CONFIG KPZ_DB_NAME KPZ_TRANSPORT_PASSWORD KPZ_USER_EMAIL",
                std::string(kIndent) + "(names only; values are never printed)"}));
  // Only the count is fixed here, since the paths depend on the host.
  // LocalToolsFollowTheSearchPath compares the lines themselves.
  EXPECT_EQ(rep["local tools"].size(), 5u);

  // Protocol, method and a comma-separated list of transports, with one or more spaces between the
  // columns.
  std::regex row(R"(  ([a-z0-9-]+) +([a-z0-9-]+) +([a-z,]+))");
  for (const std::string& line : rep["provisioners"]) {
    EXPECT_TRUE(std::regex_match(line, row)) << line;
  }
  const std::vector<std::string>& provisioners = rep["provisioners"];
  // One known row is looked up wherever it stands, so provisioners can be added or reordered. It
  // also catches an empty section, which the loop above would pass without a single check.
  EXPECT_NE(std::find(provisioners.begin(), provisioners.end(),
                      "  ssh          ephemeral-key              local,ssh"),
            provisioners.end());
}

// A missing PATH and user email are reported but are not failures: the exit code stays 0.
TEST(DoctorTest, NothingSetAtAll) {
  Env env = {{"KPZ_CONFIG", EmptyConfigFile()}};
  RunResult r = RunKpz({"doctor", "--timeout", "90s"}, env);
  // Common flags reach the configuration as parameters too.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Report rep = Parse(r.out);
  // The duration is printed in its normal form, so the 90s given on the command line reads 1m30s.
  EXPECT_EQ(rep["configuration"][1], "  timeout:         1m30s");
  // KPZ_TIMEOUT is listed although the environment does not hold it; it comes from the --timeout
  // flag.
  EXPECT_EQ(rep["broker environment"],
            (std::vector<std::string>{
                "  user email:      NOT SET (the permission maps user.username to KPZ_USER_EMAIL)",
                "  parameters:      KPZ_CONFIG KPZ_TIMEOUT",
                std::string(kIndent) + "(names only; values are never printed)"}));
}

// Expected lines are built from what this host has, so the test passes whether or not tools such
// as visudo are installed.
TEST(DoctorTest, LocalToolsFollowTheSearchPath) {
  ScratchDir dir;
  std::string bin = dir.path() + "/bin";
  mkdir(bin.c_str(), 0755);
  dir.Write("bin/useradd", "#!/bin/sh\n", 0755);
  dir.Write("bin/userdel", "not executable\n", 0644);  // not counted as on the path
  // A relative entry and an empty one come before the real directory. The expected useradd path is
  // the absolute one from the last entry, so the two before it must neither match nor end the
  // search.
  Env env = With(BaseEnv(), {{"PATH", "relative/dir::" + bin}});
  RunResult r = RunKpz({"doctor"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> want;
  // Same order as in the report, because the lists are compared element by element.
  for (std::string tool : {"useradd", "userdel", "visudo", "chpasswd", "sudo"}) {
    // Pads the label to a fixed width. "useradd" has 7 letters, so 16 - 7 - 1 = 8 spaces plus the
    // final one follow the colon, and the value starts after 19 characters. A name longer than 15
    // letters would make the unsigned count wrap.
    std::string label = "  " + tool + ":" + std::string(16 - tool.size() - 1, ' ') + " ";
    if (tool == "useradd") {
      want.push_back(label + bin + "/useradd");
      continue;
    }
    std::string found;
    // System directories that are absent from this test's PATH. The first one holding the tool
    // wins, so the order here must match the binary's.
    for (std::string d : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) {
      struct stat st {};
      if (stat((d + "/" + tool).c_str(), &st) == 0) {
        found = d + "/" + tool;
        break;
      }
    }
    // userdel takes this path too: its copy in the scratch directory is not executable, so the
    // answer depends on the system directories.
    want.push_back(found.empty() ? label + "not found" : label + found + " (present but not on PATH)");
  }
  EXPECT_EQ(Parse(r.out)["local tools"], want) << r.out;
}

TEST(DoctorTest, NotRootWarning) {
  // runuser can switch to another account only when started by root.
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  struct stat st {};
  if (stat("/usr/sbin/runuser", &st) != 0) GTEST_SKIP() << "no runuser";
  Env env = BaseEnv();
  // The build tree may sit where other users cannot reach it.
  if (RunProgram("/usr/sbin/runuser", {"-u", "nobody", "--", "/usr/bin/test", "-x", KpzBinary()},
                 env)
          .exit_code != 0) {
    GTEST_SKIP() << "nobody cannot run " << KpzBinary();
  }
  RunResult r = RunProgram("/usr/sbin/runuser", {"-u", "nobody", "--", KpzBinary(), "doctor"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> build = Parse(r.out)["build"];
  // Guards build[3] and proves that the warning is the one line added to the section.
  ASSERT_EQ(build.size(), 4u) << r.out;
  EXPECT_EQ(build[3], std::string(kIndent) +
                          "(not root: local account provisioning will fail; the broker normally "
                          "runs permission scripts through sudo -E)");

  // Over another transport the local account is irrelevant.
  r = RunProgram("/usr/sbin/runuser",
                 {"-u", "nobody", "--", KpzBinary(), "doctor", "--transport", "cloud"}, env);
  // Only the length of the section matters here. The exit code is left unchecked, since the cloud
  // transport brings a failure of its own.
  EXPECT_EQ(Parse(r.out)["build"].size(), 3u) << r.out;
}

// Runs doctor once for each row and compares the method section, the transport section and the
// exit code. The rows show that a failed check does not cut the report short: with an unknown
// method the transport section is still printed, and the exit code carries the failure.
TEST(DoctorTest, SelectedMethodAndTransportChecks) {
  Env datastore = With(BaseEnv(), {{"KPZ_TARGET_HOST", "127.0.0.1"},
                                   {"KPZ_TRANSPORT_PASSWORD", "ds-admin-pw-1"}});
  // The port has no listener, so the attempt ends as an unreachable target, exit 5, and not as a
  // login failure.
  Env winrm = With(BaseEnv(), {{"KPZ_TARGET_HOST", "127.0.0.1"},
                               {"KPZ_TRANSPORT_PORT", std::to_string(ClosedLoopbackPort())},
                               {"KPZ_TRANSPORT_USER", "admin"},
                               {"KPZ_TRANSPORT_PASSWORD", "winrm-pw-123"}});
  const std::string unimplemented_fix =
      std::string(kIndent) +
      "choose a transport kpz supports: local, ssh, database, datastore, directory, kubernetes "
      "or winrm";
  struct Case {
    std::string label;
    std::vector<std::string> args;
    Env env;
    // Follows the kind of failure: 2 for usage, 3 for configuration or a method that cannot run
    // over the transport, 5 for a target that cannot be reached. A refused credential gives 4, as
    // RefusedCredentialExitsWithItsCode shows.
    int code;
    // Holds prefixes of the lines, but their number must match exactly. Empty means the section is
    // not compared for this row.
    std::vector<std::string> method;  // the selected-method section
    // When set, it must be the report's last title; when empty, the report must end with the
    // provisioners.
    std::string transport_title;      // "" for none
    // Prefixes of the section's first lines. Further lines are allowed, so a row may name only the
    // gap it is about.
    std::vector<std::string> transport;
  } cases[] = {
      {"registered, default transport",
       {"--protocol", "ssh", "--method", "ephemeral-key"},
       BaseEnv(),
       0,
       {"  protocol:        ssh", "  method:          ephemeral-key",
        std::string("  registered:      yes") + kDash +
            "create a local account on the target and install a generated key for it",
        "  transport:       local (default)",
        "  capability:      ok (ephemeral-key runs over local)"},
       "",
       {}},
      {"method without protocol",
       {},
       With(BaseEnv(), {{"KPZ_METHOD", "ephemeral-key"}}),
       2,
       {"  protocol:        NOT SET", "  method:          ephemeral-key",
        std::string("  registered:      NO") + kDash +
            "KPZ-USE-0002: unknown protocol \"\"",
        "  transport:       local (default)"},
       "",
       {}},
      {"not registered, transport opened",
       {"--protocol", "redis", "--method", "nosuch", "--transport", "datastore"},
       datastore,
       2,
       {},
       "datastore transport",
       {"  reachability:    not attempted (redis://127.0.0.1:6379; the redis client connects "
        "when the method runs)"}},
      {"transport not accepted",
       {"--protocol", "ssh", "--method", "ephemeral-key", "--transport", "datastore",
        "--transport-port", "6379"},
       datastore,
       3,
       {"  protocol:        ssh", "  method:          ephemeral-key",
        std::string("  registered:      yes") + kDash +
            "create a local account on the target and install a generated key for it",
        "  transport:       datastore (explicit)",
        std::string("  capability:      FAIL") + kDash +
            "ssh method \"ephemeral-key\" cannot run over the datastore transport"},
       "datastore transport",
       {}},
      {"cloud is not implemented",
       {"--protocol", "ssh", "--method", "ldap-passthrough", "--transport", "cloud"},
       BaseEnv(),
       2,
       {},
       "cloud transport",
       {std::string("  reachability:    FAIL KPZ-USE-0005 (usage)") + kDash +
            "the cloud transport is not implemented",
        unimplemented_fix}},
      {"winrm unreachable",
       {"--protocol", "ssh", "--method", "ldap-passthrough", "--transport", "winrm"},
       winrm,
       5,
       {},
       "winrm transport",
       {std::string("  reachability:    FAIL KPZ-TGT-0001 (target)") + kDash +
            "cannot reach the winrm target at 127.0.0.1",
        std::string(kIndent) +
            "check the host, the port, and that the broker's network can reach it"}},
      {"incomplete configuration",
       {"--protocol", "ssh", "--method", "ephemeral-key", "--transport", "ssh"},
       BaseEnv(),
       3,
       {},
       "ssh transport",
       {"  reachability:    not attempted (configuration incomplete)",
        "    - KPZ-CFG-0001: the configuration is incomplete: ssh transport requires a target "
        "host (KPZ_TARGET_HOST or --target-host)"}},
      {"database engine shown",
       {"--protocol", "ssh", "--method", "ldap-passthrough", "--transport", "database"},
       BaseEnv(),
       3,
       {"  protocol:        ssh", "  method:          ldap-passthrough",
        std::string("  registered:      yes") + kDash +
            "provision nothing; Ovrane authenticates the session with the user's directory "
            "password",
        "  transport:       database (explicit)", "  engine:          NOT SET",
        "  capability:      ok (ldap-passthrough runs over database)"},
       "database transport",
       {"  reachability:    not attempted (configuration incomplete)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunKpz(args, c.env);
    EXPECT_EQ(r.exit_code, c.code) << c.label << "\n" << r.out << r.err;
    Report rep = Parse(r.out);
    if (!c.method.empty()) {
      const std::vector<std::string>& got = rep["selected method"];
      // An ASSERT, because the loop indexes both lists together. A mismatch ends the whole test,
      // so the rows after it do not run.
      ASSERT_EQ(got.size(), c.method.size()) << c.label << "\n" << r.out;
      for (size_t i = 0; i < got.size(); ++i) {
        // rfind with position 0 can match only at the start of the line, so a result of 0 means
        // "begins with".
        EXPECT_EQ(got[i].rfind(c.method[i], 0), 0u) << c.label << ": line " << i << "\n" << r.out;
      }
    }
    if (c.transport_title.empty()) {
      EXPECT_EQ(rep.titles.back(), "provisioners") << c.label;
      // Also skips the password checks below; the rows that get here set no password.
      continue;
    }
    EXPECT_EQ(rep.titles.back(), c.transport_title) << c.label << "\n" << r.out;
    const std::vector<std::string>& got = rep[c.transport_title];
    ASSERT_GE(got.size(), c.transport.size()) << c.label << "\n" << r.out;
    for (size_t i = 0; i < c.transport.size(); ++i) {
      EXPECT_EQ(got[i].rfind(c.transport[i], 0), 0u) << c.label << ": line " << i << "\n" << r.out;
    }
    // Looks for the tail of the passwords, not the full value, so a partly masked one is caught
    // too. "pw-1" occurs in both "ds-admin-pw-1" and "winrm-pw-123".
    EXPECT_EQ(r.out.find("pw-1"), std::string::npos) << c.label;
    EXPECT_EQ(r.out.find("pw-123"), std::string::npos) << c.label;
  }
}

// The configuration is complete, so doctor really tries to connect, unlike the incomplete row in
// the table above, which reports "not attempted" and exits 3.
TEST(DoctorTest, UnreachableSSHTarget) {
  int port = ClosedPort();
  Env env = With(BaseEnv(), {{"KPZ_TARGET_HOST", "127.0.0.1"},
                             {"KPZ_TRANSPORT_PORT", std::to_string(port)},
                             {"KPZ_TRANSPORT_USER", "root"},
                             {"KPZ_TRANSPORT_PASSWORD", "ssh-pw-never-shown"},
                             {"KPZ_INSECURE_IGNORE_HOST_KEY", "true"}});
  RunResult r = RunKpz({"doctor", "--protocol", "ssh", "--method", "ephemeral-key", "--transport",
                        "ssh"},
                       env);
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  Report rep = Parse(r.out);
  ASSERT_EQ(rep.titles.back(), "ssh transport") << r.out;
  const std::vector<std::string>& lines = rep["ssh transport"];
  // The failure and one hint below it, nothing more.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].rfind(std::string("  reachability:    FAIL KPZ-TGT-0001 (target)") + kDash, 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(kIndent, 0), 0u);
  // sizeof counts the terminating null as well, so the line must hold at least two characters
  // after the indent. The hint's wording is left open.
  EXPECT_GT(lines[1].size(), sizeof kIndent);
  EXPECT_EQ(r.out.find("ssh-pw-never-shown"), std::string::npos);
  EXPECT_EQ(r.err.find("ssh-pw-never-shown"), std::string::npos);
}

// Mistakes found before the report starts: stdout stays empty in the three runs, so a caller never
// sees half a report.
TEST(DoctorTest, CommandLineErrors) {
  RunResult r = RunKpz({"doctor", "ssh"}, BaseEnv());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // at(0) throws when stderr is empty, which fails the test instead of reading past the end.
  EXPECT_EQ(r.ErrLines().at(0), "unexpected arguments: ssh");

  // Secrets are not accepted as flags. The refusal must not repeat the value, or the password
  // would end up in the diagnostics after all.
  r = RunKpz({"doctor", "--transport-password", "plain-text"}, BaseEnv());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("code=KPZ-USE-0004"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("plain-text"), std::string::npos) << r.err;

  // A named config file that does not exist stops doctor before any output. Settings that are
  // merely missing also exit 3, but there the report is printed and lists the gaps.
  r = RunKpz({"doctor", "--config", "/nonexistent/kpz.yml"}, BaseEnv());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
}

// Three runs of one command line against different environments: complete, with an address the
// client refuses, and with most gateway settings absent. The client is created but sends nothing,
// so no server has to listen on the port.
TEST(DoctorTest, GatewaySection) {
  const std::string token = "broker-token-abcdef0123";
  Env gateway = With(BaseEnv(), {{"KPZ_OVRANE_BROKER_API_URL", "http://127.0.0.1:9"},
                                 {"KPZ_OVRANE_BROKER_API_TOKEN", token},
                                 {"KPZ_OVRANE_URL", "https://gw.example.test"},
                                 {"KPZ_TRANSACTION_ID", "tx-42"}});
  const std::vector<std::string> method = {"doctor", "--mode", "ovrane", "--protocol", "ssh",
                                           "--method", "ephemeral-key"};
  RunResult r = RunKpz(method, gateway);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Report rep = Parse(r.out);
  EXPECT_EQ(rep.titles.back(), "ovrane mode");
  // Of the token only its length is shown, 23 bytes here. The last line states that the client was
  // built without a request.
  EXPECT_EQ(rep["ovrane mode"],
            (std::vector<std::string>{
                "  api url:         http://127.0.0.1:9",
                "  public url:      https://gw.example.test",
                "  credential:      broker API token present (" + std::to_string(token.size()) +
                    " bytes)",
                "  identity:        alice@example.com", "  transaction id:  present",
                "  session expiry:  1h0m0s from checkout", "  client:          ok (no request made)"}))
      << r.out;
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos);

  // A broker API address the client refuses.
  r = RunKpz(method,
             With(gateway, {{"KPZ_OVRANE_BROKER_API_URL", "http://gw.example.test"}}));
  // Plain http is accepted for the loopback address in the first run but refused for a named host,
  // and this counts as a configuration error, exit 3.
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  std::vector<std::string> lines = Parse(r.out)["ovrane mode"];
  // back() needs at least one line.
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_EQ(lines.back().rfind(std::string("  client:          FAIL") + kDash, 0), 0u) << r.out;

  // Nothing of the gateway configured: every gap listed, no client made.
  r = RunKpz(method,
             With(BaseEnv(), {{"KPZ_OVRANE_BROKER_API_URL", "http://127.0.0.1:9"}}));
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  lines = Parse(r.out)["ovrane mode"];
  // The checks below read up to lines[5], the first listed gap.
  ASSERT_GE(lines.size(), 6u) << r.out;
  // With no public URL set its line is left out, so the credential moves up from index 2 in the
  // first run to index 1, and the transaction id from 4 to 3.
  EXPECT_EQ(lines[1], "  credential:      NOT SET (the file OVRANE_BROKER_API_TOKEN_FILE names)");
  EXPECT_EQ(lines[3],
            "  transaction id:  NOT SET (required at checkout and checkin; the permission maps "
            "profile.transactionId to KPZ_TRANSACTION_ID)");
  EXPECT_EQ(lines[5].rfind("    - KPZ-CFG-0001: the configuration is incomplete: ", 0), 0u) << r.out;
  // Searches the whole output, because the client line has to be absent and not merely report a
  // failure.
  EXPECT_EQ(r.out.find("  client:"), std::string::npos);
}

// Fixture for tests that log in to a real sshd on the loopback address. SetUp requires that peer
// before a test body runs, and SSHEnv then builds the settings from the peer's port, key file and
// known-hosts file. Login is by key, and the host key is checked against that file instead of
// being ignored as in UnreachableSSHTarget.
class DoctorSSHTest : public ::testing::Test {
 protected:
  void SetUp() override { KPZ_REQUIRE_PEER("KPZ_TEST_SSHD_PORT"); }
  Env SSHEnv() {
    return With(BaseEnv(), {{"KPZ_TARGET_HOST", "127.0.0.1"},
                            {"KPZ_TRANSPORT_PORT", PeerVar("KPZ_TEST_SSHD_PORT")},
                            {"KPZ_TRANSPORT_USER", "root"},
                            {"KPZ_TRANSPORT_KEY_FILE", PeerVar("KPZ_TEST_SSH_KEY")},
                            {"KPZ_KNOWN_HOSTS", PeerVar("KPZ_TEST_SSH_KNOWN_HOSTS")}});
  }
};

TEST_F(DoctorSSHTest, ReachableTargetRunsIdOnly) {
  // Must be spelled as the report prints it: scheme, user, address and port.
  std::string where = "ssh://root@127.0.0.1:" + PeerVar("KPZ_TEST_SSHD_PORT");
  RunResult r = RunKpz({"doctor", "--protocol", "ssh", "--method", "ephemeral-key", "--transport",
                        "ssh"},
                       SSHEnv());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Compared whole, so an extra line fails. The remote id is 0 because SSHEnv logs in as root.
  EXPECT_EQ(Parse(r.out)["ssh transport"],
            (std::vector<std::string>{"  reachability:    ok (" + where +
                                          "; the credential was accepted)",
                                      "  remote id -u:    0"}))
      << r.out;

  // The sudo flag adds one line and leaves the other two as they were. Another protocol and method
  // are used, which shows that the transport section does not depend on them.
  r = RunKpz({"doctor", "--protocol", "vnc", "--method", "rotate-password", "--transport", "ssh",
              "--transport-sudo"},
             SSHEnv());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Parse(r.out)["ssh transport"],
            (std::vector<std::string>{"  reachability:    ok (" + where +
                                          "; the credential was accepted)",
                                      "  remote id -u:    0",
                                      "  remote sudo:     commands run through sudo -n"}))
      << r.out;
}

// The key is the one that works for root; only the user name differs. The server answers and turns
// the login down, so the code is 4 for authentication and not 5 for an unreachable target.
TEST_F(DoctorSSHTest, RefusedCredentialExitsWithItsCode) {
  Env env = With(SSHEnv(), {{"KPZ_TRANSPORT_USER", "nobody"}});
  RunResult r = RunKpz({"doctor", "--protocol", "ssh", "--method", "ephemeral-key", "--transport",
                        "ssh"},
                       env);
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  std::vector<std::string> lines = Parse(r.out)["ssh transport"];
  // Keeps lines[0] valid if the section is missing, since Parse then yields an empty list.
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_EQ(lines[0].rfind("  reachability:    FAIL KPZ-AUT-0001 (auth)", 0), 0u) << r.out;
}

}  // namespace
}  // namespace kpz::testing
