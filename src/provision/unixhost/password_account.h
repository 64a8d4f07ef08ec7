// The ephemeral-password method: a local account with a generated password,
// unlocked at checkout and locked (or deleted) at checkin. One type serves
// every protocol whose sessions log in with a password on a Unix host.
#pragma once

#include <string>
#include <vector>

#include "provision/provisioner.h"

namespace kpz::provision::unixhost {

struct PasswordOptions {
  std::string homeRoot = "home";
  bool sudo = false;
  std::string shell;
  std::vector<std::string> groups;
  int passwordLength = 0;
  bool deleteUser = false;
  bool removeHome = false;
  bool lock = true;
  int port = 0;
};

class PasswordAccount : public Provisioner {
 public:
  PasswordAccount(std::string protocol, int port, std::vector<std::string> groups = {})
      : ProtocolName(std::move(protocol)), Port(port), Groups(std::move(groups)) {}

  std::string Description() const override {
    return "create a local account with a generated password";
  }
  std::string Method() const override { return "ephemeral-password"; }
  std::string Protocol() const override { return ProtocolName; }
  std::vector<transport::Kind> Transports() const override;
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;

  base::Result<PasswordOptions> ReadOptions(const Request& req) const;

  const std::string ProtocolName;
  const int Port;
  const std::vector<std::string> Groups;
};

}  // namespace kpz::provision::unixhost
