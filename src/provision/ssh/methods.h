// The provisioners of the protocol ssh: an ephemeral key for an account
// created as needed, a key for an account that already exists, and the LDAP
// pass-through, which provisions nothing.
#pragma once

#include <string>
#include <vector>

#include "provision/provisioner.h"
#include "provision/registry.h"

namespace kpz::provision::ssh {

struct SSHOptions {
  std::string homeRoot = "home";
  bool sudo = false;
  std::string keyType = "ed25519";
  int64_t rsaBits = 0;
  std::string shell;
  bool deleteUser = false;
  bool removeHome = false;
  int port = 22;
};

base::Result<SSHOptions> ReadOptions(const Request& req);

class EphemeralKey : public Provisioner {
 public:
  std::string Description() const override {
    return "create a local account on the target and install a generated key for it";
  }
  std::string Method() const override { return "ephemeral-key"; }
  std::string Protocol() const override { return "ssh"; }
  std::vector<transport::Kind> Transports() const override;
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

class ExistingUserKey : public Provisioner {
 public:
  std::string Description() const override {
    return "install a generated key for an account that already exists, without creating or "
           "deleting it";
  }
  std::string Method() const override { return "existing-user-key"; }
  std::string Protocol() const override { return "ssh"; }
  std::vector<transport::Kind> Transports() const override;
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

class LDAPPassthrough : public Provisioner {
 public:
  std::string Description() const override {
    return "provision nothing; Ovrane authenticates the session with the user's directory "
           "password";
  }
  std::string Method() const override { return "ldap-passthrough"; }
  std::string Protocol() const override { return "ssh"; }
  std::vector<transport::Kind> Transports() const override;
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

// Registers, in order: ephemeral-key, existing-user-key, ephemeral-password
// (port 22), ldap-passthrough.
void Register(provision::Registry& registry);

}  // namespace kpz::provision::ssh
