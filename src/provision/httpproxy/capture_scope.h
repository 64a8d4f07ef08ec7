// http / capture-scope: the hosts and domains an HTTP session through
// Ovrane's proxy may reach, and optionally a bearer token the gateway
// passes to the target. Nothing is created on any target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provision/provisioner.h"
#include "provision/registry.h"

namespace kpz::provision::httpproxy {

// None, or a plain error naming param and the first unusable entry.
base::Error ValidateHosts(std::string_view param, const std::vector<std::string>& entries);

// The user-facing lines describing a capture scope.
std::vector<std::string> DescribeScope(const std::vector<std::string>& hosts,
                                       const std::vector<std::string>& subdomains);

class CaptureScope : public Provisioner {
 public:
  std::string Description() const override {
    return "define the hosts an HTTP proxy session may reach; changes nothing on any target";
  }
  std::string Method() const override { return "capture-scope"; }
  std::string Protocol() const override { return "http"; }
  std::vector<transport::Kind> Transports() const override { return NonDatastoreTransports(); }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

void Register(provision::Registry& registry);

}  // namespace kpz::provision::httpproxy
