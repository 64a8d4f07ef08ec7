#include "provision/telnet/register.h"

#include <memory>

#include "provision/unixhost/password_account.h"

namespace kpz::provision::telnet {

void Register(provision::Registry& registry) {
  registry.Register(std::make_shared<unixhost::PasswordAccount>("telnet", 23));
}

}  // namespace kpz::provision::telnet
