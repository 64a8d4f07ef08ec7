/*
 * Checks the request rules by comparing the full error text, so wording, order and the number of
 * messages are all pinned down. The table tests start from a request that passes, let one case
 * change it, and run it through ValidateAt with a fixed clock. An empty expected text means the
 * request must be accepted. Further tests exercise the public key parser and the stricter host key
 * check built on it, which the request rules rely on.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ovrane/authorized_key.h"
#include "ovrane/internal.h"
#include "ovrane/request.h"

namespace kpz::ovrane {
namespace {

// Fixed so that expiry cases do not depend on the real clock. It is 2027-01-15T08:00:00Z, which is
// why kNow - 1 is printed as 07:59:59 in an expected message.
constexpr int64_t kNow = 1800000000;
// Three key types in full OpenSSH form. The cases build on them by adding options, comments or a
// second line, or by cutting characters off.
const std::string kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFjEWSvhFzm/TwUlE9bU/91S1IRwl1nVDEk+tQsrl5bG";
const std::string kRSA =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCi9ZDrFCxgZ93lMPK3UPAMph2B3zHpQjY4Omo/3feyNLXpbHSgJKqN1+eXRDUfSYN2"
    "uWAvMA5H/stnMayuRD/xs/q6zhETIYJquw62vHiBh3THM8/SvaQWituZVdObpYxIaTvCUCPpYbENcSq2WwX5MPvDHtBQh50U"
    "iLX6OhwAHw==";
const std::string kECDSA =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBMTVGBcrehOjaiP3bMn15/OYBquLG5Oamug2PUVbvDCH"
    "KgGoygiE0kh+E/35cVCJqFmt7hXQS/L2tJBbCHp5FwI=";

// The baseline breaks no rule, so the expected text of a case comes from its own change alone.
// Role stays unset and counts as "user". The password is 15 bytes long, so vnc cases have to
// replace it with a shorter one to get past the length rule.
CheckoutRequest ValidSSH() {
  CheckoutRequest r;
  r.TransactionID = "tx-1";
  r.Username = "alice@example.com";
  r.ExpiresAt = kNow + 3600;
  r.Protocol = "ssh";
  r.TargetHost = "10.0.0.5";
  r.TargetPort = 22;
  r.TargetUsername = "kpz_alice";
  r.TargetPassword = "secret-password";
  return r;
}

// Turns a null error into "", so accepted and refused requests can be compared in the same way.
std::string Check(const CheckoutRequest& r) {
  base::Error e = r.ValidateAt(kNow);
  return e ? e.Text() : "";
}

struct Case {
  const char* name;
  std::function<void(CheckoutRequest&)> mutate;
  std::string want;  // joined text; "" passes
};

TEST(ValidateTest, Rules) {
  const std::vector<Case> cases = {
      {"valid ssh", [](CheckoutRequest&) {}, ""},
      {"general problems together, in order",
       [](CheckoutRequest& r) {
         // Three independent faults show that checking goes on after the first and that messages
         // follow the order of the rules, one per line.
         r.TransactionID.clear();
         r.Username.clear();
         r.ExpiresAt = kNow - 1;
       },
       "transaction_id is required\n"
       "username is required (the Tolmere identity that will connect; kpz takes it from "
       "KPZ_USER_EMAIL)\n"
       "expires_at 2027-01-15T07:59:59Z is in the past, and Ovrane requires a future deadline; "
       "check KPZ_SESSION_DURATION and the broker host's clock"},
      {"expiry now passes", [](CheckoutRequest& r) { r.ExpiresAt = kNow; }, ""},
      {"no expiry", [](CheckoutRequest& r) { r.ExpiresAt = 0; },
       "expires_at is required (kpz derives it from KPZ_SESSION_DURATION)"},
      {"role compared exactly", [](CheckoutRequest& r) { r.Role = "Admin"; },
       R"(unknown role "Admin" (want user, admin or auditor))"},
      {"explicit user role", [](CheckoutRequest& r) { r.Role = "user"; }, ""},
      {"scope on a user checkout",
       [](CheckoutRequest& r) {
         // Role is left empty here, yet the message says "user" because the default is applied
         // before the scope is looked at.
         r.AuditScope = AuditScope{};
         r.AuditScope->Users = {"*"};
       },
       R"(audit_scope is only supported for auditor sessions, not role "user")"},
      {"admin with scope of only live view and controls",
       [](CheckoutRequest& r) {
         // Starting from an empty request shows that an admin session needs no protocol, target or
         // credential. The scope is present, but these two fields do not make it count as set.
         r = CheckoutRequest{};
         r.TransactionID = "t";
         r.Role = "admin";
         r.Username = "u";
         r.ExpiresAt = kNow + 1;
         r.AuditScope = AuditScope{};
         r.AuditScope->AllowLiveView = true;
         r.AuditScope->Controls = {"pause"};
       },
       ""},
      {"admin with scope",
       [](CheckoutRequest& r) {
         r.Role = "admin";
         r.AuditScope = AuditScope{};
         r.AuditScope->Targets = {"db"};
       },
       R"(audit_scope is only supported for auditor sessions, not role "admin")"},
      {"auditor without scope",
       [](CheckoutRequest& r) {
         // Live view alone is not a scope, so the auditor is refused as if none had been given.
         r.Role = "auditor";
         r.AuditScope = AuditScope{};
         r.AuditScope->AllowLiveView = true;
       },
       "an auditor session requires an audit scope: set at least one of audit_users, "
       "audit_protocols, audit_targets, audit_target_usernames, audit_transaction_ids, "
       "audit_session_ids, audit_artifacts"},
      {"bad patterns on any role, target rules only for users",
       [](CheckoutRequest& r) {
         // The unknown protocol goes unreported, because roles other than user return before the
         // protocol is examined. "ok.*" is valid and adds nothing, so two messages remain.
         r.Role = "admin";
         r.Protocol = "nonsense";
         r.AllowedPatterns = {"ok.*", "("};
         r.BlockedPatterns = {"[z-a]"};
       },
       "invalid allowed_pattern \"(\": missing ): (\n"
       "invalid blocked_pattern \"[z-a]\": invalid character class range: z-a"},
      {"no protocol ends the rules",
       [](CheckoutRequest& r) {
         r.Protocol.clear();
         // The missing host is there to prove the early return: it would add a second message if
         // the rules went on.
         r.TargetHost.clear();
       },
       "protocol is required for user checkouts"},
      {"unsupported protocol ends the rules",
       [](CheckoutRequest& r) {
         // Protocol names are case-sensitive, and the cleared host again stays unreported.
         r.Protocol = "SSH";
         r.TargetHost.clear();
       },
       R"(unsupported protocol "SSH" (want one of: ssh, rdp, vnc, netconf, restconf, winrm, k8s, http, mysql, postgres, cockroachdb, mssql, oracle, redis, mongodb, cassandra, telnet))"},
      {"both paths off",
       [](CheckoutRequest& r) {
         // ssh can be reached both ways, so the message offers either switch.
         r.NativeEnabled = false;
         r.BrowserEnabled = false;
       },
       "at least one access path must stay enabled: native_enabled or browser_enabled"},
      {"native-only protocol with native off",
       [](CheckoutRequest& r) {
         // The password from the baseline satisfies winrm, leaving the access path as the sole
         // problem.
         r.Protocol = "winrm";
         r.NativeEnabled = false;
       },
       "winrm has no browser page, so native_enabled=false leaves no access path"},
      {"browser-only protocol with browser off",
       [](CheckoutRequest& r) {
         r.Protocol = "k8s";
         r.BrowserEnabled = false;
         // With the password gone, the bearer token alone has to satisfy the credential rule. The
         // server address is set so that the browser message stands by itself.
         r.TargetPassword.clear();
         r.KubeBearerToken = "tok";
         r.KubeAPIServer = "kube:443";
       },
       "k8s is served in the browser only, so browser_enabled=false leaves no access path"},
      {"k8s without pod",
       [](CheckoutRequest& r) {
         r.Protocol = "k8s";
         r.TargetHost.clear();
         // The certificate meets the credential rule, so the check gets as far as the address and
         // its scheme. The host message comes first because ValidateAt tests the host before it
         // calls ValidateCredential.
         r.KubeClientCert = "PEM";
         r.KubeAPIServer = "https://kube:443";
       },
       "k8s requires target_host, which Ovrane reads as the pod to exec into; set kube_pod\n"
       R"(kube_api_server "https://kube:443" must be host:port with no scheme; Ovrane adds wss:// itself)"},
      {"k8s without credential", [](CheckoutRequest& r) { r.Protocol = "k8s"; },
       "k8s requires a bearer token or a client certificate"},
      {"target fields missing",
       [](CheckoutRequest& r) {
         r.TargetHost.clear();
         r.TargetUsername.clear();
       },
       "target_host is required\ntarget_username is required"},
      {"http needs no target host or user",
       [](CheckoutRequest& r) {
         // Also confirms that blocked methods are accepted for http, and that "block" is a valid
         // policy when written out.
         r.Protocol = "http";
         r.TargetHost.clear();
         r.TargetUsername.clear();
         r.CaptureHosts = {"app.example"};
         r.NonMatchingPolicy = "block";
         r.BlockedMethods = {"DELETE"};
       },
       ""},
      {"http without capture", [](CheckoutRequest& r) { r.Protocol = "http"; },
       "the http proxy requires capture_hosts or capture_subdomains"},
      {"http policy",
       [](CheckoutRequest& r) {
         r.Protocol = "http";
         // Subdomains without hosts are enough to pass the capture rule, which lets the policy be
         // reached.
         r.CaptureSubdomains = {"example.org"};
         r.NonMatchingPolicy = "allow";
       },
       R"(non_matching_policy must be "block" for the http proxy, got "allow")"},
      {"pass-through on mysql with gateway credentials",
       [](CheckoutRequest& r) {
         // One combination breaks three separate rules. The baseline password keeps the mysql
         // credential rule quiet.
         r.Protocol = "mysql";
         r.LDAPAuthPassthrough = true;
         r.NativeAuth = "ovrane_credentials";
       },
       "ldap_auth_passthrough is not supported for mysql (supported: cockroachdb, mssql, netconf, "
       "postgres, rdp, ssh)\n"
       R"(ldap_auth_passthrough requires native_auth "ldap", not "ovrane_credentials")"
       "\n"
       R"(ovrane_auth_password is required when native_auth is "ovrane_credentials")"},
      {"unknown native auth", [](CheckoutRequest& r) { r.NativeAuth = "kerberos"; },
       R"(unsupported native_auth "kerberos" (want "ldap" or "ovrane_credentials"))"},
      {"host key with comment", [](CheckoutRequest& r) { r.TargetSSHHostKey = kEd25519 + " host"; },
       ""},
      {"two host keys",
       [](CheckoutRequest& r) { r.TargetSSHHostKey = kEd25519 + "\n" + kRSA + "\n"; },
       R"(target_ssh_host_key: must be one OpenSSH public key ("ssh-ed25519 AAAA..."))"},
      {"host key with options",
       [](CheckoutRequest& r) { r.TargetSSHHostKey = "no-pty,from=\"a b\" " + kEd25519; },
       R"(target_ssh_host_key: must be one OpenSSH public key ("ssh-ed25519 AAAA..."))"},
      {"rdp fields on any protocol",
       [](CheckoutRequest& r) {
         // The protocol is still ssh, so this shows that the RDP fields are validated regardless
         // of it. "NLA" fails on letter case alone.
         r.RDPSecurity = "NLA";
         r.RDPClipboardMaxFileMB = -1;
         r.RDPColorDepth = 15;
       },
       R"(rdp_security "NLA" must be any, nla, tls or rdp)"
       "\nrdp_clipboard_max_file_mb -1 cannot be negative (0 means Ovrane's default)\n"
       "rdp_color_depth 15 must be 8, 16, 24 or 32 (0 means Ovrane's default)"},
      {"user key with options is fine",
       [](CheckoutRequest& r) { r.UserPublicKey = "restrict " + kECDSA + " me"; }, ""},
      {"user key garbage", [](CheckoutRequest& r) { r.UserPublicKey = "ssh-ed25519 AAAA"; },
       R"(user_public_key must be one OpenSSH public key ("ssh-ed25519 AAAA..."): ssh: no key found)"},
      {"user key not checked for rdp",
       [](CheckoutRequest& r) {
         // The same kind of text is refused for ssh in the case above.
         r.Protocol = "rdp";
         r.UserPublicKey = "garbage";
       },
       ""},
      {"ssh without any credential", [](CheckoutRequest& r) { r.TargetPassword.clear(); },
       "ssh requires a private key, a password, or ldap_auth_passthrough"},
      {"ssh pass-through needs no credential",
       [](CheckoutRequest& r) {
         r.TargetPassword.clear();
         // Pass-through stands in for both the key and the password.
         r.LDAPAuthPassthrough = true;
       },
       ""},
      {"postgres without password",
       [](CheckoutRequest& r) {
         r.Protocol = "postgres";
         r.TargetPassword.clear();
       },
       "postgres requires a password or ldap_auth_passthrough"},
      {"redis without password",
       [](CheckoutRequest& r) {
         r.Protocol = "redis";
         r.TargetPassword.clear();
       },
       "redis requires a password"},
      {"rdp and telnet need no password",
       [](CheckoutRequest& r) {
         // telnet has no branch in ValidateCredential, so an empty password is accepted.
         r.Protocol = "telnet";
         r.TargetPassword.clear();
       },
       ""},
      {"oracle without database",
       [](CheckoutRequest& r) {
         r.Protocol = "oracle";
         // Two blanks are trimmed to nothing and treated as a missing name.
         r.TargetDatabase = "  ";
       },
       "oracle requires target_database (the service name or SID)"},
      {"oracle connect type",
       [](CheckoutRequest& r) {
         r.Protocol = "oracle";
         // The database has to be set, or its error would be returned before the connect type is
         // looked at.
         r.TargetDatabase = "ORCL";
         r.OracleConnectType = "SID";
       },
       R"(oracle_connect_type "SID" must be service_name or sid)"},
      {"vnc valid",
       [](CheckoutRequest& r) {
         r.Protocol = "vnc";
         // vnc is exempt from the username rule, and 8 bytes is the longest password it accepts.
         r.TargetUsername.clear();
         r.TargetPassword = "12345678";
         r.TargetPort = 5900;
       },
       ""},
      {"vnc long password reported before the port",
       [](CheckoutRequest& r) {
         r.Protocol = "vnc";
         // Nine bytes is one too many. Port 0 is wrong as well but stays hidden, because the
         // credential check returns at the password.
         r.TargetPassword = "123456789";
         r.TargetPort = 0;
       },
       "vnc requires a password of 1 to 8 bytes (RFB's DES key length); rotate-password generates "
       "exactly 8"},
      {"vnc port",
       [](CheckoutRequest& r) {
         r.Protocol = "vnc";
         // Short enough to pass the length rule, so that the port is the first thing to fail.
         r.TargetPassword = "1234";
         r.TargetPort = 70000;
       },
       "vnc target_port 70000 is out of range"},
      {"vnc skip verify",
       [](CheckoutRequest& r) {
         r.Protocol = "vnc";
         r.TargetPassword = "1234";
         // The port is still 22 from the baseline and in range, so the check moves on to this
         // flag.
         r.TargetTLSSkipVerify = true;
       },
       "target_tls_skip_verify is not allowed for vnc: Ovrane always verifies the target "
       "certificate; supply the issuing CA in target_ca_cert instead"},
      {"vnc command filters",
       [](CheckoutRequest& r) {
         r.Protocol = "vnc";
         r.TargetPassword = "1234";
         // One filled list out of the four is enough to trigger the refusal.
         r.BlockedCommands = {"rm"};
       },
       "command filtering is not supported for vnc; remove allowed_commands, blocked_commands, "
       "allowed_patterns and blocked_patterns"},
      {"blocked methods outside http", [](CheckoutRequest& r) { r.BlockedMethods = {"POST"}; },
       "blocked_methods is only supported for the http proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew on each pass, so changes made by one case cannot leak into the next. The trace
    // names the case when a comparison fails.
    CheckoutRequest r = ValidSSH();
    c.mutate(r);
    EXPECT_EQ(Check(r), c.want);
  }
}

TEST(ValidateTest, OracleRedirects) {
  // An Oracle request that passes with TLS on, so redirect entries must say "tcps" unless a case
  // changes that.
  auto oracle = [] {
    CheckoutRequest r = ValidSSH();
    r.Protocol = "oracle";
    r.TargetDatabase = "ORCL";
    r.TargetTLS = true;
    return r;
  };
  // Shared by three cases, because a bad host, port or protocol is reported with the same
  // sentence.
  const std::string rule =
      "oracle_redirect_targets requires exact hosts, ports 1-65535 and protocol tcps (target_tls "
      "decides it)";
  const std::vector<Case> cases = {
      {"valid", [](CheckoutRequest& r) { r.OracleRedirectTargets = {{"db2", 1521, "tcps"}}; }, ""},
      {"not oracle",
       [](CheckoutRequest& r) {
         r.Protocol = "postgres";
         // The entry is invalid in every field, yet just the protocol mismatch is reported, since
         // that is tested before the entries.
         r.OracleRedirectTargets = {{"", 0, ""}};
       },
       "oracle_redirect_targets apply to oracle only, not postgres"},
      {"32 allowed",
       [](CheckoutRequest& r) {
         // The port changes with each entry, so no two are equal and the duplicate rule stays out
         // of the way.
         for (int i = 1; i <= 32; ++i) r.OracleRedirectTargets.push_back({"db", i, "tcps"});
       },
       ""},
      {"33 refused",
       [](CheckoutRequest& r) {
         // One more than the limit, and refused on the count before any entry is examined.
         for (int i = 1; i <= 33; ++i) r.OracleRedirectTargets.push_back({"db", i, "tcps"});
       },
       "oracle_redirect_targets permits at most 32 entries"},
      {"skip verify",
       [](CheckoutRequest& r) {
         r.TargetTLSSkipVerify = true;
         r.OracleRedirectTargets = {{"db2", 1521, "tcps"}};
       },
       "oracle_redirect_targets requires target TLS certificate verification"},
      {"blank host", [](CheckoutRequest& r) { r.OracleRedirectTargets = {{" ", 1521, "tcps"}}; },
       rule},
      {"port", [](CheckoutRequest& r) { r.OracleRedirectTargets = {{"db", 65536, "tcps"}}; }, rule},
      {"protocol follows target_tls",
       [](CheckoutRequest& r) {
         // The first entry is valid and the second fails at i = 1 on its protocol, so one wrong
         // entry is enough to refuse the list.
         r.OracleRedirectTargets = {{"db", 1521, "tcps"}, {"db", 1521, "tcp"}};
       },
       rule},
      {"duplicate",
       [](CheckoutRequest& r) {
         // Both entries are valid in themselves, so the comparison with earlier ones is what
         // fails.
         r.OracleRedirectTargets = {{"db", 1521, "tcps"}, {"db", 1521, "tcps"}};
       },
       "duplicate oracle_redirect_targets endpoint db:1521"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckoutRequest r = oracle();
    c.mutate(r);
    EXPECT_EQ(Check(r), c.want);
  }
}

TEST(AuthorizedKeyTest, Parse) {
  // Besides bare keys, this covers a comment line and a blank line before the key, and options
  // whose quoted value contains a space and a comma.
  for (const auto& line : {kEd25519, kRSA, kECDSA, "# comment\n\n" + kEd25519 + " c\n",
                           "command=\"echo a,b\",no-pty " + kRSA}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(ParseAuthorizedKey(line).has_value());
  }
  // One input fills the parsed fields together. The option keeps its quotes, the comment loses the
  // blanks around it, and the text after the newline is handed back in Rest.
  auto k = ParseAuthorizedKey("from=\"x\" " + kEd25519 + "  my comment \nrest");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->Algorithm, "ssh-ed25519");
  EXPECT_EQ(k->Comment, "my comment");
  EXPECT_EQ(k->Options, std::vector<std::string>{"from=\"x\""});
  EXPECT_EQ(k->Rest, "rest");
  // The malformed inputs range from no text at all to a key cut short by four characters, and they
  // share one error text, which the user_public_key message includes.
  for (const std::string& bad :
       {std::string(""), std::string("ssh-ed25519"), std::string("ssh-ed25519 !!!!"),
        kEd25519.substr(0, kEd25519.size() - 4), std::string("ssh-ed25519 AAAAB3NzaC1yc2E=")}) {
    SCOPED_TRACE(bad);
    auto r = ParseAuthorizedKey(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "ssh: no key found");
  }
}

// CheckHostKey returns null for an acceptable key, so EXPECT_FALSE means accepted and EXPECT_TRUE
// means refused.
TEST(AuthorizedKeyTest, HostKeyCheck) {
  EXPECT_FALSE(CheckHostKey(kEd25519));
  // Blanks before the key, a trailing comment and empty lines after it do no harm, because what is
  // left in Rest is trimmed before it is tested.
  EXPECT_FALSE(CheckHostKey("  " + kEd25519 + " root@host\n\n"));
  // Repeating the same key is still refused: the second line ends up in Rest, whatever it holds.
  EXPECT_TRUE(CheckHostKey(kEd25519 + "\n" + kEd25519));
  // The leading word is parsed as an option, and a host key may not have one.
  EXPECT_TRUE(CheckHostKey("cert-authority " + kEd25519));
  EXPECT_TRUE(CheckHostKey("not a key"));
}

}  // namespace
}  // namespace kpz::ovrane
