// The small abstraction the data-store methods are written against: a Store
// per product (Redis, MongoDB, Cassandra) connects and gives a Session, on
// which principals are created, dropped, looked up and re-passworded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kpz::provision::nosqldb {

// The settings a store connects with.
struct ConnConfig {
  std::string Host;
  int Port = 0;
  std::string Database;
  std::string User;
  std::string Password;  // the administrative password; a secret
  bool TLS = false;
  bool TLSSkipVerify = false;
  base::Duration Timeout{0};
  // The operator's CA file for verifying the server (empty: the system's).
  std::string CACertPath;
};

// One open, authenticated connection. The destructor closes it too.
class Session {
 public:
  virtual ~Session() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Create(const base::Context& ctx, const std::string& name,
                             const std::string& password,
                             const std::vector<std::string>& grants) = 0;
  virtual base::Error Drop(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Error SetPassword(const base::Context& ctx, const std::string& name,
                                  const std::string& password) = 0;
  // Ends the principal's open connections where the store can, so that a
  // rotated-away password does not leave an authenticated client behind.
  // Stores without such a command do nothing.
  virtual base::Error EndSessions(const base::Context& /*ctx*/, const std::string& /*name*/) {
    return nullptr;
  }
};

class Store {
 public:
  virtual ~Store() = default;
  // Dials, authenticates with the administrative account and proves the
  // connection; a failure comes back classified (ClassifyDatastoreDial).
  virtual base::Result<std::unique_ptr<Session>> Connect(const base::Context& ctx,
                                                         const ConnConfig& cfg) = 0;
  virtual bool GrantsRequired() const = 0;
  virtual std::string Protocol() const = 0;
  virtual base::Error ValidateName(const std::string& name) const = 0;
  // The store's own built-in accounts, which temp-user never takes over.
  virtual std::vector<std::string> BuiltInAccounts() const = 0;
};

// Offered by a store on which access may outlive a drop or a rotation.
class RevocationNoter {
 public:
  virtual ~RevocationNoter() = default;
  virtual std::string RevocationNote() const = 0;
};

}  // namespace kpz::provision::nosqldb
