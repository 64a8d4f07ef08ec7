// The database transport against the real PostgreSQL and MariaDB servers
// that tests/peers/peers.sh starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/format.h"
#include "kpzerr/kpzerr.h"
#include "support/peers.h"
#include "support/run_binary.h"
#include "transport/classify.h"
#include "transport/database.h"

namespace kpz::transport {
namespace {

using namespace std::chrono_literals;
using testing::SQLPeer;

struct Engine {
  const char* name;     // the engine as configured
  const char* var;      // the peer variable that must be set
  SQLPeer (*peer)();
};

const Engine kEngines[] = {
    {"postgres", "KPZ_TEST_PG_PORT", &testing::PostgresPeer},
    {"mysql", "KPZ_TEST_MARIADB_PORT", &testing::MariaDBPeer},
};

std::string UniqueName(const char* prefix) {
  std::random_device rd;
  return base::Sprintf("%s_%x%x", prefix, rd(), rd());
}

DatabaseConfig ConfigFor(const Engine& e) {
  SQLPeer p = e.peer();
  DatabaseConfig c;
  c.Engine = e.name;
  c.Host = p.host;
  c.Port = p.port;
  c.Database = p.database;
  c.User = p.user;
  c.Password = p.password;
  c.TLSMode = "verify-full";
  c.CACertPath = p.ca;
  return c;
}

// A listener that completes TCP handshakes but never accepts or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DatabasePeer : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { KPZ_REQUIRE_PEER(GetParam().var); }

  std::unique_ptr<Database> Dial(DatabaseConfig c) {
    auto db = DialDatabase(base::Context::Background(), {}, std::move(c));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Text());
    return db ? std::move(*db) : nullptr;
  }
  std::unique_ptr<Database> Dial() { return Dial(ConfigFor(GetParam())); }
  std::string P(Database& db, int n) { return db.Placeholder(n); }
};

TEST_P(DatabasePeer, BindsRowsAndNoRows) {
  auto db = Dial();
  ASSERT_TRUE(db);
  base::Context ctx = base::Context::Background().WithTimeout(10s);
  bool pg = db->Engine() == "postgres";
  // Values that would break a statement if they were written into it.
  std::string tricky = "it's a \"test\"; DROP TABLE x; -- \\ $1 ?";
  std::string s1 = pg ? "$1::text" : "CAST(? AS CHAR)";
  std::string i2 = pg ? "$2::bigint" : "CAST(? AS SIGNED)";
  std::string b3 = pg ? "$3::boolean" : "(? IS TRUE)";
  std::string n4 = pg ? "$4::text" : "CAST(? AS CHAR)";
  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::optional<std::string> null_text = "x";
  base::Error e = db->QueryRow(ctx, "SELECT " + s1 + ", " + i2 + ", " + b3 + ", " + n4,
                               {&text, &number, &flag, &null_text},
                               {tricky, int64_t{-9007199254740993}, true, nullptr});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(text, tricky);
  EXPECT_EQ(number, -9007199254740993);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(null_text.has_value());

  std::string unicode = "r\xc3\xb4le \xe2\x9c\x93";
  std::string back;
  ASSERT_FALSE(db->QueryRow(ctx, "SELECT " + s1, {&back}, {unicode}));
  EXPECT_EQ(back, unicode);

  std::string one = pg ? "SELECT x::text FROM (VALUES ('b'), ('a'), ('c')) AS t(x) WHERE x <> $1"
                       : "SELECT x FROM (SELECT 'b' AS x UNION ALL SELECT 'a' UNION ALL SELECT "
                         "'c') t WHERE x <> ?";
  auto strings = db->QueryStrings(ctx, one, {std::string("a")});
  ASSERT_TRUE(strings) << strings.error().Text();
  EXPECT_EQ(*strings, (std::vector<std::string>{"b", "c"}));

  std::string none = pg ? "SELECT 1 WHERE $1::text = 'never'" : "SELECT 1 FROM DUAL WHERE ? = 'never'";
  int64_t unused = 0;
  base::Error no = db->QueryRow(ctx, none, {&unused}, {std::string("x")});
  EXPECT_TRUE(no.get() == ErrNoRows().get()) << no.Text();
  auto empty = db->QueryStrings(ctx, none, {std::string("x")});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto two = db->QueryStrings(ctx, "SELECT 'a', 'b'", {});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text().rfind("reading SELECT 'a', 'b': ", 0), 0u) << two.error().Text();
  auto null = db->QueryStrings(ctx, "SELECT NULL", {});
  ASSERT_FALSE(null);
  EXPECT_NE(null.error().Text().find("converting NULL"), std::string::npos);
}

TEST_P(DatabasePeer, StatementsChangeTheServerAndFailWithItsCode) {
  auto db = Dial();
  ASSERT_TRUE(db);
  base::Context ctx = base::Context::Background().WithTimeout(10s);
  bool pg = db->Engine() == "postgres";
  std::string role = UniqueName("kpzt_drv");
  auto quoted = db->QuoteIdentifier(role);
  ASSERT_TRUE(quoted);
  ASSERT_FALSE(db->Exec(ctx, pg ? "CREATE ROLE " + *quoted : "CREATE USER " + *quoted + "@'%'", {}));
  std::string exists = pg ? "SELECT count(*) FROM pg_roles WHERE rolname = $1"
                          : "SELECT count(*) FROM mysql.user WHERE User = ?";
  int64_t n = 0;
  ASSERT_FALSE(db->QueryRow(ctx, exists, {&n}, {role}));
  EXPECT_EQ(n, 1);

  base::Error dup = db->Exec(ctx, pg ? "CREATE ROLE " + *quoted : "CREATE USER " + *quoted + "@'%'", {});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text().rfind("executing CREATE ", 0), 0u) << dup.Text();
  auto server = dup.As<DBServerError>();
  ASSERT_TRUE(server) << dup.Text();
  if (pg) {
    EXPECT_EQ(server->SQLState, "42710");
  } else {
    EXPECT_EQ(server->Number, 1396);
  }
  ASSERT_FALSE(db->Exec(ctx, pg ? "DROP ROLE " + *quoted : "DROP USER " + *quoted + "@'%'", {}));
  ASSERT_FALSE(db->QueryRow(ctx, exists, {&n}, {role}));
  EXPECT_EQ(n, 0);
}

TEST_P(DatabasePeer, CancelledStatementLeavesAUsableConnection) {
  auto db = Dial();
  ASSERT_TRUE(db);
  bool pg = db->Engine() == "postgres";
  base::Context short_ctx = base::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  std::string tag = UniqueName("kpzt_sleep");
  std::string sleep = (pg ? "SELECT pg_sleep(20) AS " : "SELECT SLEEP(20) AS ") + tag;
  base::Error e = db->Exec(short_ctx, sleep, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::IsDeadlineExceeded(e)) << e.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  base::Context ctx = base::Context::Background().WithTimeout(10s);
  int64_t n = 0;
  base::Error after = db->QueryRow(ctx, "SELECT 42", {&n}, {});
  ASSERT_FALSE(after) << after.Text();
  EXPECT_EQ(n, 42);
  // The statement was stopped on the server too, not only abandoned.
  std::string running = pg ? "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                             "query = $1"
                           : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO = ?";
  ASSERT_FALSE(db->QueryRow(ctx, running, {&n}, {sleep}));
  EXPECT_EQ(n, 0);
}

TEST_P(DatabasePeer, DialFailuresAreClassified) {
  struct Case {
    const char* what;
    std::function<void(DatabaseConfig&)> change;
    const char* code;
    const char* message;
  };
  SilentListener silent;
  int closed = testing::ClosedLoopbackPort();
  const std::string engine = GetParam().name;
  const Case cases[] = {
      {"wrong password", [](DatabaseConfig& c) { c.Password += "x"; }, "KPZ-AUT-0001",
       "refused kpz's credential"},
      {"unknown database", [](DatabaseConfig& c) { c.Database = "kpz_no_such_db"; },
       "KPZ-TGT-0002", "does not exist on 127.0.0.1"},
      {"refused port", [&](DatabaseConfig& c) { c.Port = closed; }, "KPZ-TGT-0001",
       "cannot reach the"},
      {"silent server",
       [&](DatabaseConfig& c) {
         c.Port = silent.port();
         c.Timeout = 1s;
       },
       "KPZ-TGT-0001", "did not answer in time"},
      {"untrusted certificate", [](DatabaseConfig& c) { c.CACertPath = GetParam().peer().other_ca; },
       nullptr, "certificate"},
  };
  for (const Case& c : cases) {
    DatabaseConfig cfg = ConfigFor(GetParam());
    c.change(cfg);
    auto start = std::chrono::steady_clock::now();
    auto db = DialDatabase(base::Context::Background(), {}, cfg);
    ASSERT_FALSE(db) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.what;
    std::string text = db.error().Text();
    EXPECT_EQ(text.find(cfg.Password), std::string::npos) << c.what << ": " << text;
    if (c.code != nullptr) {
      kpzerr::Record rec = kpzerr::Of(db.error());
      ASSERT_TRUE(rec) << c.what << ": " << text;
      EXPECT_EQ(rec->Code, c.code) << c.what << ": " << text;
      EXPECT_NE(rec->Message.find(c.message), std::string::npos) << c.what << ": " << rec->Message;
    } else {
      EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
    }
    EXPECT_NE(text.find(base::Sprintf("connecting to %s at 127.0.0.1:%d as %s: ", engine, cfg.Port,
                                      cfg.User)),
              std::string::npos)
        << c.what << ": " << text;
  }
}

TEST_P(DatabasePeer, TLSModes) {
  for (const char* mode : {"disable", "require", "verify-full"}) {
    DatabaseConfig cfg = ConfigFor(GetParam());
    cfg.TLSMode = mode;
    if (std::string(mode) != "verify-full") cfg.CACertPath.clear();
    auto db = Dial(cfg);
    ASSERT_TRUE(db) << mode;
    base::Context ctx = base::Context::Background().WithTimeout(10s);
    std::string cipher;
    bool pg = db->Engine() == "postgres";
    base::Error e =
        pg ? db->QueryRow(ctx,
                          "SELECT coalesce((SELECT cipher FROM pg_stat_ssl WHERE pid = "
                          "pg_backend_pid()), '')",
                          {&cipher}, {})
           : db->QueryRow(ctx, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                               "WHERE VARIABLE_NAME = 'Ssl_cipher'",
                          {&cipher}, {});
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(cipher.empty(), std::string(mode) == "disable") << mode << " " << cipher;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabasePeer, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpz::transport
