// vnc / rotate-password: the VNC server's one password, set for a checkout
// and rotated to a discarded value at checkin. The server's own vncpasswd
// turns the password into the file format.
#pragma once

#include <string>
#include <vector>

#include "audit/logger.h"
#include "provision/provisioner.h"
#include "provision/registry.h"

namespace kpz::provision::vnc {

struct VNCOptions {
  std::string user;
  std::string homeRoot = "home";
  std::string passwdPath;
  int port = 5900;
};

base::Result<VNCOptions> ReadOptions(const Request& req);
// 8 characters of a fresh 16-character password (VNC reads only eight).
base::Result<std::string> VNCPassword();
base::Error WriteVNCPasswd(const base::Context& ctx, transport::ShellTransport& shell,
                           const audit::Logger& log, std::string_view password,
                           const VNCOptions& opts);

class RotatePassword : public Provisioner {
 public:
  std::string Description() const override {
    return "set the VNC server's password for the checkout and rotate it again at checkin";
  }
  std::string Method() const override { return "rotate-password"; }
  std::string Protocol() const override { return "vnc"; }
  std::vector<transport::Kind> Transports() const override;
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

void Register(provision::Registry& registry);

}  // namespace kpz::provision::vnc
