#include "support/unix_accounts.h"

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "support/run_binary.h"

namespace kpz::testing {

std::string UniqueAccountName() {
  std::random_device rd;
  std::ostringstream os;
  os << "kpzt" << std::hex;
  for (int i = 0; i < 8; ++i) os << (rd() & 15);
  return os.str();
}

bool AccountExists(const std::string& name) { return getpwnam(name.c_str()) != nullptr; }

bool IsRoot() { return geteuid() == 0; }

void SweepAccountsUnder(const std::string& root) {
  if (root.empty() || root == "/") return;
  std::ifstream in("/etc/passwd");
  std::string line;
  std::vector<std::string> names;
  std::string prefix = root.back() == '/' ? root : root + "/";
  while (std::getline(in, line)) {
    // name:x:uid:gid:gecos:home:shell
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    if (f.size() >= 6 && f[5].rfind(prefix, 0) == 0) names.push_back(f[0]);
  }
  for (const auto& n : names) {
    RunProgram("/usr/sbin/userdel", {"-r", "-f", n});
    RunProgram("/usr/sbin/groupdel", {n});
    unlink(("/etc/sudoers.d/" + n).c_str());
  }
}

}  // namespace kpz::testing
