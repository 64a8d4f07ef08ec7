// OpenLDAP's command-line tools run against the test slapd, to set up
// entries and to prove what kpz did: always plain LDAP to 127.0.0.1, with
// LDAPNOINIT so no ldap.conf of this host is read.
#pragma once

#include <string>
#include <vector>

#include "support/peers.h"
#include "support/run_binary.h"

namespace kpz::testing {

class LDAPTools {
 public:
  explicit LDAPTools(LDAPPeer peer = {}) : peer_(std::move(peer)) {}

  // ldapadd of the LDIF as the directory's administrator.
  RunResult Add(const std::string& ldif) const;
  // ldapdelete -c of each DN as the administrator (missing ones ignored).
  void Delete(const std::vector<std::string>& dns) const;
  // The values of one attribute of one entry, in the server's order.
  std::vector<std::string> Values(const std::string& dn, const std::string& attribute) const;
  // ldapwhoami's exit code for a simple bind (0 bound, 49 refused).
  int BindExit(const std::string& dn, const std::string& password) const;

  const LDAPPeer& peer() const { return peer_; }

 private:
  LDAPPeer peer_;
};

// "kpzt" followed by 8 random hex digits, for entries of one test.
std::string UniqueEntryName();

}  // namespace kpz::testing
