// Sessions on the gateway Ovrane itself: an administrator session on its
// console and an auditor session limited to a review scope. Both only
// describe the session; nothing is created on any target.
#pragma once

#include <string>
#include <vector>

#include "provision/provisioner.h"
#include "provision/registry.h"

namespace kpz::provision::ovranesession {

// The audit-scope parameters that hold at least one entry, in their order.
std::vector<std::string> SetScopeParams(const config::Params& params);

class AdminSession : public Provisioner, public SessionOnly {
 public:
  std::string Description() const override {
    return "open an admin session on the session broker's console; changes nothing on any target";
  }
  std::string Method() const override { return "admin-session"; }
  std::string Protocol() const override { return "ovrane"; }
  std::vector<transport::Kind> Transports() const override { return NonDatastoreTransports(); }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

class AuditorSession : public Provisioner, public SessionOnly {
 public:
  std::string Description() const override {
    return "open an auditor session scoped to stated users, targets or sessions; changes nothing "
           "on any target";
  }
  std::string Method() const override { return "auditor-session"; }
  std::string Protocol() const override { return "ovrane"; }
  std::vector<transport::Kind> Transports() const override { return NonDatastoreTransports(); }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

// Registers admin-session and auditor-session, in that order.
void Register(provision::Registry& registry);

}  // namespace kpz::provision::ovranesession
