// k8s / serviceaccount-token: a ServiceAccount named after the account,
// bound to one configured Role or ClusterRole, with a short-lived token
// minted through the TokenRequest API. Checkin deletes the binding and, by
// default, the service account, which invalidates every token minted for it.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "provision/provisioner.h"
#include "provision/registry.h"

namespace kpz::provision::k8s {

struct TokenOptions {
  std::string Namespace;
  std::string Role;
  std::string ClusterRole;
  bool ClusterScope = true;
  int64_t TTLSeconds = 3600;
  std::vector<std::string> Audiences;
  bool DeleteServiceAccount = true;
  std::string Container;
};

struct BindingRef {
  std::string Kind;      // "RoleBinding" or "ClusterRoleBinding"
  std::string RoleKind;  // "Role" or "ClusterRole"
  std::string RoleName;
  std::string Name;
  std::string Namespace;  // empty for a ClusterRoleBinding
  std::string CollectionPath;
  std::string ItemPath;
  std::string RolePath;
  std::string ID() const { return Namespace.empty() ? Name : Namespace + "/" + Name; }
};

base::Error ValidName(const std::string& value, const std::string& label);
base::Result<std::string> ServiceAccountName(const std::string& username);
base::Result<TokenOptions> ReadOptions(transport::Transport& t, const Request& req);
BindingRef BindingFor(const std::string& sa, const TokenOptions& o);

class ServiceAccountToken : public Provisioner {
 public:
  std::string Description() const override {
    return "create a ServiceAccount, bind it to a role, and mint a time-bounded token";
  }
  std::string Method() const override { return "serviceaccount-token"; }
  std::string Protocol() const override { return "k8s"; }
  std::vector<transport::Kind> Transports() const override {
    return {std::string(transport::kKindKubernetes)};
  }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

void Register(provision::Registry& registry);

}  // namespace kpz::provision::k8s
