#include "provision/netconf/register.h"

#include <memory>

#include "provision/unixhost/password_account.h"

namespace kpz::provision::netconf {

void Register(provision::Registry& registry) {
  registry.Register(std::make_shared<unixhost::PasswordAccount>("netconf", 830));
}

}  // namespace kpz::provision::netconf
