// LDAP directory methods over the directory transport: directory-group adds
// the user's existing entry to groups for the checkout and removes it at
// checkin; directory-rotate-password sets a new password on one shared
// account and hands it out, and rotates it again to a discarded value at
// checkin. Neither creates an entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provision/provisioner.h"
#include "provision/registry.h"

namespace kpz::provision::directory {

struct DirectoryOptions {
  std::vector<std::string> groups;
  std::string userAttr = "mail";
  std::string groupAttr = "member";
  std::string sharedAccount;  // a DN when it holds "=", else a name to search for
  int passwordLength = 0;     // 0: the generator's default
};

// The groups parameter: without "=", a list split on commas and white
// space; with "=", DNs separated by semicolons.
std::vector<std::string> GroupList(const config::Params& params);
base::Result<DirectoryOptions> ReadOptions(const Request& req);
// The value escaped for an LDAP filter (RFC 4515): NUL ( ) * \ and every
// byte of 0x80 or above as a backslash and two lower-case hex digits.
std::string EscapeFilterValue(std::string_view value);
// "(attr=value)" with the value escaped.
std::string UserFilter(std::string_view attribute, std::string_view value);
// Whether two DNs name the same entry, compared as kpz can without the
// schema: ASCII case folded, blanks around separators ignored.
bool SameDN(std::string_view a, std::string_view b);

// What both methods share: registered under a protocol of the caller's
// choice, run over the directory transport only.
class DirectoryMethod : public Provisioner {
 public:
  explicit DirectoryMethod(std::string protocol) : ProtocolName(std::move(protocol)) {}
  std::string Protocol() const override { return ProtocolName; }
  std::vector<transport::Kind> Transports() const override;

  std::string ProtocolName;
};

class GroupMembership : public DirectoryMethod {
 public:
  using DirectoryMethod::DirectoryMethod;
  std::string Description() const override {
    return "add the user's directory identity to groups for the checkout; remove it at checkin";
  }
  std::string Method() const override { return "directory-group"; }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

class RotatePassword : public DirectoryMethod {
 public:
  using DirectoryMethod::DirectoryMethod;
  std::string Description() const override {
    return "rotate a shared directory account's password and return the new one";
  }
  std::string Method() const override { return "directory-rotate-password"; }
  base::Result<Credential> Provision(const base::Context& ctx, transport::Transport& t,
                                     Request req) override;
  base::Error Revoke(const base::Context& ctx, transport::Transport& t, Request req) override;
};

// For ssh, rdp and winrm in turn: a GroupMembership, then a RotatePassword.
void Register(provision::Registry& registry);

}  // namespace kpz::provision::directory
