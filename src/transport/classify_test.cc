/*
 * Pins the records the classifiers must give for each kind of connection failure, and the fixed
 * texts of several typed errors. The table tests list failures, run one classifier over each, and
 * pass input, result and expectation to a shared checker. That checker either compares the coded
 * record or demands the very same error object back. Many failures are wrapped the way a transport
 * wraps them, so the tests also prove that a type is found through a chain. No connection is
 * opened: each failure is built in memory.
 */
#include "transport/classify.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "kpzerr/kpzerr.h"

namespace kpz::transport {
namespace {

// A case written with {} leaves all three fields empty and so asks for pass-through; category and
// message are then not looked at.
struct Want {
  std::string code;  // "" means: returned unchanged, uncoded
  std::string category;
  std::string message;
};

// Takes the failure handed to a classifier, the classifier's result and the expected record. A
// fatal assertion here leaves only this function, so a table test goes on with its next case.
void Check(const base::Error& in, const base::Error& got, const Want& w) {
  ASSERT_TRUE(got);
  auto rec = kpzerr::Of(got);
  if (w.code.empty()) {
    // Pointer comparison, not text: a classifier that wrapped the failure again without adding a
    // code would fail here even if the message read the same.
    EXPECT_EQ(got.get(), in.get()) << got.Text();
    return;
  }
  // Has to be fatal, because the comparisons below dereference the record.
  ASSERT_TRUE(rec) << got.Text();
  EXPECT_EQ(rec->Code, w.code);
  EXPECT_EQ(rec->Category, w.category);
  EXPECT_EQ(rec->Message, w.message);
  // The original failure must still be found in the chain, so that callers can test its type after
  // classification.
  EXPECT_TRUE(got.Is(in)) << "cause kept";
}

// Wraps a cause under the fixed address h:22. The SSH cases reuse it while classifying [::1]:2222,
// which shows that the address in a record comes from the classifier's argument and not from the
// failure's text.
base::Error Dial(base::Error cause) { return base::Errorf("connecting to %s: %w", "h:22", cause); }

// Even a status of 401 gives no error when there is no failure to go with it. The directory
// classifier has the same check in its own test.
TEST(ClassifyTest, AbsentFailureGivesNone) {
  EXPECT_TRUE(ClassifySSHDial("h:22", nullptr).ok());
  EXPECT_TRUE(ClassifyDatabaseDial("postgres", "h", nullptr).ok());
  EXPECT_TRUE(ClassifyDatastoreDial("redis", "h:6379", nullptr).ok());
  EXPECT_TRUE(ClassifyWinRMDial("h", nullptr).ok());
  EXPECT_TRUE(ClassifyAPIStatus(401, "x", nullptr).ok());
  EXPECT_TRUE(ClassifyNetwork(nullptr, "ssh", "h").ok());
}

// Timeouts arrive by three routes: a typed timeout, an expired context and ETIMEDOUT. They share a
// code with unreachable targets, so only the message tells the two apart. A network error of kind
// kOther still counts as unreachable, and an untyped "no such host" is matched by its text. A
// canceled context passes through, since it says nothing about the target.
TEST(ClassifyTest, Network) {
  struct Case {
    base::Error in;
    Want want;
  } cases[] = {
      {Dial(NewNetTimeout("dial tcp", "h:22")),
       {"KPZ-TGT-0001", "target", "the ssh target at h:22 did not answer in time"}},
      {Dial(base::DeadlineExceeded()),
       {"KPZ-TGT-0001", "target", "the ssh target at h:22 did not answer in time"}},
      {Dial(NetErrorFromErrno("dial tcp", "h:22", ETIMEDOUT)),
       {"KPZ-TGT-0001", "target", "the ssh target at h:22 did not answer in time"}},
      {Dial(NetErrorFromErrno("dial tcp", "h:22", ECONNREFUSED)),
       {"KPZ-TGT-0001", "target", "cannot reach the ssh target at h:22"}},
      {Dial(NewNetError("read tcp", "", NetErrorKind::kOther, base::NewError("boom"))),
       {"KPZ-TGT-0001", "target", "cannot reach the ssh target at h:22"}},
      {Dial(base::NewError("lookup h: no such host")),
       {"KPZ-TGT-0001", "target", "cannot reach the ssh target at h:22"}},
      {Dial(base::NewError("something else")), {}},
      {Dial(base::Canceled()), {}},
  };
  for (const auto& c : cases) Check(c.in, ClassifyNetwork(c.in, "ssh", "h:22"), c.want);
}

// Each target name holds something close to a marker: "no-such-host", "401" inside winhost4010,
// and "noauth". The rest of each message matches no rule, so the same error object must come back.
TEST(ClassifyTest, TextMarkerInsideTargetDoesNotCount) {
  base::Error e = base::NewError("talking to no-such-hostname:22: protocol error");
  EXPECT_EQ(ClassifyNetwork(e, "ssh", "no-such-hostname:22").get(), e.get());
  base::Error w = base::NewError("probe of winhost4010.example failed: bad gateway");
  EXPECT_EQ(ClassifyWinRMDial("winhost4010.example", w).get(), w.get());
  base::Error d = base::NewError("dial noauth-cache:6379: EOF");
  EXPECT_EQ(ClassifyDatastoreDial("redis", "noauth-cache:6379", d).get(), d.get());
}

TEST(ClassifyTest, SSH) {
  // An IPv6 address with its brackets, so the expected messages show that the address is copied
  // whole, port included.
  const std::string a = "[::1]:2222";
  struct Case {
    base::Error in;
    Want want;
  } cases[] = {
      {Dial(NewKnownHostsError(KnownHostsVerdict::kKeyMismatch, "[::1]:2222")),
       {"KPZ-AUT-0004", "auth", "the host key of [::1]:2222 does not match known_hosts"}},
      {Dial(NewKnownHostsError(KnownHostsVerdict::kNotListed, "[::1]:2222")),
       {"KPZ-AUT-0004", "auth", "[::1]:2222 is not in known_hosts"}},
      {Dial(NewSSHAuthError({"none", "publickey"})),
       {"KPZ-AUT-0001", "auth", "the target refused kpz's ssh credential"}},
      {Dial(base::NewError("ssh: handshake failed: ssh: unable to authenticate")),
       {"KPZ-AUT-0001", "auth", "the target refused kpz's ssh credential"}},
      {Dial(NetErrorFromErrno("dial tcp", a, ECONNREFUSED)),
       {"KPZ-TGT-0001", "target", "cannot reach the ssh target at [::1]:2222"}},
  };
  for (const auto& c : cases) Check(c.in, ClassifySSHDial(a, c.in), c.want);

  // An already coded pin mismatch passes through with its own code.
  base::Error pin = kpzerr::New("KPZ-AUT-0004", kpzerr::kAuth, "pin mismatch", "");
  // The outer wrapper has no code of its own. Comparing with it, rather than with the inner pin
  // error, proves that the whole chain is handed back and no second record is put on top.
  base::Error wrapped = base::Errorf("ssh handshake with %s: %w", a, pin);
  EXPECT_EQ(ClassifySSHDial(a, wrapped).get(), wrapped.get());
}

TEST(ClassifyTest, Database) {
  // These two helpers each fill only one of the identifying fields: pg sets the SQLSTATE and
  // leaves the number 0, num sets the number and leaves the SQLSTATE empty. A match can then rest
  // only on the field that belongs to the family.
  auto pg = [](const char* st) { return NewDBServerError(DBFamily::kPostgres, st, 0, "pq"); };
  auto num = [](DBFamily f, int n) { return NewDBServerError(f, "", n, "server said no"); };
  const std::string refused_pg = "the postgres target refused kpz's credential";
  const std::string no_db = "the database named in KPZ_TARGET_DATABASE does not exist on db1";
  struct Case {
    std::string engine;
    base::Error in;
    Want want;
    // Empty means the remediation is not checked for that case.
    std::string remediation = "";
  } cases[] = {
      {"postgres", pg("28P01"), {"KPZ-AUT-0001", "auth", refused_pg}},
      {"postgres", pg("28000"), {"KPZ-AUT-0001", "auth", refused_pg}},
      {"postgres",
       pg("3D000"),
       {"KPZ-TGT-0002", "target", no_db},
       "name a database kpz can connect to; it is where kpz runs its statements, not necessarily "
       "where the checkout grants access"},
      {"postgres", pg("53300"), {}},
      {"mysql",
       num(DBFamily::kMySQL, 1045),
       {"KPZ-AUT-0001", "auth", "the mysql target refused kpz's credential"}},
      {"mysql",
       num(DBFamily::kMySQL, 1049),
       {"KPZ-TGT-0002", "target", no_db},
       "name a database kpz can connect to"},
      {"oracle",
       num(DBFamily::kOracle, 1017),
       {"KPZ-AUT-0001", "auth", "the oracle target refused kpz's credential"}},
      {"oracle",
       num(DBFamily::kOracle, 12541),
       {"KPZ-TGT-0001", "target", "cannot reach the Oracle listener at db1"}},
      {"oracle",
       num(DBFamily::kOracle, 12514),
       {"KPZ-TGT-0002", "target",
        "the Oracle listener does not know the service or SID in KPZ_TARGET_DATABASE"}},
      {"oracle",
       num(DBFamily::kOracle, 28001),
       {"KPZ-AUT-0001", "auth",
        "the Oracle account kpz connects as is locked or its password has expired"}},
      {"mssql",
       num(DBFamily::kMSSQL, 4060),
       {"KPZ-TGT-0002", "target",
        "the login cannot open the database named in KPZ_TARGET_DATABASE"}},
      {"mssql",
       num(DBFamily::kMSSQL, 18456),
       {"KPZ-AUT-0001", "auth", "the mssql target refused kpz's credential"}},
      {"postgres",
       NetErrorFromErrno("dial tcp", "db1:5432", ECONNREFUSED),
       {"KPZ-TGT-0001", "target", "cannot reach the postgres target at db1"}},
      {"postgres",
       base::Errorf("ping: %w", base::DeadlineExceeded()),
       {"KPZ-TGT-0001", "target", "the postgres target at db1 did not answer in time"}},
  };
  for (const auto& c : cases) {
    // The wrapper names db1:1 and the user admin, yet the expected messages say only db1, because
    // the host is passed to the classifier separately. The wrapped error, not the bare one, is
    // what must survive as the cause.
    base::Error in = base::Errorf("connecting to %s at db1:1 as admin: %w", c.engine, c.in);
    base::Error got = ClassifyDatabaseDial(c.engine, "db1", in);
    Check(in, got, c.want);
    if (!c.remediation.empty()) {
      // Two cases get here. Both give KPZ-TGT-0002 with the same message, but the Postgres advice
      // is longer than the MySQL one, so the remediation depends on the engine.
      EXPECT_EQ(kpzerr::Of(got)->Remediation, c.remediation);
    }
  }
  // A code of one family outside its table falls through to the next family.
  base::Error both = base::Join({pg("53300"), num(DBFamily::kMySQL, 1045)});
  // The Postgres error stands first in the join, and 53300 passes through unchanged in the table
  // above, so only the MySQL error behind it can yield this code.
  EXPECT_EQ(kpzerr::Of(ClassifyDatabaseDial("mysql", "db1", both))->Code, "KPZ-AUT-0001");
}

// The four texts differ in wording and letter case but are all classified under the name "redis":
// the protocol argument fills in the message and does not choose which markers apply.
TEST(ClassifyTest, Datastore) {
  for (const char* text :
       {"WRONGPASS invalid username-password pair", "NOAUTH Authentication required",
        "auth error: sasl conversation error: AuthenticationFailed",
        "Provided username cassandra and/or password are incorrect"}) {
    base::Error in = base::Errorf("connecting: %w", base::NewError(text));
    Check(in, ClassifyDatastoreDial("redis", "c:6379", in),
          {"KPZ-AUT-0001", "auth", "the redis target refused kpz's credential"});
  }
  base::Error net = NetErrorFromErrno("dial tcp", "c:6379", ECONNREFUSED);
  Check(net, ClassifyDatastoreDial("redis", "c:6379", net),
        {"KPZ-TGT-0001", "target", "cannot reach the redis target at c:6379"});
}

// Two faults show the split: access denied while creating a shell gets a record, while a bad
// selector at a later step passes through. The wrapped 401 shows that the status is found below an
// outer message.
TEST(ClassifyTest, WinRM) {
  struct Case {
    base::Error in;
    Want want;
  } cases[] = {
      {NewHTTPStatusError(401, ""),
       {"KPZ-AUT-0001", "auth", "the Windows target refused kpz's credential"}},
      {NewHTTPStatusError(403, ""),
       {"KPZ-PRV-0008", "provision",
        "the Windows target accepted kpz's credential and refused the request"}},
      {base::Errorf("running a command on w: %w", NewHTTPStatusError(401, "")),
       {"KPZ-AUT-0001", "auth", "the Windows target refused kpz's credential"}},
      {NewWSManFaultError("creating a shell", "AccessDenied", "5", "Access is denied."),
       {"KPZ-PRV-0008", "provision",
        "the Windows target accepted kpz's credential and refused to open a shell"}},
      {NewWSManFaultError("starting the command", "InvalidSelectors", "", "no such shell"), {}},
      {NewWinRMAuthSchemeError("Basic", "Negotiate"),
       {"KPZ-AUT-0001", "auth", "the Windows target would not complete a WinRM authentication"}},
      {NetErrorFromErrno("dial tcp", "w:5985", EHOSTUNREACH),
       {"KPZ-TGT-0001", "target", "cannot reach the winrm target at w"}},
      // Text is never read for these rules: a port or a host name holding
      // 401 or 403, or a message naming them, is not the listener's answer.
      {base::NewError("Failed to connect to w port 14013 after 0 ms: Couldn't connect"), {}},
      {base::NewError("SSL connect error: w:4031 unexpected eof"), {}},
      {base::NewError("http error 401"), {}},
      {base::NewError("received error response: access denied"), {}},
      {base::NewError("invalid content type"), {}},
  };
  // The host is given without its port, so the failure for w:5985 must read "at w".
  for (const auto& c : cases) Check(c.in, ClassifyWinRMDial("w", c.in), c.want);
}

// In the joined case, result 50 sits behind a plain error, so the search has to visit each branch
// and not stop at the first. Result 2 and an untyped "Connect error" match no rule.
TEST(ClassifyTest, Directory) {
  struct Case {
    base::Error in;
    Want want;
  } cases[] = {
      {base::Errorf("binding to d:389 as cn=x: %w", NewLDAPResultError(49, "Invalid credentials")),
       {"KPZ-AUT-0001", "auth", "the directory refused kpz's bind credential"}},
      {base::Join({base::NewError("a"), NewLDAPResultError(50, "Insufficient access")}),
       {"KPZ-PRV-0008", "provision", "the directory accepted kpz's bind and refused the operation"}},
      {NetErrorFromErrno("dial tcp", "d:389", ECONNREFUSED),
       {"KPZ-TGT-0001", "target", "cannot reach the directory target at d"}},
      {NewNetTimeout("ldap", "d:389"),
       {"KPZ-TGT-0001", "target", "the directory target at d did not answer in time"}},
      {NewLDAPResultError(2, "Protocol error"), {}},
      {base::NewError("ldap: Connect error"), {}},
  };
  for (const auto& c : cases) Check(c.in, ClassifyDirectoryDial("d", c.in), c.want);
  EXPECT_TRUE(ClassifyDirectoryDial("d", nullptr).ok());
}

// One failure serves all three statuses, so the status argument alone decides; the word "refused"
// in its text has no effect.
TEST(ClassifyTest, APIStatus) {
  base::Error f = base::NewError("kubernetes refused GET /x: nope");
  Check(f, ClassifyAPIStatus(401, "reach the API server", f),
        {"KPZ-AUT-0001", "auth", "the API server refused kpz's credential"});
  // The action completes the 403 sentence, whereas the 401 message above leaves it out.
  Check(f, ClassifyAPIStatus(403, "create service accounts in ns", f),
        {"KPZ-PRV-0008", "provision",
         "kpz's account is not permitted to create service accounts in ns"});
  Check(f, ClassifyAPIStatus(404, "x", f), {});
}

// The host given to the known_hosts error does not appear in its text. The certificate check must
// see through a wrapper.
TEST(TypedErrorsTest, Texts) {
  EXPECT_EQ(NetErrorFromErrno("dial tcp", "h:1", ECONNREFUSED).Text(),
            "dial tcp h:1: connection refused");
  EXPECT_EQ(NewNetTimeout("dial tcp", "h:1").Text(), "dial tcp h:1: i/o timeout");
  EXPECT_EQ(NewSSHAuthError({"none", "publickey"}).Text(),
            "ssh: unable to authenticate, attempted methods [none publickey], no supported "
            "methods remain");
  EXPECT_EQ(NewKnownHostsError(KnownHostsVerdict::kKeyMismatch, "h").Text(),
            "knownhosts: key mismatch");
  EXPECT_TRUE(IsCertVerificationFailure(
      base::Wrap("get", NewTLSVerifyError(TLSVerifyReason::kUnknownAuthority, "x509"))));
}

}  // namespace
}  // namespace kpz::transport
