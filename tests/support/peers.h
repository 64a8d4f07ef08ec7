// The real servers started by tests/peers/peers.sh, as the tests see them.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kpz::testing {

// The value of a KPZ_TEST_* variable, or "".
inline std::string PeerVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Skips the current test when the peer's variable is missing, or fails it
// when KPZ_TEST_REQUIRE_PEERS is set (as in CI, where servers are started).
#define KPZ_REQUIRE_PEER(var)                                                      \
  do {                                                                             \
    if (::kpz::testing::PeerVar(var).empty()) {                                    \
      if (!::kpz::testing::PeerVar("KPZ_TEST_REQUIRE_PEERS").empty()) {            \
        FAIL() << var << " is not set: the server this test needs was not started"; \
      }                                                                            \
      GTEST_SKIP() << var << " is not set; run through scripts/test";              \
    }                                                                              \
  } while (0)

// The settings that take kpz's SSH transport to the loopback sshd as root
// with the run's client key (KPZ_TEST_SSHD_*).
inline std::map<std::string, std::string> LoopbackSSHSettings() {
  return {{"KPZ_TARGET_HOST", "127.0.0.1"},
          {"KPZ_TRANSPORT_PORT", PeerVar("KPZ_TEST_SSHD_PORT")},
          {"KPZ_TRANSPORT_USER", "root"},
          {"KPZ_TRANSPORT_KEY_PATH", PeerVar("KPZ_TEST_SSH_KEY")},
          {"KPZ_KNOWN_HOSTS", PeerVar("KPZ_TEST_SSH_KNOWN_HOSTS")}};
}

// A SQL server started by peers.sh: its address, the superuser it was
// given (random password), a database to connect to, the per-run
// certificate that signs its TLS (self-signed, so also the CA) and an
// unrelated one for "untrusted" cases.
struct SQLPeer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca;
  std::string other_ca;
  std::string dir;
};

inline SQLPeer ReadSQLPeer(const std::string& prefix) {
  auto var = [&](const char* name) { return PeerVar((prefix + name).c_str()); };
  SQLPeer p;
  p.host = var("HOST");
  std::string port = var("PORT");
  p.port = port.empty() ? 0 : std::atoi(port.c_str());
  p.user = var("USER");
  p.password = var("PASSWORD");
  p.database = var("DATABASE");
  p.ca = var("CA");
  p.other_ca = var("OTHER_CA");
  p.dir = var("DIR");
  return p;
}
// KPZ_TEST_PG_*: PostgreSQL 15, superuser kpzadmin, database postgres.
inline SQLPeer PostgresPeer() { return ReadSQLPeer("KPZ_TEST_PG_"); }
// KPZ_TEST_MARIADB_*: MariaDB 10.11, kpzadmin@'%' with ALL WITH GRANT
// OPTION, database mysql.
inline SQLPeer MariaDBPeer() { return ReadSQLPeer("KPZ_TEST_MARIADB_"); }

// KPZ_TEST_REDIS_*: Redis 7 with a plain and a TLS listener on loopback,
// the ACL user kpzadmin (`default` off), the per-run certificate that
// signs its TLS (also the CA) and an unrelated one.
struct RedisPeer {
  std::string Port = PeerVar("KPZ_TEST_REDIS_PORT");
  std::string TLSPort = PeerVar("KPZ_TEST_REDIS_TLS_PORT");
  std::string AdminUser = PeerVar("KPZ_TEST_REDIS_ADMIN_USER");
  std::string AdminPassword = PeerVar("KPZ_TEST_REDIS_ADMIN_PASSWORD");
  std::string CA = PeerVar("KPZ_TEST_REDIS_CA");
  std::string OtherCA = PeerVar("KPZ_TEST_REDIS_OTHER_CA");
};

// The slapd that peers_start_slapd started: plain LDAP and StartTLS on
// 127.0.0.1:Port, LDAPS on LDAPSHost:636, a certificate for both in CA.
struct LDAPPeer {
  std::string Port = PeerVar("KPZ_TEST_LDAP_PORT");
  std::string LDAPSHost = PeerVar("KPZ_TEST_LDAPS_HOST");
  std::string BaseDN = PeerVar("KPZ_TEST_LDAP_BASE_DN");
  std::string BindDN = PeerVar("KPZ_TEST_LDAP_BIND_DN");
  std::string BindPassword = PeerVar("KPZ_TEST_LDAP_BIND_PASSWORD");
  std::string AdminDN = PeerVar("KPZ_TEST_LDAP_ADMIN_DN");
  std::string AdminPassword = PeerVar("KPZ_TEST_LDAP_ADMIN_PASSWORD");
  std::string CA = PeerVar("KPZ_TEST_LDAP_CA");
  std::string UntrustedCA = PeerVar("KPZ_TEST_LDAP_UNTRUSTED_CA");

  std::string URL() const { return "ldap://127.0.0.1:" + Port; }
};

}  // namespace kpz::testing
