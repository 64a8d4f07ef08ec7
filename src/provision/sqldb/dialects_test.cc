// Golden statement lists of the five dialects against the recording fake
// transport, with scripted rows and server errors.
#include <gtest/gtest.h>

#include <chrono>

#include "provision/sqldb/mssql.h"
#include "provision/sqldb/mysql.h"
#include "provision/sqldb/oracle.h"
#include "provision/sqldb/postgres.h"
#include "transport/classify.h"
#include "transport/fake_sql.h"

namespace kpz::provision::sqldb {
namespace {

using transport::DBFamily;
using transport::FakeSQL;
using Stmts = std::vector<std::string>;

constexpr const char* kPw = "Pw0123456789abcdefXYZ";
const base::Context ctx = base::Context::Background();

base::Error ServerError(DBFamily f, int number) {
  return transport::NewDBServerError(f, "", number, "server error " + std::to_string(number));
}
base::Error PgError(const char* sqlstate) {
  return transport::NewDBServerError(DBFamily::kPostgres, sqlstate, 0, "pq: refused");
}
FakeSQL::Reply Rows(std::vector<std::vector<std::string>> rows) { return {std::move(rows), {}}; }
FakeSQL::Reply Fails(base::Error e) { return {{}, std::move(e)}; }

Time At(int64_t unix) { return Time(std::chrono::seconds(unix)); }

// ---------------------------------------------------------------------------
// PostgreSQL and CockroachDB

const Postgres pg("postgres", "postgres");
const std::string kPgCount = "SELECT COUNT(*) FROM pg_roles WHERE rolname = $1";
const std::string kPgTerminate =
    "SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity WHERE usename = $1 AND pid <> "
    "pg_backend_pid()";

TEST(PostgresDialect, CreateUserCreatesOrAltersWithExpiry) {
  FakeSQL t("postgres");
  ASSERT_FALSE(pg.CreateUser(ctx, t, "alice", kPw, At(1893499200)));
  EXPECT_EQ(t.statements(), (Stmts{kPgCount + " [alice]",
                                   "CREATE ROLE \"alice\" WITH LOGIN PASSWORD '" +
                                       std::string(kPw) + "' VALID UNTIL '2030-01-01T12:00:00Z'"}));

  FakeSQL existing("postgres");
  existing.OnValue(kPgCount, "1");
  ASSERT_FALSE(pg.CreateUser(ctx, existing, "alice", kPw, Time{}));
  EXPECT_EQ(existing.statements(),
            (Stmts{kPgCount + " [alice]",
                   "ALTER ROLE \"alice\" WITH LOGIN PASSWORD '" + std::string(kPw) + "'"}));
}

TEST(PostgresDialect, DropUserEndsSessionsAndIgnoresOwnedFailures) {
  FakeSQL absent("postgres");
  ASSERT_FALSE(pg.DropUser(ctx, absent, "alice"));
  EXPECT_EQ(absent.statements(), (Stmts{kPgCount + " [alice]"}));

  FakeSQL t("postgres");
  t.OnValue(kPgCount, "1");
  t.On(kPgTerminate, Rows({{"true"}, {"true"}}));
  t.On("REASSIGN OWNED BY \"alice\" TO CURRENT_USER", Fails(PgError("42501")));
  ASSERT_FALSE(pg.DropUser(ctx, t, "alice"));
  EXPECT_EQ(t.statements(),
            (Stmts{kPgCount + " [alice]", "ALTER ROLE \"alice\" NOLOGIN", kPgTerminate + " [alice]",
                   "REASSIGN OWNED BY \"alice\" TO CURRENT_USER", "DROP OWNED BY \"alice\"",
                   "DROP ROLE IF EXISTS \"alice\""}));

  FakeSQL refused("postgres");
  refused.OnValue(kPgCount, "1");
  refused.On("DROP ROLE*", Fails(PgError("2BP01")));
  base::Error e = pg.DropUser(ctx, refused, "alice");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "executing DROP ROLE IF EXISTS \"alice\": pq: refused");
}

TEST(PostgresDialect, GrantsAndRevokes) {
  struct Case {
    const char* scope;
    Stmts grant, revoke;
  } cases[] = {
      {"",
       {"GRANT USAGE ON SCHEMA \"public\" TO \"alice\"",
        "GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA \"public\" TO \"alice\""},
       {"REVOKE SELECT, INSERT ON ALL TABLES IN SCHEMA \"public\" FROM \"alice\"",
        "REVOKE USAGE ON SCHEMA \"public\" FROM \"alice\""}},
      {"app",
       {"GRANT CONNECT ON DATABASE \"app\" TO \"alice\"",
        "GRANT USAGE ON SCHEMA \"public\" TO \"alice\"",
        "GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA \"public\" TO \"alice\""},
       {"REVOKE SELECT, INSERT ON ALL TABLES IN SCHEMA \"public\" FROM \"alice\"",
        "REVOKE USAGE ON SCHEMA \"public\" FROM \"alice\"",
        "REVOKE CONNECT ON DATABASE \"app\" FROM \"alice\""}},
  };
  for (const Case& c : cases) {
    FakeSQL t("postgres");
    ASSERT_FALSE(pg.Grant(ctx, t, "alice", {"SELECT", "INSERT"}, c.scope));
    EXPECT_EQ(t.statements(), c.grant) << c.scope;
    FakeSQL r("postgres");
    ASSERT_FALSE(pg.RevokePrivileges(ctx, r, "alice", {"SELECT", "INSERT"}, c.scope));
    EXPECT_EQ(r.statements(), c.revoke) << c.scope;
  }
  FakeSQL t("postgres");
  ASSERT_FALSE(pg.Grant(ctx, t, "alice", {}, "app"));
  ASSERT_FALSE(pg.RevokePrivileges(ctx, t, "alice", {}, "app"));
  ASSERT_FALSE(pg.GrantRoles(ctx, t, "alice", {}));
  EXPECT_TRUE(t.statements().empty());

  ASSERT_FALSE(pg.GrantRoles(ctx, t, "alice", {"reader", "ro-user.app"}));
  ASSERT_FALSE(pg.RevokeRoles(ctx, t, "alice", {"reader", "ro-user.app"}));
  EXPECT_EQ(t.statements(), (Stmts{"GRANT \"reader\", \"ro-user.app\" TO \"alice\"",
                                   "REVOKE \"reader\", \"ro-user.app\" FROM \"alice\""}));
}

TEST(PostgresDialect, RefusedRoleNameRunsNothing) {
  FakeSQL t("postgres");
  base::Error e = pg.GrantRoles(ctx, t, "alice", {"reader", "bad role"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "role name: cannot use \"bad role\" as a SQL identifier: identifier \"bad role\" "
            "contains ' ', which kpz will not write into a statement");
  EXPECT_TRUE(t.statements().empty());
}

TEST(PostgresDialect, CockroachDBSharesStatementsAndCancelsSessions) {
  Postgres crdb("cockroachdb", "cockroachdb");
  EXPECT_EQ(crdb.Protocol(), "cockroachdb");
  EXPECT_EQ(crdb.Engine(), "cockroachdb");
  FakeSQL t("cockroachdb");
  t.OnValue(kPgCount, "1");
  t.On("SELECT session_id FROM [SHOW CLUSTER SESSIONS]*", Rows({{"16a2f"}}));
  ASSERT_FALSE(crdb.CreateUser(ctx, t, "alice", kPw, Time{}));
  ASSERT_FALSE(crdb.DropUser(ctx, t, "alice"));
  EXPECT_EQ(
      t.statements(),
      (Stmts{kPgCount + " [alice]",
             "ALTER ROLE \"alice\" WITH LOGIN PASSWORD '" + std::string(kPw) + "'",
             kPgCount + " [alice]", "ALTER ROLE \"alice\" NOLOGIN",
             "SELECT session_id FROM [SHOW CLUSTER SESSIONS] WHERE user_name = $1 [alice]",
             "CANCEL SESSION IF EXISTS $1 [16a2f]", "REASSIGN OWNED BY \"alice\" TO CURRENT_USER",
             "DROP OWNED BY \"alice\"", "DROP ROLE IF EXISTS \"alice\""}));
}

TEST(PostgresDialect, AdoptionRiskAndBuiltIns) {
  const std::string q =
      "SELECT rolsuper, rolcreaterole, rolreplication, rolbypassrls FROM pg_roles WHERE rolname "
      "= $1";
  struct Case {
    std::vector<std::string> row;
    const char* want;
  } cases[] = {
      {{"t", "f", "f", "f"}, "it is a superuser"},
      {{"f", "t", "f", "f"}, "it holds the CREATEROLE attribute"},
      {{"f", "f", "t", "f"}, "it holds the REPLICATION attribute"},
      {{"f", "f", "f", "t"}, "it holds the BYPASSRLS attribute"},
      {{"f", "f", "f", "f"}, ""},
  };
  for (const Case& c : cases) {
    FakeSQL t("postgres");
    t.On(q, Rows({c.row}));
    auto risk = pg.AdoptionRisk(ctx, t, "alice");
    ASSERT_TRUE(risk);
    EXPECT_EQ(*risk, c.want);
  }
  FakeSQL absent("postgres");
  EXPECT_EQ(*pg.AdoptionRisk(ctx, absent, "alice"), "");

  FakeSQL t("postgres");
  EXPECT_TRUE(pg.BuiltIn(t, "postgres"));
  EXPECT_TRUE(pg.BuiltIn(t, "PG_monitor"));
  EXPECT_FALSE(pg.BuiltIn(t, "alice"));
  FakeSQL c("cockroachdb");
  EXPECT_TRUE(pg.BuiltIn(c, "root"));
}

// ---------------------------------------------------------------------------
// MySQL and MariaDB

const MySQL my;
const std::string kMyCount = "SELECT COUNT(*) FROM mysql.user WHERE user = ? AND host = ?";
const std::string kMyDefault = "SELECT default_role FROM mysql.user WHERE user = ? AND host = ?";
const std::string kMySessions =
    "SELECT CAST(id AS CHAR) FROM information_schema.processlist WHERE user = ? AND id <> "
    "CONNECTION_ID()";

TEST(MySQLDialect, CreateUserSetsThePasswordOnce) {
  FakeSQL t("mysql");
  ASSERT_FALSE(my.CreateUser(ctx, t, "alice", kPw, At(1893499200)));
  EXPECT_EQ(t.statements(),
            (Stmts{kMyCount + " [alice, %]",
                   "CREATE USER `alice`@'%' IDENTIFIED BY '" + std::string(kPw) + "'"}));
  FakeSQL existing("mysql");
  existing.OnValue(kMyCount, "1");
  ASSERT_FALSE(my.CreateUser(ctx, existing, "alice", kPw, Time{}));
  EXPECT_EQ(existing.statements(),
            (Stmts{kMyCount + " [alice, %]",
                   "ALTER USER `alice`@'%' IDENTIFIED BY '" + std::string(kPw) + "'"}));
}

TEST(MySQLDialect, GrantTargetsTheScopedDatabase) {
  FakeSQL t("mysql");
  ASSERT_FALSE(my.Grant(ctx, t, "alice", {"SELECT", "SHOW VIEW"}, "app"));
  ASSERT_FALSE(my.Grant(ctx, t, "alice", {"SELECT"}, ""));
  ASSERT_FALSE(my.RevokePrivileges(ctx, t, "alice", {"SELECT"}, "app"));
  ASSERT_FALSE(my.Grant(ctx, t, "alice", {}, "app"));
  EXPECT_EQ(t.statements(), (Stmts{"GRANT SELECT, SHOW VIEW ON `app`.* TO `alice`@'%'",
                                   "GRANT SELECT ON *.* TO `alice`@'%'",
                                   "REVOKE SELECT ON `app`.* FROM `alice`@'%'"}));
}

TEST(MySQLDialect, RolesOnMySQL8AndMariaDB) {
  FakeSQL mysql8("mysql");
  mysql8.OnValue("SELECT VERSION()", "8.0.36");
  ASSERT_FALSE(my.GrantRoles(ctx, mysql8, "alice", {"reader"}));
  EXPECT_EQ(mysql8.statements(), (Stmts{"GRANT `reader` TO `alice`@'%'", "SELECT VERSION()",
                                        "SET DEFAULT ROLE ALL TO `alice`@'%'"}));

  // MariaDB: one role per statement and one default role, set only when
  // the account has none.
  FakeSQL maria("mysql");
  maria.OnValue("SELECT VERSION()", "10.11.6-MariaDB-0+deb12u1");
  ASSERT_FALSE(my.GrantRoles(ctx, maria, "alice", {"reader", "writer"}));
  EXPECT_EQ(
      maria.statements(),
      (Stmts{"GRANT `reader` TO `alice`@'%'", "GRANT `writer` TO `alice`@'%'", "SELECT VERSION()",
             kMyDefault + " [alice, %]", "SET DEFAULT ROLE `reader` FOR `alice`@'%'"}));

  FakeSQL keeps("mysql");
  keeps.OnValue("SELECT VERSION()", "10.11.6-MariaDB");
  keeps.OnValue(kMyDefault, "own_role");
  ASSERT_FALSE(my.GrantRoles(ctx, keeps, "alice", {"reader"}));
  EXPECT_EQ(keeps.statements().back(), kMyDefault + " [alice, %]");

  FakeSQL revoke("mysql");
  revoke.OnValue("SELECT VERSION()", "10.11.6-MariaDB");
  revoke.OnValue(kMyDefault, "reader");
  revoke.On("REVOKE `writer`*", Fails(ServerError(DBFamily::kMySQL, 1403)));
  base::Error e = my.RevokeRoles(ctx, revoke, "alice", {"writer", "reader"});
  ASSERT_TRUE(e);  // the failed revoke is reported, the others still ran
  EXPECT_EQ(revoke.statements(),
            (Stmts{"REVOKE `writer` FROM `alice`@'%'", "REVOKE `reader` FROM `alice`@'%'",
                   "SELECT VERSION()", kMyDefault + " [alice, %]",
                   "SET DEFAULT ROLE NONE FOR `alice`@'%'"}));
}

TEST(MySQLDialect, DropUserKillsTheSessionsAfterwards) {
  FakeSQL t("mysql");
  t.On(kMySessions, Rows({{"41"}, {"42"}, {"7; DROP"}}));
  t.On("KILL CONNECTION 41", Fails(ServerError(DBFamily::kMySQL, 1094)));
  ASSERT_FALSE(my.DropUser(ctx, t, "alice"));
  EXPECT_EQ(t.statements(), (Stmts{"DROP USER IF EXISTS `alice`@'%'", kMySessions + " [alice]",
                                   "KILL CONNECTION 41", "KILL CONNECTION 42"}));

  FakeSQL denied("mysql");
  denied.On(kMySessions, Rows({{"42"}}));
  denied.On("KILL CONNECTION 42", Fails(ServerError(DBFamily::kMySQL, 1095)));
  EXPECT_TRUE(my.DropUser(ctx, denied, "alice"));
}

TEST(MySQLDialect, HostPatternAndAdoptionRisk) {
  FakeSQL t("mysql");
  MySQL odd("10.0.0.'1");
  base::Error e = odd.DropUser(ctx, t, "alice");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "mysql host pattern \"10.0.0.'1\" contains '\\'', which kpz will not write into a "
            "statement");
  EXPECT_TRUE(t.statements().empty());
  auto a = MySQL("10.%").account(t, "ro");
  EXPECT_EQ(*a, "`ro`@'10.%'");

  const std::string q =
      "SELECT Super_priv, Create_user_priv, Grant_priv FROM mysql.user WHERE user = ? AND host = ?";
  struct Case {
    std::vector<std::string> row;
    const char* want;
  } cases[] = {
      {{"Y", "Y", "Y"}, "it holds SUPER (as ALL PRIVILEGES on *.* does)"},
      {{"N", "Y", "N"}, "it holds CREATE USER on *.*"},
      {{"N", "N", "Y"}, "it holds GRANT OPTION on *.*"},
      {{"N", "N", "N"}, ""},
  };
  for (const Case& c : cases) {
    FakeSQL f("mysql");
    f.On(q, Rows({c.row}));
    EXPECT_EQ(*my.AdoptionRisk(ctx, f, "alice"), c.want);
  }
  for (const char* n : {"root", "mysql.sys", "mariadb.sys", "mysql", "Debian-Sys-Maint"}) {
    EXPECT_TRUE(my.BuiltIn(t, n)) << n;
  }
  EXPECT_FALSE(my.BuiltIn(t, "mysqlfan"));

  FakeSQL who("mysql");
  who.OnValue("SELECT CURRENT_USER()", "kpzadmin@%");
  EXPECT_EQ(*my.CurrentUser(ctx, who), "kpzadmin");
}

// ---------------------------------------------------------------------------
// SQL Server

const MSSQL ms;
const std::string kLogin = "SELECT COUNT(*) FROM sys.server_principals WHERE name = @p1";
const std::string kDbUser = "SELECT COUNT(*) FROM sys.database_principals WHERE name = @p1";
const std::string kMsSessions =
    "SELECT CAST(session_id AS varchar(11)) FROM sys.dm_exec_sessions WHERE login_name = @p1 AND "
    "session_id <> @@SPID";

TEST(MSSQLDialect, CreateUser) {
  FakeSQL existing("mssql");
  existing.OnValue(kLogin, "1");
  existing.OnValue(kDbUser, "1");
  ASSERT_FALSE(ms.CreateUser(ctx, existing, "alice", kPw, Time{}));
  EXPECT_EQ(
      existing.statements(),
      (Stmts{kLogin + " [alice]", "ALTER LOGIN [alice] WITH PASSWORD = '" + std::string(kPw) + "'",
             "ALTER LOGIN [alice] ENABLE", kDbUser + " [alice]"}));

  FakeSQL fresh("mssql");
  ASSERT_FALSE(ms.CreateUser(ctx, fresh, "alice", kPw, Time{}));
  EXPECT_EQ(fresh.statements(),
            (Stmts{kLogin + " [alice]",
                   "CREATE LOGIN [alice] WITH PASSWORD = '" + std::string(kPw) +
                       "', CHECK_EXPIRATION = OFF, CHECK_POLICY = ON",
                   kDbUser + " [alice]", "CREATE USER [alice] FOR LOGIN [alice]"}));
}

TEST(MSSQLDialect, DropUserEndsSessionsBeforeDropLogin) {
  FakeSQL absent("mssql");
  ASSERT_FALSE(ms.DropUser(ctx, absent, "alice"));
  EXPECT_EQ(absent.statements(), (Stmts{kDbUser + " [alice]", kLogin + " [alice]"}));

  FakeSQL t("mssql");
  t.OnValue(kLogin, "1");
  t.OnValue(kDbUser, "1");
  t.On(kMsSessions, Rows({{"51"}, {"52"}}));
  t.On("KILL 52", Fails(ServerError(DBFamily::kMSSQL, 6106)));
  ASSERT_FALSE(ms.DropUser(ctx, t, "alice"));
  EXPECT_EQ(t.statements(), (Stmts{kDbUser + " [alice]", "DROP USER [alice]", kLogin + " [alice]",
                                   "ALTER LOGIN [alice] DISABLE", kMsSessions + " [alice]",
                                   "KILL 51", "KILL 52", "DROP LOGIN [alice]"}));
}

TEST(MSSQLDialect, GrantsAndRoles) {
  FakeSQL t("mssql");
  ASSERT_FALSE(ms.Grant(ctx, t, "alice", {"SELECT", "INSERT"}, "app"));
  ASSERT_FALSE(ms.RevokePrivileges(ctx, t, "alice", {"SELECT"}, ""));
  ASSERT_FALSE(ms.GrantRoles(ctx, t, "alice", {"db_datareader", "ro-user.app"}));
  ASSERT_FALSE(ms.RevokeRoles(ctx, t, "alice", {"db_datareader"}));
  EXPECT_EQ(t.statements(),
            (Stmts{"GRANT SELECT TO [alice]", "GRANT INSERT TO [alice]",
                   "REVOKE SELECT FROM [alice]", "ALTER ROLE [db_datareader] ADD MEMBER [alice]",
                   "ALTER ROLE [ro-user.app] ADD MEMBER [alice]",
                   "ALTER ROLE [db_datareader] DROP MEMBER [alice]"}));
  FakeSQL r("mssql");
  base::Error e = ms.GrantRoles(ctx, r, "alice", {"bad role"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("cannot use \"bad role\" as a SQL identifier", 0), 0u) << e.Text();

  FakeSQL risky("mssql");
  risky.On("SELECT COUNT(*) FROM sys.server_principals p WHERE*", Rows({{"1"}}));
  EXPECT_NE(*ms.AdoptionRisk(ctx, risky, "alice"), "");
  EXPECT_TRUE(ms.BuiltIn(r, "SA"));
}

// ---------------------------------------------------------------------------
// Oracle

const Oracle ora;
const std::string kOraUser = "SELECT COUNT(*) FROM all_users WHERE username = :1";
const std::string kOraObjects =
    "SELECT object_name FROM all_objects WHERE owner = :1 AND object_type IN ('TABLE', 'VIEW') "
    "ORDER BY object_name";
const std::string kOraSessions =
    "SELECT sid || ',' || serial# FROM v$session WHERE username = :1 AND sid <> "
    "SYS_CONTEXT('USERENV', 'SID')";

TEST(OracleDialect, CreateUser) {
  const std::string q = "\"" + std::string(kPw) + "\"";
  FakeSQL existing("oracle");
  existing.OnValue(kOraUser, "1");
  ASSERT_FALSE(ora.CreateUser(ctx, existing, "alice", kPw, Time{}));
  EXPECT_EQ(existing.statements(),
            (Stmts{kOraUser + " [ALICE]", "ALTER USER ALICE IDENTIFIED BY " + q + " ACCOUNT UNLOCK",
                   "GRANT CREATE SESSION TO ALICE"}));

  FakeSQL fresh("oracle");
  ASSERT_FALSE(ora.CreateUser(ctx, fresh, "alice", kPw, Time{}));
  EXPECT_EQ(fresh.statements(),
            (Stmts{kOraUser + " [ALICE]", "CREATE USER ALICE IDENTIFIED BY " + q,
                   "GRANT CREATE SESSION TO ALICE"}));

  FakeSQL taken("oracle");
  taken.On("CREATE USER*", Fails(ServerError(DBFamily::kOracle, 1920)));
  ASSERT_FALSE(ora.CreateUser(ctx, taken, "alice", kPw, Time{}));
  EXPECT_EQ(taken.statements().size(), 4u);

  FakeSQL failed("oracle");
  failed.On("CREATE USER*", Fails(ServerError(DBFamily::kOracle, 1031)));
  EXPECT_TRUE(ora.CreateUser(ctx, failed, "alice", kPw, Time{}));
  EXPECT_EQ(failed.statements().size(), 2u);
}

TEST(OracleDialect, DropUser) {
  FakeSQL absent("oracle");
  absent.On("ALTER USER ALICE ACCOUNT LOCK", Fails(ServerError(DBFamily::kOracle, 1918)));
  ASSERT_FALSE(ora.DropUser(ctx, absent, "alice"));
  EXPECT_EQ(absent.statements(), (Stmts{"ALTER USER ALICE ACCOUNT LOCK"}));

  FakeSQL t("oracle");
  t.On(kOraSessions, Rows({{"12,345"}, {"13,7"}}));
  t.On("ALTER SYSTEM KILL SESSION '13,7' IMMEDIATE", Fails(ServerError(DBFamily::kOracle, 31)));
  ASSERT_FALSE(ora.DropUser(ctx, t, "alice"));
  EXPECT_EQ(t.statements(),
            (Stmts{"ALTER USER ALICE ACCOUNT LOCK", kOraSessions + " [ALICE]",
                   "ALTER SYSTEM KILL SESSION '12,345' IMMEDIATE",
                   "ALTER SYSTEM KILL SESSION '13,7' IMMEDIATE", "DROP USER ALICE CASCADE"}));
}

TEST(OracleDialect, ObjectPrivileges) {
  FakeSQL none("oracle");
  base::Error e = ora.Grant(ctx, none, "alice", {"SELECT"}, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("Oracle has no database-scoped grant: set oracle_schema", 0), 0u);
  e = ora.Grant(ctx, none, "alice", {"SELECT", "CREATE"}, "app");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("privilege \"CREATE\" is not one kpz grants per object on Oracle", 0),
            0u);
  EXPECT_TRUE(none.statements().empty());

  FakeSQL t("oracle");
  t.OnValue(kOraUser, "1");
  t.On(kOraObjects, Rows({{"ORDERS"}, {"1BAD"}, {"ODD-NAME"}, {"ITEMS"}, {"VIEWS"}}));
  t.On("GRANT ALL ON APP.ITEMS TO ALICE", Fails(ServerError(DBFamily::kOracle, 1720)));
  ASSERT_FALSE(ora.Grant(ctx, t, "alice", {"ALL PRIVILEGES"}, "app"));
  EXPECT_EQ(t.statements(),
            (Stmts{kOraUser + " [APP]", kOraObjects + " [APP]", "GRANT ALL ON APP.ORDERS TO ALICE",
                   "GRANT ALL ON APP.ITEMS TO ALICE", "GRANT ALL ON APP.VIEWS TO ALICE"}));

  FakeSQL both("oracle");
  both.OnValue(kOraUser, "1");
  both.On(kOraObjects, Rows({{"ORDERS"}}));
  both.On("REVOKE*", Fails(ServerError(DBFamily::kOracle, 1927)));
  ASSERT_FALSE(ora.RevokePrivileges(ctx, both, "alice", {"SELECT", "ALL PRIVILEGES"}, "app"));
  EXPECT_EQ(both.statements().back(), "REVOKE SELECT, ALL PRIVILEGES ON APP.ORDERS FROM ALICE");

  FakeSQL missing("oracle");
  e = ora.Grant(ctx, missing, "alice", {"SELECT"}, "app");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("schema APP does not exist; check oracle_schema", 0), 0u);
}

TEST(OracleDialect, Roles) {
  FakeSQL t("oracle");
  t.On("REVOKE READER FROM ALICE", Fails(ServerError(DBFamily::kOracle, 1951)));
  ASSERT_FALSE(ora.RevokeRoles(ctx, t, "alice", {"reader"}));
  t.On("GRANT NOPE TO ALICE", Fails(ServerError(DBFamily::kOracle, 1919)));
  EXPECT_TRUE(ora.GrantRoles(ctx, t, "alice", {"nope"}));
  EXPECT_EQ(t.statements(), (Stmts{"REVOKE READER FROM ALICE", "GRANT NOPE TO ALICE"}));
  EXPECT_EQ(ora.LoginName("alice"), "ALICE");
  EXPECT_TRUE(ora.BuiltIn(t, "system"));

  FakeSQL owns("oracle");
  owns.On("SELECT COUNT(*) FROM all_objects WHERE owner = :1", Rows({{"3"}}));
  EXPECT_EQ(*ora.AdoptionRisk(ctx, owns, "app"),
            "it owns schema objects, which dropping it at checkin would destroy");
}

}  // namespace
}  // namespace kpz::provision::sqldb
