#include "support/ldap_tools.h"

#include "support/unix_accounts.h"

namespace kpz::testing {
namespace {

const std::map<std::string, std::string>& ToolEnv() {
  static const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                         {"LDAPNOINIT", "1"}};
  return env;
}

std::vector<std::string> AdminArgs(const LDAPPeer& p) {
  return {"-x", "-H", p.URL(), "-D", p.AdminDN, "-w", p.AdminPassword};
}

}  // namespace

RunResult LDAPTools::Add(const std::string& ldif) const {
  return RunProgram("/usr/bin/ldapadd", AdminArgs(peer_), ToolEnv(), ldif);
}

void LDAPTools::Delete(const std::vector<std::string>& dns) const {
  std::vector<std::string> args = AdminArgs(peer_);
  args.push_back("-c");
  args.insert(args.end(), dns.begin(), dns.end());
  RunProgram("/usr/bin/ldapdelete", args, ToolEnv());
}

std::vector<std::string> LDAPTools::Values(const std::string& dn,
                                           const std::string& attribute) const {
  std::vector<std::string> args = AdminArgs(peer_);
  for (const char* a : {"-LLL", "-o", "ldif-wrap=no", "-s", "base", "-b"}) args.push_back(a);
  args.push_back(dn);
  args.push_back("(objectClass=*)");
  args.push_back(attribute);
  RunResult r = RunProgram("/usr/bin/ldapsearch", args, ToolEnv());
  std::vector<std::string> values;
  const std::string prefix = attribute + ": ";
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return values;
}

int LDAPTools::BindExit(const std::string& dn, const std::string& password) const {
  return RunProgram("/usr/bin/ldapwhoami", {"-x", "-H", peer_.URL(), "-D", dn, "-w", password},
                    ToolEnv())
      .exit_code;
}

std::string UniqueEntryName() { return UniqueAccountName(); }

}  // namespace kpz::testing
