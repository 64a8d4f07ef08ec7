/*
 * Runs the CQL session against an in-process fake server and checks both directions: what the
 * client puts on the wire, read back from the fake's recorded requests, and how scripted reply
 * frames come out as results or errors. Each test starts its own server, points a config at its
 * port and connects. A handler set before the connect can change the handshake, while one built by
 * OnQuery changes only the answers to queries. Numeric opcodes, type ids and consistencies are
 * written out as protocol values, so the tests do not lean on the client's own constants for them.
 */
#include "cql/cql.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/net_error.h"
#include "fakes/broker.h"
#include "fakes/cql_server.h"

namespace kpz::cql {
namespace {

using fakes::CQLInt;
using fakes::CQLReply;
using fakes::CQLRequest;
using fakes::CQLShort;
using fakes::CQLString;
using fakes::FakeCQL;
using namespace std::chrono_literals;

// Each call starts a fresh 20-second limit, longer than the 5-second connect and query timeouts in
// ConfigFor, so those run out first.
base::Context Ctx() { return base::Context::Background().WithTimeout(20s); }

// The port is read from the running fake, so the server must be started first. The user and
// password here are the ones the token check below spells out.
Config ConfigFor(const FakeCQL& f) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = f.port();
  c.User = "admin";
  c.Password = "s3cret";
  c.ConnectTimeout = 5s;
  c.QueryTimeout = 5s;
  return c;
}

// Answers QUERY requests with the given reply, the handshake as usual.
FakeCQL::Handler OnQuery(std::vector<CQLReply> replies) {
  // Captures the replies by value, because the handler outlives this call. An empty list leaves a
  // query without an answer, which the hang-up test uses.
  return [replies](const CQLRequest& r) {
    if (r.opcode == 0x07) return replies;
    return std::vector<CQLReply>{FakeCQL::Default(r)};
  };
}

TEST(CQLSession, StartupAuthenticatesWithThePlainToken) {
  auto f = FakeCQL::Start();
  auto s = Session::Connect(Ctx(), ConfigFor(*f));
  ASSERT_TRUE(s) << s.error().Text();
  auto reqs = f->Requests();
  // A login takes two requests: STARTUP (0x01), then AUTH_RESPONSE (0x0F).
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].version, 0x04);
  EXPECT_EQ(reqs[0].opcode, 0x01);
  EXPECT_EQ(reqs[0].startup, (std::map<std::string, std::string>{{"CQL_VERSION", "3.0.0"}}));
  EXPECT_EQ(reqs[1].opcode, 0x0F);
  // The explicit length is needed because the token begins with a NUL byte, where a plain C string
  // would end: 1 + 5 + 1 + 6 = 13 bytes.
  EXPECT_EQ(reqs[1].auth_token, std::string("\0admin\0s3cret", 13));
  // Replies are matched to requests by stream id, so two requests in a row must not share one.
  EXPECT_NE(reqs[0].stream, reqs[1].stream);
  (*s)->Close();
}

TEST(CQLSession, ReadyWithoutAuthentication) {
  auto f = FakeCQL::Start();
  f->SetHandler([](const CQLRequest& r) {
    // READY in direct answer to STARTUP means that the server wants no login, so the client must
    // not send a second request.
    if (r.opcode == 0x01) return std::vector<CQLReply>{FakeCQL::Ready()};
    return std::vector<CQLReply>{FakeCQL::Default(r)};
  });
  ASSERT_TRUE(Session::Connect(Ctx(), ConfigFor(*f)));
  EXPECT_EQ(f->Requests().size(), 1u);
}

TEST(CQLSession, BadCredentialsAreTheServersError) {
  auto f = FakeCQL::Start();
  f->SetHandler([](const CQLRequest& r) {
    // Only the AUTH_RESPONSE is refused; STARTUP still gets the default answer, which is what
    // brings the client to send its token.
    if (r.opcode == 0x0F) {
      return std::vector<CQLReply>{
          FakeCQL::Error(0x0100, "Provided username admin and/or password are incorrect")};
    }
    return std::vector<CQLReply>{FakeCQL::Default(r)};
  });
  auto s = Session::Connect(Ctx(), ConfigFor(*f));
  ASSERT_FALSE(s);
  // The server's error has to stay reachable by type through Connect, with its code, and its text
  // must carry no added prefix.
  auto e = s.error().As<ServerError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, kErrBadCredentials);
  EXPECT_EQ(s.error().Text(), "Provided username admin and/or password are incorrect");
}

TEST(CQLSession, QuerySendsStatementConsistencyAndValues) {
  auto f = FakeCQL::Start();
  auto s = Session::Connect(Ctx(), ConfigFor(*f));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Query(Ctx(), "SELECT role FROM t WHERE role = ?", {"alice"}));
  ASSERT_TRUE((*s)->Query(Ctx(), "DROP ROLE x", {}, Consistency::kOne));
  auto reqs = f->Requests();
  // The first two requests are the handshake, so the queries sit at indexes 2 and 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].statement, "SELECT role FROM t WHERE role = ?");
  EXPECT_EQ(reqs[2].consistency, 0x0004);  // the default, QUORUM
  EXPECT_EQ(reqs[2].values, (std::vector<std::optional<std::string>>{"alice"}));
  EXPECT_EQ(reqs[3].consistency, 0x0001);
  EXPECT_TRUE(reqs[3].values.empty());
}

TEST(CQLSession, ResultKinds) {
  auto f = FakeCQL::Start();
  auto s = Session::Connect(Ctx(), ConfigFor(*f));
  ASSERT_TRUE(s);
  struct Case {
    std::string name;
    CQLReply reply;
    std::function<void(const Result&)> check;
  };
  // Each case pairs a reply frame with the check for its parsed form.
  std::vector<Case> cases = {
      {"void", FakeCQL::Void(), [](const Result& r) { EXPECT_EQ(r.Kind, ResultKind::kVoid); }},
      {"rows", FakeCQL::Rows({"role", "x"}, {{"alice", std::nullopt}, {"bob", "1"}}),
       [](const Result& r) {
         EXPECT_EQ(r.Kind, ResultKind::kRows);
         EXPECT_EQ(r.Columns, (std::vector<std::string>{"role", "x"}));
         // An ASSERT inside a lambda leaves only the lambda, which is enough to keep the indexing
         // below off a short row list.
         ASSERT_EQ(r.Rows.size(), 2u);
         EXPECT_EQ(r.Rows[0][0], "alice");
         // A null cell is an empty optional, not an empty string.
         EXPECT_FALSE(r.Rows[0][1]);
         EXPECT_EQ(r.Rows[1][1], "1");
       }},
      {"set_keyspace", FakeCQL::SetKeyspace("sales"),
       [](const Result& r) { EXPECT_EQ(r.Keyspace, "sales"); }},
      {"schema_change", FakeCQL::SchemaChange("CREATED", "KEYSPACE", "sales"),
       [](const Result& r) {
         EXPECT_EQ(r.ChangeType, "CREATED");
         EXPECT_EQ(r.ChangeTarget, "KEYSPACE");
       }},
      // Tracing id, warnings and a custom payload come before the result.
      {"response flags",
       CQLReply{.opcode = 0x08,
                .body = std::string(16, 'T') + CQLShort(1) + CQLString("careful") + CQLShort(1) +
                        CQLString("k") + CQLInt(2) + "vv" + CQLInt(1),
                .flags = 0x0E},
       [](const Result& r) {
         // The flags 0x0E are tracing (0x02), custom payload (0x04) and warnings (0x08). Their
         // data fills the front of the body, and the kind, 1 for void, comes last; a prefix that
         // was not read in full would make the kind come from the wrong bytes.
         EXPECT_EQ(r.Kind, ResultKind::kVoid);
         EXPECT_EQ(r.Warnings, (std::vector<std::string>{"careful"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is swapped under one live session, so a case that left bytes unread would upset
    // the next one.
    f->SetHandler(OnQuery({c.reply}));
    auto r = (*s)->Query(Ctx(), "Q");
    ASSERT_TRUE(r) << r.error().Text();
    c.check(*r);
  }
}

// A rows result whose one column has the given type specification.
CQLReply RowsOfType(const std::string& type) {
  // The body reads: kind 2 (rows), flag 1 (one keyspace and table for all columns), one column,
  // "ks", "t", column "c", its type, then one row whose cell is the two bytes "ab".
  return {.opcode = 0x08,
          .body = CQLInt(2) + CQLInt(0x0001) + CQLInt(1) + CQLString("ks") + CQLString("t") +
                  CQLString("c") + type + CQLInt(1) + CQLInt(2) + "ab"};
}

// Each 0x0020 is a list whose element type follows, so Nested(2, varchar) gives 0020 0020 000D, a
// list of lists of text.
std::string Nested(int lists, const std::string& inner) {
  std::string out;
  for (int i = 0; i < lists; ++i) out += CQLShort(0x0020);
  return out + inner;
}

TEST(CQLSession, TypeSpecificationsAreReadRecursivelyWithALimit) {
  auto f = FakeCQL::Start();
  auto s = Session::Connect(Ctx(), ConfigFor(*f));
  ASSERT_TRUE(s);
  // A tuple carries its element count and then the elements, here an int (0x0009) and a varchar
  // (0x000D).
  std::string tuple = CQLShort(0x0031) + CQLShort(2) + CQLShort(0x0009) + CQLShort(0x000D);
  // A user-defined type names its keyspace and itself, then gives a field count and a name and
  // type for each field; "tags" is a set (0x0022) of varchar.
  std::string udt = CQLShort(0x0030) + CQLString("ks") + CQLString("addr") + CQLShort(2) +
                    CQLString("street") + CQLShort(0x000D) + CQLString("tags") + CQLShort(0x0022) +
                    CQLShort(0x000D);
  std::string map = CQLShort(0x0021) + CQLShort(0x000D) + tuple;
  std::string custom = CQLShort(0x0000) + CQLString("org.example.Type");
  // Sixteen lists around a varchar is the deepest nesting accepted; the seventeenth, below, is
  // refused.
  for (const std::string& type : {map, udt, custom, Nested(16, CQLShort(0x000D))}) {
    f->SetHandler(OnQuery({RowsOfType(type)}));
    auto r = (*s)->Query(Ctx(), "Q");
    ASSERT_TRUE(r) << r.error().Text();
    // The row data follows the type directly, so the cell comes out as "ab" only if the type was
    // read to exactly its last byte.
    EXPECT_EQ(r->Rows.at(0).at(0), "ab");
  }
  f->SetHandler(OnQuery({RowsOfType(Nested(17, CQLShort(0x000D)))}));
  auto deep = (*s)->Query(Ctx(), "Q");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "cql: column type nested too deeply");
  // The same session is used after the refused reply: a column type that cannot be read must not
  // spoil the connection.
  f->SetHandler(OnQuery({RowsOfType(CQLShort(0x0099))}));
  EXPECT_EQ((*s)->Query(Ctx(), "Q").error().Text(), "cql: unknown column type 0x0099");
}

TEST(CQLSession, MalformedAndOversizedReplies) {
  auto f = FakeCQL::Start();
  struct Case {
    std::string name;
    std::vector<CQLReply> replies;
    std::string text;
  };
  // Failures met while reading the frame itself carry the prefix "reading the reply to QUERY",
  // those found in a complete body do not. The oversized case only claims its length, 16 * 1024 *
  // 1024 + 1 = 16777217, and must be refused on that claim alone.
  std::vector<Case> cases = {
      {"error",
       {FakeCQL::Error(0x2200, "line 1:0 no viable alternative")},
       "line 1:0 no viable alternative"},
      {"frame too large",
       {CQLReply{.opcode = 0x08, .length = 16 * 1024 * 1024 + 1}},
       "reading the reply to QUERY: cql: frame of 16777217 bytes exceeds the 16777216-byte limit"},
      {"truncated rows",
       {CQLReply{.opcode = 0x08, .body = CQLInt(2) + CQLInt(0)}},
       "cql: malformed frame body (truncated)"},
      {"rows the body cannot hold",
       {CQLReply{.opcode = 0x08, .body = CQLInt(2) + CQLInt(4) + CQLInt(1) + CQLInt(0x7fffffff)}},
       "cql: malformed frame body (truncated)"},
      {"wrong version",
       {CQLReply{.opcode = 0x08, .body = CQLInt(1), .version = 0x83}},
       "reading the reply to QUERY: cql: unexpected protocol version 0x83 in a reply; is this a "
       "Cassandra server?"},
      {"unexpected opcode", {FakeCQL::Ready()}, "cql: unexpected READY reply to QUERY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f->SetHandler(OnQuery(c.replies));
    // Connects anew for each case, since a frame with a false length or version can leave the
    // connection unusable for the next query.
    auto s = Session::Connect(Ctx(), ConfigFor(*f));
    ASSERT_TRUE(s);
    auto r = (*s)->Query(Ctx(), "Q");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(CQLSession, EventsOnOtherStreamsAreSkipped) {
  auto f = FakeCQL::Start();
  // Stream -1 is kept for events (0x0C) that the server pushes unasked. One arrives ahead of the
  // real answer, and the client must read on past it.
  f->SetHandler(OnQuery({CQLReply{.opcode = 0x0C, .body = CQLString("x"), .stream = -1},
                         FakeCQL::Rows({"role"}, {{"alice"}})}));
  auto s = Session::Connect(Ctx(), ConfigFor(*f));
  ASSERT_TRUE(s);
  auto v = (*s)->ScanText(Ctx(), "Q", {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "alice");
  // A result without rows is reported as not found, which callers can tell from a failed query.
  f->SetHandler(OnQuery({FakeCQL::Rows({"role"}, {})}));
  auto none = (*s)->ScanText(Ctx(), "Q", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound()));
}

TEST(CQLSession, HangUpIsAResetNetError) {
  auto f = FakeCQL::Start();
  // With no reply to send, the query ends in a lost connection rather than a server error.
  f->SetHandler(OnQuery({}));
  auto s = Session::Connect(Ctx(), ConfigFor(*f));
  ASSERT_TRUE(s);
  auto r = (*s)->Query(Ctx(), "Q");
  ASSERT_FALSE(r);
  auto ne = r.error().As<base::NetError>();
  ASSERT_TRUE(ne) << r.error().Text();
  EXPECT_EQ(ne->Kind, base::NetErrorKind::kReset);
}

TEST(CQLSession, TLSVerifiesAgainstTheCAFile) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/kpz-cql-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  fakes::TestPKI pki = fakes::MakeTestPKI(dir);
  auto f = FakeCQL::Start(pki.server_cert, pki.server_key);
  Config c = ConfigFor(*f);
  // The server is reached by address, so the name checked against its certificate is that address.
  c.TLS = transport::TLSOptions{.ServerName = "127.0.0.1", .Verify = true, .CAFile = pki.ca_cert};
  auto s = Session::Connect(Ctx(), c);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Query(Ctx(), "Q"));
  (*s)->Close();

  c.TLS->CAFile = "";
  auto untrusted = Session::Connect(Ctx(), c);
  ASSERT_FALSE(untrusted);
  // Without the test authority the same server must be refused, and as a certificate failure that
  // callers can recognise, not just any connect error.
  EXPECT_TRUE(base::IsCertVerificationFailure(untrusted.error())) << untrusted.error().Text();

  // With checking off and still no authority, the connect works again, which shows that
  // verification alone had stopped it.
  c.TLS->Verify = false;
  EXPECT_TRUE(Session::Connect(Ctx(), c));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kpz::cql
