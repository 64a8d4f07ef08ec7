// ephemeral-user over WinRM: a Windows local account of the user's own with a
// generated password, an account expiry at the end of the lifetime and the
// protocol's group (Remote Desktop Users or Remote Management Users). Checkin
// disables it, takes it out of the groups and, when asked, deletes it. kpz
// never takes over a built-in account (RIDs 500, 501, 503, 504) or an account
// it did not create (its description tells).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "provision/provisioner.h"
#include "provision/registry.h"

namespace kpz::provision::winhost {

// The description every account kpz creates carries; the mark of its own.
inline constexpr std::string_view kLocalAccountDescription = "Provisioned by tolmere-quarnel";

struct LocalAccountOptions {
  std::vector<std::string> groups;
  std::string fullName;
  int passwordLength = 0;
  bool deleteUser = false;
  int port = 0;
  base::Duration lifetime{0};
  bool lifetimeGiven = false;  // from account_ttl, so the credential expires too
};

// The Windows local account-name rules: not empty, at most 20 characters,
// none of " / \ [ ] : ; | = , + * ? < > ' ` or below U+0020, no final ".".
base::Error ValidAccountName(std::string_view name);
// Whole seconds, rounded up, at least 1.
int64_t TTLSeconds(base::Duration lifetime);

// The scripts. The new password is input line 0.
std::string CreateScript(const std::string& name, const std::string& full_name,
                         int64_t ttl_seconds, const std::vector<std::string>& groups);
std::string RevokeScript(const std::string& name, const std::vector<std::string>& groups,
                         bool delete_user);

class LocalAccount : public Provisioner, public UsernameLimiter {
 public:
  LocalAccount(std::string protocol, int port, std::vector<std::string> required_groups)
      : ProtocolName(std::move(protocol)), Port(port), RequiredGroups(std::move(required_groups)) {}
  std::string Description() const override;
  std::string Method() const override { return "ephemeral-user"; }
  std::string Protocol() const override { return ProtocolName; }
  std::vector<transport::Kind> Transports() const override;
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
  int MaxUsernameLen() const override { return 20; }

  base::Result<LocalAccountOptions> ReadOptions(const Request& req) const;

  std::string ProtocolName;
  int Port;
  std::vector<std::string> RequiredGroups;
};

// rdp (3389, Remote Desktop Users), then winrm (5986, Remote Management Users).
void RegisterLocalAccounts(Registry& registry);

}  // namespace kpz::provision::winhost
