// The Redis store: principals are ACL users, managed with ACL commands over
// the RESP client of our own.
#pragma once

#include "provision/nosqldb/store.h"
#include "transport/netconn.h"

namespace kpz::provision::nosqldb {

class Redis : public Store {
 public:
  base::Result<std::unique_ptr<Session>> Connect(const base::Context& ctx,
                                                 const ConnConfig& cfg) override;
  bool GrantsRequired() const override { return true; }
  std::string Protocol() const override { return "redis"; }
  base::Error ValidateName(const std::string& name) const override;
  std::vector<std::string> BuiltInAccounts() const override { return {"default"}; }
};

// The TLS settings of a connection: TLS 1.2 at least, the server name the
// host, verification exactly when TLSSkipVerify is off (against the CA file
// when one is set).
transport::TLSOptions TLSFor(const ConnConfig& cfg);

}  // namespace kpz::provision::nosqldb
