// The SQL methods, written once against Dialect: temp-user creates a login
// with a generated password, privileges and roles and drops it at checkin;
// role-grant widens an existing account for the checkout; rotate-password
// sets a new password on a shared account and another, discarded one at
// checkin. Each runs over the database transport.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/params.h"
#include "provision/provisioner.h"
#include "provision/registry.h"
#include "provision/sqldb/dialect.h"

namespace kpz::provision::sqldb {

// The 19 privileges kpz writes into a statement.
const std::vector<std::string>& privilegeSet();

// The options of one invocation.
struct sqlOptions {
  std::string Scope;
  std::vector<std::string> Grants;
  std::vector<std::string> Roles;
  int PasswordLength = 0;
  Time Expiry{};  // zero when the dialect has no expiry
  bool DropLogin = false;
  bool Passthrough = false;
};

// Each item upper-cased with its words joined by single blanks, "ALL" as
// "ALL PRIVILEGES"; two adjacent items that together name a multi-word
// privilege ("show", "view") are one. An item outside privilegeSet fails.
base::Result<std::vector<std::string>> normalisePrivileges(const std::vector<std::string>& items);
base::Result<sqlOptions> readOptions(const Dialect& d, bool drop_default, const Request& req);
base::Result<std::string> generatePassword(const Dialect& d, int length);
// oracle_schema on Oracle; elsewhere target_database, else database.
std::string grantScope(const Dialect& d, const config::Params& params);
Credential credentialFor(const Dialect& d, const std::string& method, const std::string& account,
                         std::string password, const Request& req, const sqlOptions& o);
base::Result<std::string> sharedAccount(const config::Params& params);
std::string expiryNote(const Dialect& d, Time expiry);

// What the three methods share: the dialect and the one transport kind.
class SQLMethod : public Provisioner, public EngineNamer {
 public:
  explicit SQLMethod(std::shared_ptr<const Dialect> d) : D(std::move(d)) {}
  std::string Protocol() const override { return D->Protocol(); }
  std::string Engine() const override { return D->Engine(); }
  std::vector<transport::Kind> Transports() const override {
    return {std::string(transport::kKindDatabase)};
  }

  std::shared_ptr<const Dialect> D;
};

class TempUser : public SQLMethod {
 public:
  using SQLMethod::SQLMethod;
  std::string Description() const override;
  std::string Method() const override { return "temp-user"; }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;

 private:
  // Drops the login on a context detached from the run's, 5 seconds long.
  void rollback(const base::Context& ctx, SQLTransport& t, const Request& req) const;
};

class RoleGrant : public SQLMethod {
 public:
  using SQLMethod::SQLMethod;
  std::string Description() const override;
  std::string Method() const override { return "role-grant"; }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

class RotatePassword : public SQLMethod {
 public:
  using SQLMethod::SQLMethod;
  std::string Description() const override;
  std::string Method() const override { return "rotate-password"; }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

// temp-user, role-grant and rotate-password on mysql, postgres,
// cockroachdb, mssql and oracle, in that order.
void Register(provision::Registry& registry);

}  // namespace kpz::provision::sqldb
